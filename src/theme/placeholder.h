#pragma once

class QWidget;

// The grey of an empty field's hint.
inline constexpr unsigned kPlaceholderGrey = 0xb2b2b2;

// Keeps the field's hint grey. A style sheet's "color" paints it as dark as typed text, and a
// palette set once does not last: each later polish (on X11 there is one when the window first
// shows) puts back the palette from before, so the colour is set again after every one.
void keepPlaceholderGrey(QWidget *field);

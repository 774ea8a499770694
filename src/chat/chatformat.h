#pragma once

#include "store/chatmessage.h"

#include <QDateTime>
#include <QFontMetrics>
#include <QPixmap>
#include <QPoint>
#include <QRect>
#include <QSize>
#include <QString>
#include <QUrl>

// Small decisions of the chat panel, kept free of widgets so a table can test them.

// http:// and https:// texts as addresses, everything else as a local path; empty for empty.
QUrl toOpenableUrl(const QString &text);

// Only these addresses are ever fetched for a picture.
bool isFetchableUrl(const QUrl &url);

// The text of a day separator for a message written at `when`, seen at `now`.
QString timeSeparatorText(const QDateTime &when, const QDateTime &now);

// Whether a message written at `created` opens with a day separator when the one before it was
// written at `previous` (0: undated, or no message before it). Undated messages never do.
bool opensTimeSeparator(qint64 previous, qint64 created);

// The label of the button that brings the newest messages back.
QString newMessagesText(int count);

// The messages [first, last) shown around message `index` of a conversation of `total`: at most
// `count` of them, `index` in the middle where the ends allow.
struct ShownRange
{
    int first = 0;
    int last = 0;
};
ShownRange shownRangeAround(int index, int total, int count);

// What "复制" puts on the clipboard; empty when the message has nothing to copy.
QString messageCopyText(const ChatMessage &message);

// Where the preview shows a picture: the picture's size on screen and the dialog's rectangle.
struct PreviewGeometry
{
    QSize pictureSize;
    QRect dialogRect;
};
PreviewGeometry previewGeometry(const QSize &picture, const QRect &available);

// How much of a transfer is done, as its bar shows it: "3.2 MB / 20 MB", the done part alone
// while the total is not known (0 or less), one decimal at most.
QString transferSizeText(qint64 done, qint64 total);

// A picture scaled from its source to fit `logical` pixels at `dpr` device pixels per logical
// pixel, so that it stays sharp on a 2x screen; a null pixmap for a null image.
QPixmap fittedPicture(const QImage &source, const QSize &logical, qreal dpr);

// The pasted picture's file: a name that tells when it was pasted.
QString clipImagePath(const QString &tempFolder, qint64 msecsSinceEpoch);
// Whether `path` is such a file, directly in `tempFolder`.
bool isPastedClipPath(const QString &path, const QString &tempFolder);

// Top-left corner of the emoji popup: above the button, or below it when the top would leave
// the screen's edge.
QPoint emojiPopupPosition(const QPoint &buttonTopLeft, int buttonHeight, int popupHeight);

// What Return (or keypad Enter) does in the input box under a send mode: with "enter" it sends
// and Ctrl+Return breaks the line, with "ctrl" Ctrl+Return sends and Return breaks the line.
// Shift+Return always breaks the line; an unknown mode is "enter".
enum class ReturnKey { Send, BreakLine };
ReturnKey returnKeyAction(const QString &sendMode, Qt::KeyboardModifiers modifiers);

// The tool-row icons, drawn in code: "smile", "image", "file", "canned"; 24 x 24 at `dpr` device
// pixels per logical pixel (0: the screen's).
QPixmap makeToolIcon(const QString &name, qreal dpr = 0);

// Rich text of a text bubble: emoji tokens as pictures (emojiToHtml's rules), everything else
// escaped; http and https addresses as links; repeated spaces kept; a run of 16 or more
// characters without a place to break gets zero-width spaces, so a long number or address
// wraps inside the bubble instead of being cut off.
QString bubbleTextHtml(const QString &text, int emojiSize);
// What a selection copied out of a bubble holds: the text without those zero-width spaces.
QString withoutBreakHints(QString text);
// A link a bubble may open: http and https only.
bool isOpenableLink(const QUrl &url);

// A file bubble's text: the name elided in the middle to fit `width` pixels of `metrics`.
QString fileBubbleText(const QString &fileName, const QFontMetrics &metrics, int width);
// Its tool tip: the whole name and, when known, the size ("2.4 MB"), as plain text.
QString fileBubbleToolTip(const QString &fileName, qint64 size);
// An outside name (a visitor's, a file's) without the characters that reorder text on screen:
// U+202A-U+202E, U+2066-U+2069, U+200E, U+200F and U+061C. With them "abc\u202Eexe.txt" is
// drawn as "abctxt.exe". They are removed rather than isolated: an isolate still lets the name
// read backwards inside itself, and a removed mark cannot be opened or closed wrongly.
QString withoutBidiControls(const QString &name);
// A tool tip that shows the text as written even when it looks like markup; Qt would render
// "<b>x</b>" from the site as bold otherwise.
QString plainTextToolTip(const QString &text);
// The file mark of a file bubble, drawn at `dpr` device pixels per logical pixel.
QPixmap fileMarkPixmap(int size, qreal dpr = 0);

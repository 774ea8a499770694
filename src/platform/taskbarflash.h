#pragma once

#include <functional>

class QWidget;

// Flashes the window's taskbar button until the window comes to the foreground (on), or stops
// it (off). On Windows through FlashWindowEx, looked up at every call; elsewhere the desktop's
// own attention request, which it clears when the window is activated.
void flashTaskbar(QWidget *window, bool on);

// Sees every request before it goes to the platform; for tests.
void setTaskbarFlashObserver(std::function<void(bool on)> observer);

/*
 * Passes a flash request first to an optional observer, then to FlashWindowEx on Windows or
 * QApplication::alert elsewhere. The observer is a single function shared by the whole process,
 * and setting an empty one removes it.
 */
#include "platform/taskbarflash.h"

#include <QApplication>
#include <QLibrary>
#include <QWidget>

#ifdef Q_OS_WIN
#include <QLoggingCategory>

#include <windows.h>
#endif

namespace {
#ifdef Q_OS_WIN
// QT_LOGGING_RULES="korvanesti.taskbar.debug=true" shows every call that reached the desktop.
Q_LOGGING_CATEGORY(lcTaskbar, "korvanesti.taskbar", QtInfoMsg)
#endif

std::function<void(bool)> &observer()
{
    // Constructed at first use, so it is ready even when an observer is set during static
    // initialisation.
    static std::function<void(bool)> f;
    return f;
}
} // namespace

void setTaskbarFlashObserver(std::function<void(bool on)> f)
{
    observer() = std::move(f);
}

void flashTaskbar(QWidget *window, bool on)
{
    // Comes before the null check, so a request without a window is observed too.
    if (observer())
        observer()(on);
    if (!window)
        return;
#ifdef Q_OS_WIN
    using FlashFn = BOOL(WINAPI *)(PFLASHWINFO);
    QLibrary user32(QStringLiteral("user32.dll"));
    auto flash = reinterpret_cast<FlashFn>(user32.resolve("FlashWindowEx"));
    if (!flash)
        return;
    FLASHWINFO info;
    info.cbSize = sizeof(FLASHWINFO);
    info.hwnd = reinterpret_cast<HWND>(window->winId());
    info.dwFlags = on ? (FLASHW_ALL | FLASHW_TIMERNOFG) : FLASHW_STOP;
    info.uCount = 0;
    info.dwTimeout = 0;
    const BOOL wasActive = flash(&info);
    qCDebug(lcTaskbar) << "FlashWindowEx" << (on ? "start" : "stop") << "hwnd" << info.hwnd << "was active" << wasActive;
#else
    if (on)
        QApplication::alert(window);
#endif
}

#pragma once

#include <QDateTime>
#include <QRect>
#include <QString>
#include <QStringList>
#include <QSystemTrayIcon>

#include <functional>

class QAction;
class QDialog;
class QKeySequence;
class QMenu;
class QObject;
class QPoint;
class QUrl;
class QWidget;

// Everything the program asks of the desktop, in one place: tests and the picture tools hand a
// window or a chat panel a recording desktop instead of the real one.
class Desktop
{
public:
    virtual ~Desktop() = default;

    // The desktop of this process: the real menus, dialogs, timers, tray and sound output.
    static Desktop &system();

    // Runs a popup menu at a global position; the chosen action, or null when it was dismissed.
    virtual QAction *runMenu(QMenu *menu, const QPoint &globalPos) = 0;
    // Runs a dialog modally and returns its result.
    virtual int execDialog(QDialog &dialog) = 0;
    // A question with buttons of its own, by index. Esc and closing the window pick the cancel
    // button; Enter picks the default one.
    struct Question
    {
        QString title;
        QString text; // shown as written, never as markup
        QStringList buttons;
        int defaultButton = 0;
        int cancelButton = 0;
    };
    // Asks modally and returns the index of the button chosen.
    virtual int ask(QWidget *parent, const Question &question) = 0;
    // Asks for a file to open or a name to save under; empty when the agent cancelled.
    virtual QString openFileName(QWidget *parent, const QString &caption, const QString &filter) = 0;
    virtual QString saveFileName(QWidget *parent, const QString &caption, const QString &suggested,
                                 const QString &filter) = 0;
    // Hands a file or address to the program the desktop opens it with.
    virtual bool openUrl(const QUrl &url) = 0;

    // The available geometry of the primary screen.
    virtual QRect screenArea() = 0;
    // The current local time.
    virtual QDateTime now() = 0;
    // Calls `call` once after `delayMs`, unless `context` is gone by then or the returned id is
    // cancelled first. Ids are never 0.
    virtual int schedule(int delayMs, QObject *context, std::function<void()> call) = 0;
    virtual void cancel(int scheduledId) = 0;
    // Called with true when the network comes back and with false every few seconds, so that
    // the program can compare now() with what it expected: a jump means the machine slept.
    virtual void setWakeHandler(std::function<void(bool networkBack)> handler) = 0;
    // Milliseconds since the last keyboard or mouse input anywhere in the desktop session, other
    // programs included; -1 when the platform does not tell.
    virtual qint64 sessionIdleMs() = 0;

    // Whether the desktop shows tray icons (GNOME does not without an extension).
    virtual bool hasSystemTray() = 0;
    // A notification: the desktop's notification service where there is one and `sessionId`
    // names the conversation it is about (0: none), else a balloon of the tray icon.
    virtual void showNotification(QSystemTrayIcon *tray, const QString &title, const QString &text,
                                  QSystemTrayIcon::MessageIcon icon, int ms, int sessionId = 0) = 0;
    // Called with the conversation of a notification or balloon the agent clicked.
    virtual void setNotificationHandler(std::function<void(int sessionId)> activated) = 0;
    // Flashes the window's taskbar button until the window comes to the foreground (on), or
    // stops it (off).
    virtual void flashTaskbar(QWidget *window, bool on) = 0;
    // Starts playing a WAV file and returns at once; a new sound cuts off one that still plays.
    virtual void playSound(const QString &path) = 0;

    // The one shortcut that works while another program has the keyboard: `activated` runs at
    // each press. A new sequence replaces the old one, an empty one only removes it. False, with
    // the reason in `error`, where it cannot be had (Wayland, no X server, a key taken).
    virtual bool setGlobalShortcut(const QKeySequence &sequence, std::function<void()> activated, QString *error) = 0;
};

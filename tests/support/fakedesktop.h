#pragma once
// A desktop that records what the program asks of it and answers from a queue. Nothing is shown,
// opened, flashed or played; scheduled calls wait until the test runs them.

#include "platform/desktop.h"

#include <QIcon>
#include <QKeySequence>
#include <QList>
#include <QPoint>
#include <QPointer>
#include <QQueue>
#include <QStringList>
#include <QUrl>

#include <functional>
#include <memory>

class FakeDesktop : public Desktop
{
public:
    struct MenuRun
    {
        QPointer<QMenu> menu; // gone once the program has deleted it
        QObject *parent = nullptr;
        QPoint pos;
        QStringList texts;
        QList<bool> checked;
        QList<QIcon> icons;
    };
    struct FileAsk
    {
        bool save = false;
        QWidget *parent = nullptr;
        QString caption, filter, suggested;
    };
    struct Asked
    {
        QWidget *parent = nullptr;
        Question question;
    };
    struct Notification
    {
        QString title, text;
        QSystemTrayIcon::MessageIcon icon = QSystemTrayIcon::NoIcon;
        int ms = 0;
        int sessionId = 0;
    };
    struct Scheduled
    {
        int id = 0;
        int delayMs = 0;
        // The class of the object that asked ("PollLoop", ...): two callers may ask for one delay.
        QString owner;
        // Does nothing once cancelled or once its context is gone.
        std::function<void()> run;
        bool cancelled() const { return *cancelFlag; }
        // Shared with `run` and its copies.
        std::shared_ptr<bool> cancelFlag = std::make_shared<bool>(false);
    };

    // --- answers, each taken by the next question of its kind; none queued means "cancelled" ---
    // Picks the action with this text (none with it: the menu is dismissed).
    void answerMenu(const QString &actionText);
    // Picks the action at this index of the menu's actions (-1: dismisses the menu).
    void answerMenuAt(int index);
    // Runs the menu in the program's place and returns the chosen action.
    void answerMenuWith(std::function<QAction *(QMenu *menu, const QPoint &globalPos)> answer)
    {
        m_menuAnswers.enqueue(std::move(answer));
    }
    void answerFile(const QString &path) { m_fileAnswers.enqueue(path); }
    // Runs the dialog in the program's place and returns its result.
    void answerDialog(std::function<int(QDialog &dialog)> answer) { m_dialogAnswers.enqueue(std::move(answer)); }
    // Picks the button with this text (none with it: the question's cancel button).
    void answerQuestion(const QString &buttonText) { m_questionAnswers.enqueue(buttonText); }

    // --- the world as the program sees it ---
    // An invalid time goes back to the real clock, which is the start.
    void setNow(const QDateTime &now) { m_now = now; }
    // 1920×1040 at the start, so a preview's size never depends on the machine.
    void setScreenArea(const QRect &area) { m_screenArea = area; }
    // What the session's idle source says (-1, the start: the platform does not tell).
    void setSessionIdleMs(qint64 idleMs) { m_sessionIdleMs = idleMs; }
    // A tray to hide in at the start, as on most desktops.
    void setSystemTray(bool available) { m_systemTray = available; }
    // Sounds are recorded and, when set, handed on to this desktop too.
    void setSoundOutput(Desktop *output) { m_soundOutput = output; }

    // The next global shortcuts asked for are refused with this reason (empty: granted again).
    void refuseGlobalShortcuts(const QString &reason) { m_shortcutRefusal = reason; }
    // The agent presses the global shortcut; false when none is held.
    bool pressGlobalShortcut();

    // Runs the last scheduled call; false when there is none.
    bool runLastScheduled();
    // Takes every call `owner` scheduled off the list and runs those not cancelled; how many ran.
    int runScheduledOf(const QString &owner);

    // --- what was asked ---
    QList<MenuRun> menus;
    QList<FileAsk> files;
    QStringList dialogs; // class names of the dialogs run
    QList<Asked> questions;
    QList<QUrl> urls;
    QList<Notification> notifications;
    QList<bool> flashes;
    QStringList sounds;
    QList<Scheduled> scheduled;
    // Each global shortcut asked for, in order; an empty one removed it.
    QList<QKeySequence> globalShortcuts;

    QAction *runMenu(QMenu *menu, const QPoint &globalPos) override;
    int execDialog(QDialog &dialog) override;
    int ask(QWidget *parent, const Question &question) override;
    QString openFileName(QWidget *parent, const QString &caption, const QString &filter) override;
    QString saveFileName(QWidget *parent, const QString &caption, const QString &suggested,
                         const QString &filter) override;
    bool openUrl(const QUrl &url) override;
    QRect screenArea() override { return m_screenArea; }
    bool hasSystemTray() override { return m_systemTray; }
    QDateTime now() override;
    int schedule(int delayMs, QObject *context, std::function<void()> call) override;
    void cancel(int scheduledId) override;
    void setWakeHandler(std::function<void(bool networkBack)> handler) override { m_wakeHandler = std::move(handler); }
    // The network comes back (true) or the periodic clock check runs (false); false without a handler.
    bool wake(bool networkBack)
    {
        if (!m_wakeHandler)
            return false;
        m_wakeHandler(networkBack);
        return true;
    }
    qint64 sessionIdleMs() override { return m_sessionIdleMs; }
    void showNotification(QSystemTrayIcon *tray, const QString &title, const QString &text,
                          QSystemTrayIcon::MessageIcon icon, int ms, int sessionId = 0) override;
    void setNotificationHandler(std::function<void(int sessionId)> activated) override
    {
        m_notificationHandler = std::move(activated);
    }
    // The agent clicks the notification at this index; false when there is none or no handler.
    bool clickNotification(int index)
    {
        if (index < 0 || index >= notifications.size() || !m_notificationHandler)
            return false;
        m_notificationHandler(notifications.at(index).sessionId);
        return true;
    }
    void flashTaskbar(QWidget *window, bool on) override;
    void playSound(const QString &path) override;
    bool setGlobalShortcut(const QKeySequence &sequence, std::function<void()> activated, QString *error) override;

private:
    std::function<void(int)> m_notificationHandler;
    std::function<void(bool)> m_wakeHandler;
    QQueue<std::function<QAction *(QMenu *, const QPoint &)>> m_menuAnswers;
    QQueue<QString> m_fileAnswers;
    QQueue<std::function<int(QDialog &)>> m_dialogAnswers;
    QQueue<QString> m_questionAnswers;
    QDateTime m_now;
    QRect m_screenArea{0, 0, 1920, 1040};
    qint64 m_sessionIdleMs = -1;
    bool m_systemTray = true;
    Desktop *m_soundOutput = nullptr;
    QString m_shortcutRefusal;
    QKeySequence m_heldShortcut;
    std::function<void()> m_shortcutActivated;
    int m_lastId = 0;
};

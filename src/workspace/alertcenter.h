#pragma once

#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>

class Desktop;
class QSystemTrayIcon;
class QTimer;
class QWidget;
class Workspace;

// What the agent chose for alerts.
struct AlertSettings
{
    // The sound's key; empty or "none": silent.
    QString sound;
    // Visitors left unanswered in sessions not opened are alerted again, this often.
    bool repeat = false;
    int repeatSeconds = 30;
};

// New-message alerts of the workbench: the sound, the notification, the taskbar flashing, the
// tray and badge blinking, and the repeated alert while visitors wait unanswered. What was alerted
// belongs to the workspace; how the tray and the badge look is for whoever listens.
class AlertCenter : public QObject
{
    Q_OBJECT
public:
    // `settings` is asked at each alert; `window` is the one whose taskbar button flashes (not
    // owned, may be null).
    AlertCenter(Desktop *desktop, std::function<AlertSettings()> settings, QWidget *window, QObject *parent = nullptr);

    // The binding whose messages are alerted; its watermark and repeats are its own.
    void setWorkspace(Workspace *workspace);
    // Where notifications fall back to a balloon.
    void setTray(QSystemTrayIcon *tray);
    // A notification's title from the visitor's name (as it is, until this is set): with several
    // sites it names the site too.
    void setTitle(std::function<QString(const QString &visitor)> title) { m_title = std::move(title); }

    // A poll answered: the first reply's cursor makes what the site had before old news.
    void takeCursor(qint64 cursor);
    // Alerts a visitor message newer than any alerted before. `inView` is the session the agent
    // has in front of them, 0 when the window is not.
    void alertIfNewer(int sid, qint64 msgId, int inView);
    // The session was opened or answered: no more repeats for it.
    void stopEscalating(int sid);
    // The agent came to the window: every signal ends.
    void stop();

signals:
    // The tray shows the alert icon (true) or the plain one.
    void trayAlertShown(bool alerting);
    void badgeShown(bool shown);
    // The agent clicked a notification or balloon about this conversation.
    void notificationClicked(int sessionId);

private:
    void takeNotificationClicks();
    void alertNewMessage(int sid, qint64 msgId, int inView);
    void startTrayBlink();
    void startBadgeBlink();
    void onTrayBlinkStep();
    void onBadgeBlinkStep();
    void escalate(int sid);
    void scheduleEscalation();
    void onEscalationStep();

    Desktop *m_desktop = nullptr;
    std::function<AlertSettings()> m_settings;
    std::function<QString(const QString &)> m_title;
    QPointer<QWidget> m_window;
    QPointer<QSystemTrayIcon> m_tray;
    QPointer<Workspace> m_ws;
    QTimer *m_trayBlinkTimer = nullptr;
    QTimer *m_badgeBlinkTimer = nullptr;
    int m_trayBlinkTicks = 0;
    int m_badgeBlinkTicks = 0;
    int m_escalationId = 0;
    qint64 m_lastBalloonMs = 0;
};

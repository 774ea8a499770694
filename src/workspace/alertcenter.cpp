/*
 * Decides how a new visitor message is announced: sound, tray blink, taskbar flash, balloon and
 * badge. A message enters through alertIfNewer, which lets an id pass once by the workspace's
 * watermark, and alertNewMessage then picks the signals by whether that session is in view. With
 * repeat on, the session also joins the workspace's escalating set, and one scheduled call at a
 * time repeats the alarm until the set is empty. The two blink timers count ticks down and report
 * through signals; the drawing is left to the receivers.
 */
#include "workspace/alertcenter.h"

#include "media/sounds.h"
#include "platform/desktop.h"
#include "workspace/conversations.h"
#include "workspace/messagemodel.h"
#include "workspace/sessionrules.h"
#include "workspace/workspace.h"

#include <QDateTime>
#include <QHash>
#include <QPointer>
#include <QTimer>
#include <QWidget>

namespace {
constexpr int kBlinkMs = 420;
constexpr int kTrayTicks = 12;
constexpr int kBadgeTicks = 10;
constexpr qint64 kBalloonGapMs = 3000;
} // namespace

AlertCenter::AlertCenter(Desktop *desktop, std::function<AlertSettings()> settings, QWidget *window, QObject *parent)
    : QObject(parent)
    , m_desktop(desktop)
    , m_settings(std::move(settings))
    , m_window(window)
    , m_trayBlinkTimer(new QTimer(this))
    , m_badgeBlinkTimer(new QTimer(this))
{
    m_trayBlinkTimer->setObjectName(QStringLiteral("trayBlinkTimer"));
    m_badgeBlinkTimer->setObjectName(QStringLiteral("badgeBlinkTimer"));
    connect(m_trayBlinkTimer, &QTimer::timeout, this, &AlertCenter::onTrayBlinkStep);
    connect(m_badgeBlinkTimer, &QTimer::timeout, this, &AlertCenter::onBadgeBlinkStep);
    takeNotificationClicks();
}

namespace {

// The desktop hands back only a session id, and one handler hears every click: with several
// sites, the center that last notified for that id is the one the click is for.
QHash<int, QPointer<AlertCenter>> &notifiedBy()
{
    static QHash<int, QPointer<AlertCenter>> centers;
    return centers;
}

} // namespace

void AlertCenter::takeNotificationClicks()
{
    // The desktop outlives this object in the tests; a click after it is gone does nothing.
    m_desktop->setNotificationHandler([self = QPointer<AlertCenter>(this)](int sid) {
        const QPointer<AlertCenter> notifier = notifiedBy().value(sid);
        AlertCenter *target = notifier ? notifier.data() : self.data();
        if (target)
            emit target->notificationClicked(sid);
    });
}

void AlertCenter::setWorkspace(Workspace *workspace)
{
    m_ws = workspace;
}

void AlertCenter::setTray(QSystemTrayIcon *tray)
{
    m_tray = tray;
}

// Only the first poll's cursor becomes the watermark, so messages up to it raise no alert; later
// calls change nothing.
void AlertCenter::takeCursor(qint64 cursor)
{
    if (!m_ws || !m_ws->firstPoll)
        return;
    m_ws->firstPoll = false;
    m_ws->alertWatermark = cursor;
}

void AlertCenter::alertIfNewer(int sid, qint64 msgId, int inView)
{
    // With the watermark at 50, id 48 is ignored, 51 alerts and moves it to 51, and a second 51 is
    // ignored. The mark is one for all sessions of the workspace.
    if (!m_ws || msgId <= 0 || msgId <= m_ws->alertWatermark)
        return;
    m_ws->alertWatermark = msgId;
    alertNewMessage(sid, msgId, inView);
}

void AlertCenter::alertNewMessage(int sid, qint64 msgId, int inView)
{
    const AlertSettings settings = m_settings();
    playSound(*m_desktop, settings.sound);

    // 0 stands for no session in view. Looking at the session spares the repeat, tray, taskbar and
    // balloon; the sound call and the badge blink come regardless.
    const bool looking = inView != 0 && sid == inView;
    if (!looking && settings.repeat)
        escalate(sid);
    if (!looking) {
        startTrayBlink();
        m_desktop->flashTaskbar(m_window, true);
        const qint64 now = m_desktop->now().toMSecsSinceEpoch();
        // After a balloon at 10000, one at 13000 is dropped and one at 13001 shows. Dropped ones
        // do not move the mark, so a steady stream still gets a balloon now and then.
        if (now - m_lastBalloonMs > kBalloonGapMs) {
            m_lastBalloonMs = now;
            const QList<ChatMessage> &list = m_ws->conversations()->history(sid);
            const int at = lastIndexOfMessageId(list, msgId);
            const QString preview =
                at >= 0 ? notificationPreview(list.at(at)) : QStringLiteral("收到访客新消息，点击查看");
            const QString visitor = sessionRowName(m_ws->conversations()->sessions.value(sid).visitorName);
            // Recorded before the balloon shows, so that a click finds this center.
            notifiedBy().insert(sid, this);
            takeNotificationClicks();
            m_desktop->showNotification(m_tray, m_title ? m_title(visitor) : visitor, preview,
                                        QSystemTrayIcon::Information, 4000, sid);
        }
    }
    startBadgeBlink();
}

void AlertCenter::startTrayBlink()
{
    m_trayBlinkTicks = kTrayTicks;
    // A running timer keeps its rhythm; only the count starts over.
    if (!m_trayBlinkTimer->isActive())
        m_trayBlinkTimer->start(kBlinkMs);
}

// Starting from 12, even counts show the alert and odd ones hide it: six flashes in 12 steps of
// 420 ms, about 5 seconds.
void AlertCenter::onTrayBlinkStep()
{
    emit trayAlertShown(m_trayBlinkTicks % 2 == 0);
    // While an alert repeats, the tray never stops blinking in between.
    if (--m_trayBlinkTicks <= 0 && m_ws && !m_ws->escalating.isEmpty())
        m_trayBlinkTicks = kTrayTicks;
    if (m_trayBlinkTicks <= 0) {
        m_trayBlinkTimer->stop();
        emit trayAlertShown(false);
    }
}

void AlertCenter::startBadgeBlink()
{
    m_badgeBlinkTicks = kBadgeTicks;
    emit badgeShown(true);
    if (!m_badgeBlinkTimer->isActive())
        m_badgeBlinkTimer->start(kBlinkMs);
}

void AlertCenter::onBadgeBlinkStep()
{
    emit badgeShown(m_badgeBlinkTicks % 2 == 0);
    if (--m_badgeBlinkTicks <= 0) {
        m_badgeBlinkTimer->stop();
        emit badgeShown(false);
    }
}

void AlertCenter::escalate(int sid)
{
    m_ws->escalating.insert(sid);
    if (m_escalationId == 0)
        scheduleEscalation();
}

void AlertCenter::scheduleEscalation()
{
    // A single call, with the interval read anew. The id goes back to 0 before the step runs, so 0
    // means that none is pending and escalate may start one.
    m_escalationId = m_desktop->schedule(m_settings().repeatSeconds * 1000, this, [this] {
        m_escalationId = 0;
        onEscalationStep();
    });
}

void AlertCenter::onEscalationStep()
{
    if (!m_ws)
        return;
    const AlertSettings settings = m_settings();
    // An answer from elsewhere (another device, the site's own page) ends it as well.
    QSet<int> &escalating = m_ws->escalating;
    for (auto it = escalating.begin(); it != escalating.end();) {
        if (!settings.repeat || m_ws->conversations()->activity(*it).waitingSince < 0)
            it = escalating.erase(it);
        else
            ++it;
    }
    if (escalating.isEmpty())
        return;
    playSound(*m_desktop, settings.sound);
    startTrayBlink();
    m_desktop->flashTaskbar(m_window, true);
    scheduleEscalation();
}

void AlertCenter::stopEscalating(int sid)
{
    // Goes on only when sid was the last one repeating; others keep the shared call and the blink
    // alive.
    if (!m_ws || !m_ws->escalating.remove(sid) || !m_ws->escalating.isEmpty())
        return;
    m_desktop->cancel(m_escalationId);
    m_escalationId = 0;
    m_trayBlinkTimer->stop();
    emit trayAlertShown(false);
}

void AlertCenter::stop()
{
    m_trayBlinkTimer->stop();
    m_badgeBlinkTimer->stop();
    // A blink can be halted on its lit half, so the off state is sent as well.
    emit trayAlertShown(false);
    emit badgeShown(false);
    m_desktop->flashTaskbar(m_window, false);
}

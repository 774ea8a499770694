// New-message alerts: sound, tray blinking, taskbar flashing, balloon and the nav badge.
#include "mainwindow/csmainwindow.h"

#include "config/csconfig.h"
#include "mainwindow/sessionlist.h"
#include "media/sounds.h"
#include "platform/desktop.h"
#include "theme/palette.h"
#include "workspace/conversations.h"
#include "workspace/messagemodel.h"
#include "workspace/workspace.h"

#include <QDateTime>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QTimer>

namespace {
constexpr int kBlinkMs = 420;
constexpr int kTrayTicks = 12;
constexpr int kBadgeTicks = 10;
constexpr qint64 kBalloonGapMs = 3000;
} // namespace

void CsMainWindow::alertIfNewer(int sid, qlonglong msgId)
{
    if (msgId <= 0 || msgId <= m_ws->alertWatermark)
        return;
    m_ws->alertWatermark = msgId;
    alertNewMessage(sid, msgId);
}

void CsMainWindow::alertNewMessage(int sid, qlonglong msgId)
{
    const CsConfig *config = CsConfig::instance();
    if (config->soundEnabled && !config->sound.isEmpty() && config->sound != QLatin1String("none"))
        playSound(*m_desktop, config->sound);

    const bool looking = isVisible() && !isMinimized() && isActiveWindow() && sid == m_ws->currentSessionId;
    if (!looking && config->alertRepeat)
        escalateAlert(sid);
    if (!looking) {
        startTrayBlink();
        flashTaskbarButton(true);
        const qint64 now = m_desktop->now().toMSecsSinceEpoch();
        if (now - m_lastBalloonMs > kBalloonGapMs) {
            m_lastBalloonMs = now;
            const QList<ChatMessage> &list = m_ws->conversations()->messages.value(sid);
            const int at = lastIndexOfMessageId(list, msgId);
            const QString preview =
                at >= 0 ? notificationPreview(list.at(at)) : QStringLiteral("收到访客新消息，点击查看");
            m_desktop->showNotification(m_tray, sessionRowName(m_ws->conversations()->sessions.value(sid).visitorName),
                                        preview, QSystemTrayIcon::Information, 4000, sid);
        }
    }
    startBadgeBlink();
}

void CsMainWindow::openSessionFromNotification(int sid)
{
    showAndActivate();
    for (int row = 0; row < m_sessionList->count(); ++row) {
        QListWidgetItem *item = m_sessionList->item(row);
        if (item->data(Qt::UserRole).toInt() == sid) {
            m_sessionList->setCurrentItem(item);
            onSelectSession(item);
            renderSessionList();
            return;
        }
    }
}

void CsMainWindow::startTrayBlink()
{
    m_trayBlinkTicks = kTrayTicks;
    // A running timer keeps its rhythm; only the count starts over.
    if (!m_trayBlinkTimer->isActive())
        m_trayBlinkTimer->start(kBlinkMs);
}

void CsMainWindow::onTrayBlinkStep()
{
    if (m_trayBlinkTicks % 2 != 0) {
        m_tray->setIcon(m_appIcon);
        m_tray->setToolTip(CsPalette::trayToolTip(appDisplayName()));
    } else {
        m_tray->setIcon(m_alertIcon);
        m_tray->setToolTip(QStringLiteral("● 有新消息！点击查看"));
    }
    // While an alert repeats, the tray never stops blinking in between.
    if (--m_trayBlinkTicks <= 0 && !m_ws->escalating.isEmpty())
        m_trayBlinkTicks = kTrayTicks;
    if (m_trayBlinkTicks <= 0) {
        m_trayBlinkTimer->stop();
        m_tray->setIcon(m_appIcon);
        m_tray->setToolTip(CsPalette::trayToolTip(appDisplayName()));
    }
}

void CsMainWindow::startBadgeBlink()
{
    m_badgeBlinkTicks = kBadgeTicks;
    m_navBadge->setText(QStringLiteral("!"));
    // On the avatar's upper right corner, inside the bar: at the bar's corner it was cut by the
    // window's edge.
    const QRect avatar = m_avatarButton->geometry();
    m_navBadge->move(avatar.right() - m_navBadge->width() / 2 - 2, qMax(2, avatar.top() - m_navBadge->height() / 3));
    m_navBadge->show();
    m_navBadge->raise();
    if (!m_badgeBlinkTimer->isActive())
        m_badgeBlinkTimer->start(kBlinkMs);
}

void CsMainWindow::onBadgeBlinkStep()
{
    m_navBadge->setText(QStringLiteral("!"));
    m_navBadge->setVisible(m_badgeBlinkTicks % 2 == 0);
    if (--m_badgeBlinkTicks <= 0) {
        m_badgeBlinkTimer->stop();
        m_navBadge->hide();
    }
}

void CsMainWindow::escalateAlert(int sid)
{
    m_ws->escalating.insert(sid);
    if (m_escalationId == 0)
        scheduleEscalation();
}

void CsMainWindow::scheduleEscalation()
{
    m_escalationId = m_desktop->schedule(CsConfig::instance()->alertRepeatSeconds * 1000, this, [this] {
        m_escalationId = 0;
        onEscalationStep();
    });
}

void CsMainWindow::onEscalationStep()
{
    const CsConfig *config = CsConfig::instance();
    // An answer from elsewhere (another device, the site's own page) ends it as well.
    for (auto it = m_ws->escalating.begin(); it != m_ws->escalating.end();) {
        if (!config->alertRepeat || visitorWaitingSince(m_ws->conversations()->messages.value(*it)) < 0)
            it = m_ws->escalating.erase(it);
        else
            ++it;
    }
    if (m_ws->escalating.isEmpty())
        return;
    if (config->soundEnabled && !config->sound.isEmpty() && config->sound != QLatin1String("none"))
        playSound(*m_desktop, config->sound);
    startTrayBlink();
    flashTaskbarButton(true);
    scheduleEscalation();
}

void CsMainWindow::stopEscalating(int sid)
{
    if (!m_ws->escalating.remove(sid) || !m_ws->escalating.isEmpty())
        return;
    m_desktop->cancel(m_escalationId);
    m_escalationId = 0;
    m_trayBlinkTimer->stop();
    m_tray->setIcon(m_appIcon);
    m_tray->setToolTip(CsPalette::trayToolTip(appDisplayName()));
}

void CsMainWindow::stopAlerts()
{
    if (m_trayBlinkTimer)
        m_trayBlinkTimer->stop();
    if (m_badgeBlinkTimer)
        m_badgeBlinkTimer->stop();
    if (m_tray) {
        m_tray->setIcon(m_appIcon);
        m_tray->setToolTip(CsPalette::trayToolTip(appDisplayName()));
    }
    if (m_navBadge)
        m_navBadge->hide();
    flashTaskbarButton(false);
}

void CsMainWindow::flashTaskbarButton(bool on)
{
    m_desktop->flashTaskbar(this, on);
}

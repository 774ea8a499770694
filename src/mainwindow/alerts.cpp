// New-message alerts: sound, tray blinking, taskbar flashing, balloon and the nav badge.
#include "mainwindow/csmainwindow.h"

#include "config/csconfig.h"
#include "mainwindow/palette.h"
#include "media/sounds.h"
#include "platform/desktop.h"

#include <QDateTime>
#include <QLabel>
#include <QTimer>

namespace {
constexpr int kBlinkMs = 420;
constexpr int kTrayTicks = 12;
constexpr int kBadgeTicks = 10;
constexpr qint64 kBalloonGapMs = 3000;
} // namespace

void CsMainWindow::alertIfNewer(int sid, qlonglong msgId)
{
    if (msgId <= 0 || msgId <= m_alertWatermark)
        return;
    m_alertWatermark = msgId;
    alertNewMessage(sid);
}

void CsMainWindow::alertNewMessage(int sid)
{
    const CsConfig *config = CsConfig::instance();
    if (config->soundEnabled && !config->sound.isEmpty() && config->sound != QLatin1String("none"))
        playSound(*m_desktop, config->sound);

    const bool looking = isVisible() && !isMinimized() && isActiveWindow() && sid == m_currentSessionId;
    if (!looking) {
        startTrayBlink();
        flashTaskbarButton(true);
        const qint64 now = m_desktop->now().toMSecsSinceEpoch();
        if (now - m_lastBalloonMs > kBalloonGapMs) {
            m_lastBalloonMs = now;
            showBalloon(appDisplayName() + QStringLiteral("客服"), QStringLiteral("收到访客新消息，点击查看"),
                        QSystemTrayIcon::Information, 4000);
        }
    }
    startBadgeBlink();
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
    if (--m_trayBlinkTicks <= 0) {
        m_trayBlinkTimer->stop();
        m_tray->setIcon(m_appIcon);
        m_tray->setToolTip(CsPalette::trayToolTip(appDisplayName()));
    }
}

void CsMainWindow::startBadgeBlink()
{
    m_badgeBlinkTicks = kBadgeTicks;
    m_navBadge->setText(QStringLiteral("!"));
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

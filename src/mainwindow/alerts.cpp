// The window's side of the new-message alerts: the tray icon and the nav badge as the alert
// center blinks them, and the conversation a notification opens.
#include "mainwindow/csmainwindow.h"

#include "mainwindow/sessionlist.h"
#include "theme/palette.h"
#include "workspace/conversations.h"
#include "workspace/workspace.h"

#include <QLabel>
#include <QListView>
#include <QPushButton>

void CsMainWindow::openSessionFromNotification(int sid)
{
    showAndActivate();
    const QModelIndex index = m_sessionModel->indexOfSession(sid);
    if (!index.isValid())
        return;
    m_sessionList->setCurrentIndex(index);
    onSelectSession(index);
    renderSessionList();
}

void CsMainWindow::showTrayAlert(bool alerting)
{
    if (!m_tray)
        return;
    m_tray->setIcon(alerting ? m_alertIcon : m_appIcon);
    m_tray->setToolTip(alerting ? QStringLiteral("● 有新消息！点击查看") : CsPalette::trayToolTip(appDisplayName()));
}

void CsMainWindow::showAlertBadge(bool shown)
{
    if (!m_navBadge)
        return;
    if (!shown) {
        m_navBadge->hide();
        return;
    }
    m_navBadge->setText(QStringLiteral("!"));
    // On the avatar's upper right corner, inside the bar: at the bar's corner it was cut by the
    // window's edge.
    const QRect avatar = m_avatarButton->geometry();
    m_navBadge->move(avatar.right() - m_navBadge->width() / 2 - 2, qMax(2, avatar.top() - m_navBadge->height() / 3));
    m_navBadge->show();
    m_navBadge->raise();
}

int CsMainWindow::sessionInFront() const
{
    return isVisible() && !isMinimized() && isActiveWindow() ? m_ws->conversations()->currentSessionId() : 0;
}

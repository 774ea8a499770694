// The window's side of the new-message alerts: the tray icon and the nav badge as the alert
// center blinks them, and the conversation a notification opens.
#include "mainwindow/csmainwindow.h"

#include "mainwindow/sessionlist.h"
#include "theme/palette.h"
#include "workspace/conversations.h"
#include "workspace/siteworkspaces.h"
#include "workspace/workspace.h"

#include <QLabel>
#include <QListView>
#include <QPushButton>

void CsMainWindow::openSessionFromNotification(int sid, int site)
{
    showAndActivate();
    // Whatever the filter: the session is opened where every site's rows show.
    if (m_siteFilter >= 0 && m_siteFilter != site) {
        m_siteFilter = -1;
        updateSiteChips();
        renderSessionList();
    }
    const QModelIndex index = m_sessionModel->indexOfSession(sid, site);
    if (!index.isValid())
        return;
    m_sessionList->setCurrentIndex(index);
    onSelectSession(index);
    renderSessionList();
}

void CsMainWindow::showTrayAlert(bool alerting, const QString &siteName)
{
    if (!m_tray)
        return;
    m_tray->setIcon(alerting ? m_alertIcon : m_appIcon);
    const QString alert = QStringLiteral("● 有新消息！点击查看");
    const QString named = siteName.isEmpty() ? siteNameOf(m_first) : siteName;
    m_tray->setToolTip(alerting ? siteAlertTitle(named, alert, siteCount()) : CsPalette::trayToolTip(appDisplayName()));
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

int CsMainWindow::sessionInFront(const Workspace *ws) const
{
    return ws == m_ws && isVisible() && !isMinimized() && isActiveWindow() ? m_ws->conversations()->currentSessionId()
                                                                           : 0;
}

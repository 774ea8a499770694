// The poll loop's replies, the session list's rows and selection, and the local store on screen.
#include "mainwindow/csmainwindow.h"

#include "chat/chatformat.h"
#include "chat/chatwidget.h"
#include "client/csclient.h"
#include "client/networkerror.h"
#include "config/csconfig.h"
#include "mainwindow/sessionlist.h"
#include "platform/desktop.h"
#include "store/csstore.h"
#include "theme/palette.h"
#include "visitor/visitorpanel.h"
#include "workspace/alertcenter.h"
#include "workspace/conversations.h"
#include "workspace/heldpoll.h"
#include "workspace/histories.h"
#include "workspace/messagemodel.h"
#include "workspace/outbox.h"
#include "workspace/pollloop.h"
#include "workspace/pollrhythm.h"
#include "workspace/presence.h"
#include "workspace/siterows.h"
#include "workspace/siteworkspaces.h"
#include "workspace/workspace.h"

#include <QDir>
#include <QHash>
#include <QLabel>
#include <QListView>
#include <QPushButton>
#include <QThread>
#include <QTime>
#include <QTimer>

#include <memory>

void CsMainWindow::startPolling()
{
    m_first->poller()->start();
}

// The poll goes on waiting until its time-out; the agent learns why nothing moves.
void CsMainWindow::onPollSlow()
{
    showStatus(StatusKind::Poll, QStringLiteral("服务器响应缓慢…"), QStringLiteral("站点尚未回应，仍在等待"),
               QLatin1String("#e6a23c"), true);
}

void CsMainWindow::onPollFailed(const QString &err, int failures)
{
    if (failures >= kReconnectingAfterFailures)
        showStatus(StatusKind::Poll, QStringLiteral("正在重新连接…"),
                   plainTextToolTip(reconnectingToolTip(m_first->poller()->lastGoodPoll(), errorDetail(err))),
                   CsPalette::statusFailed, true);
    else if (siteCount() > 1)
        // With several sites the line says which one failed.
        showStatusError(StatusKind::Poll, siteFaultText(siteNameOf(m_first)) + QStringLiteral("："), err);
    else
        showStatusError(StatusKind::Poll, QStringLiteral("连接失败："), err);
    if (!m_firstFailing) {
        m_firstFailing = true;
        updateSiteChips();
        renderSessionList();
    }
    CsPalette::applyStyle(m_statusDot, CsPalette::statusDotStyle(CsPalette::statusFailed, false));
    m_statusDot->setToolTip(plainTextToolTip(QStringLiteral("连接失败：%1\n点击切换工作状态").arg(errorLine(err))));
}

void CsMainWindow::onPolled(const PollReply &reply)
{
    if (m_firstFailing) {
        m_firstFailing = false;
        updateSiteChips();
    }
    // Whatever the site had before the first cursor is old news: no alerts for it.
    m_alerts->takeCursor(reply.cursor);

    m_presence->takePolledProfile(reply.agentNickname, reply.agentAvatar, reply.agentGreeting);

    const QString nickname = CsConfig::instance()->nickname;
    QString connected = QStringLiteral("%1 · 最后同步 %2")
                            .arg(nickname.isEmpty() ? reply.agentName : nickname,
                                 m_desktop->now().time().toString(QStringLiteral("HH:mm:ss")));
    if (m_first->poller()->heldPollsGivenUp())
        connected += QLatin1Char('\n') + heldPollsGivenUpNotice();
    showStatus(StatusKind::Poll, QStringLiteral("● 已连接"), plainTextToolTip(connected), CsPalette::statusConnected);

    if (reply.workStatus != 0)
        applyWorkStatusUi(reply.workStatus);

    if (m_ws == m_first)
        m_visitorPanel->takeSessions(reply.sessions);
    startDownloadsAndAlerts(m_first, m_first->takePoll(reply, m_desktop->now().toMSecsSinceEpoch()));
    // The rows once, for the sessions and the messages together: new messages change who waits
    // and, by activity, the order. A quiet poll leaves them as they are (a wait's text has its own
    // refresh), unless the chosen conversation is still to be put on screen.
    if (!m_first->lastPollChangedNothing() ||
        m_first->conversations()->currentSessionId() != m_first->conversations()->shownSessionId())
        renderSessionList();
    m_first->conversations()->writeChangedHistories();
}

void CsMainWindow::renderSessionList()
{
    const CsConfig *config = CsConfig::instance();
    const SessionListRules rules{config->waitWarnMinutes, config->waitUrgentMinutes, config->sessionOrder};
    // In UTC once: a local time would look up the time zone again for every waiting visitor.
    const QDateTime now = m_desktop->now().toUTC();
    QList<SiteLayout> sites;
    for (Workspace *ws : allWorkspaces())
        sites.append({ws->conversations()->layOutList(now, rules), siteTagOf(ws), siteFailing(ws)});
    const SessionListLayout layout = mergedSiteLayouts(sites, config->sessionOrder, m_siteFilter);
    m_waitingLabel->setText(waitingCountText(layout.waiting));
    m_waitingLabel->setVisible(layout.waiting > 0);
    // One refresh at a time, and none while nobody waits.
    if (layout.refreshMs > 0 && m_waitingRefreshId == 0) {
        m_waitingRefreshId = m_desktop->schedule(layout.refreshMs, this, [this] {
            m_waitingRefreshId = 0;
            renderSessionList();
        });
    }
    // Only the rows that changed are told; the scroll position stays where the agent left it.
    m_sessionModel->setRows(layout.rows);
    selectSessionRow(m_ws->conversations()->currentSessionId());

    if (m_ws->conversations()->currentSessionId() != 0 &&
        m_ws->conversations()->currentSessionId() != m_ws->conversations()->shownSessionId() &&
        m_ws->conversations()->sessions.contains(m_ws->conversations()->currentSessionId()))
        showSession(m_ws->conversations()->currentSessionId());
}

void CsMainWindow::selectSessionRow(int sessionId)
{
    m_sessionList->selectSession(sessionId, siteOf(m_ws));
}

void CsMainWindow::markSessionUnread(int sid)
{
    if (m_ws->conversations()->markUnread(sid))
        renderSessionList();
}

void CsMainWindow::loadLocalSessions(bool historiesBehind)
{
    m_ws->histories()->loadIndex();
    Conversations *conversations = m_ws->conversations();
    if (!conversations->sessions.isEmpty() && conversations->currentSessionId() == 0)
        conversations->setCurrentSessionId(conversations->sessions.firstKey());
    // The list first, the histories behind it.
    renderSessionList();
    m_ws->histories()->restoreFiles(historiesBehind);
}

void CsMainWindow::onHistoriesRestored()
{
    // The histories tell who waits and, by activity, the order.
    renderSessionList();
    if (m_ws == m_first && m_ws->conversations()->currentSessionId() != 0 &&
        m_ws->conversations()->currentSessionId() == m_ws->conversations()->shownSessionId())
        showSessionMessages(m_ws->conversations()->currentSessionId());
    emit historiesRestored();
}

void CsMainWindow::onSelectSession(const QModelIndex &index)
{
    if (!index.isValid())
        return;
    const int sid = index.data(SessionRole::Id).toInt();
    // A row of another site brings that site's conversations into the chat panel.
    Workspace *ws = workspaceOfSite(index.data(SessionRole::Site).toInt());
    if (!ws)
        return;
    bringToFront(ws);
    const bool listed = m_ws->choose(sid);
    alertsOf(m_ws)->stopEscalating(sid);
    if (!listed)
        return;
    if (sid != m_ws->conversations()->shownSessionId())
        showSession(sid);
    // The row left behind may now mark a draft, and the chosen one loses its badge; the next
    // poll would rebuild the rows for the new selection anyway.
    renderSessionList();
    m_ws->conversations()->writeChangedHistories();
}

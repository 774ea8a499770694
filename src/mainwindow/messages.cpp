// Incoming messages and histories on screen: the open conversation grows as messages come, and
// what a merge leaves to do (downloads, alerts) is started.
#include "mainwindow/csmainwindow.h"

#include "chat/chatformat.h"
#include "chat/chatwidget.h"
#include "config/csconfig.h"
#include "platform/desktop.h"
#include "store/csstore.h"
#include "store/storewriter.h"
#include "workspace/alertcenter.h"
#include "workspace/conversations.h"
#include "workspace/downloads.h"
#include "workspace/messagemodel.h"
#include "workspace/workspace.h"

#include <QDateTime>
#include <QDir>
#include <QFile>

#include <memory>

void CsMainWindow::startDownloadsAndAlerts(Workspace *ws, const SiteMerge &merge)
{
    // A download may finish at once and redraw its session; the lists are complete by now.
    for (const SiteMerge::Download &download : merge.downloads)
        ws->downloads()->fetch(download.sessionId, download.messageId, download.url, download.key);
    const int inFront = sessionInFront(ws);
    for (const SiteMerge::Alert &alert : merge.alerts)
        alertsOf(ws)->alertIfNewer(alert.sessionId, alert.messageId, inFront);
}

void CsMainWindow::onMessagesAdded(int sid, const QList<ChatMessage> &added)
{
    // The open conversation grows in arrival order, as the agent saw it; no sort, no redraw. A
    // run of messages goes in at once, so that catching up lays the panel out once, not per message.
    if (sid == 0 || sid != m_ws->conversations()->openConversationShown())
        return;
    if (added.size() > 1)
        m_chat->insertMessages(m_chat->messageCount(), added);
    else if (!added.isEmpty())
        m_chat->addMessage(added.first(), added.first().fromAgent);
}

void CsMainWindow::onMessageConfirmed(int sid, qint64 localId, const ChatMessage &message)
{
    // An echoed copy takes the site's id in its own row, which gives it its menu; a failed one
    // loses its failed look there too.
    if (sid != 0 && sid == m_ws->conversations()->openConversationShown())
        m_chat->updateMessage(localId, message);
}

void CsMainWindow::onHistoryLoaded(Workspace *ws, int sid, const SiteMerge &merge, bool changed)
{
    startDownloadsAndAlerts(ws, merge);
    // Drawn again only for news: the agent may be reading further up.
    if (ws == m_ws && sid == m_ws->conversations()->currentSessionId() && changed)
        showSessionMessages(sid);
    renderSessionList();
}

void CsMainWindow::showSessionMessages(int sessionId)
{
    m_chat->showMessages(m_ws->conversations()->listForShowing(sessionId));
}

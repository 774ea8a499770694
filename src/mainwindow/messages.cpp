// The message model: poll messages and fetched histories merged into each session's list,
// confirmation of the agent's own copies, the history files and the received-file downloads.
#include "mainwindow/csmainwindow.h"

#include "chat/chatformat.h"
#include "chat/chatwidget.h"
#include "config/csconfig.h"
#include "platform/desktop.h"
#include "store/csstore.h"
#include "store/storewriter.h"
#include "workspace/alertcenter.h"
#include "workspace/conversations.h"
#include "workspace/messagemodel.h"
#include "workspace/workspace.h"

#include <QDateTime>
#include <QDir>
#include <QFile>

#include <memory>

void CsMainWindow::startDownloadsAndAlerts(const SiteMerge &merge)
{
    // A download may finish at once and redraw its session; the lists are complete by now.
    for (const SiteMerge::Download &download : merge.downloads)
        downloadRemoteFile(download.sessionId, download.messageId, download.url, download.key);
    const int inFront = sessionInFront();
    for (const SiteMerge::Alert &alert : merge.alerts)
        m_alerts->alertIfNewer(alert.sessionId, alert.messageId, inFront);
}

void CsMainWindow::mergePolledMessages(const QList<SiteMessage> &messages)
{
    startDownloadsAndAlerts(m_ws->conversations()->mergePolled(messages, m_desktop->now().toMSecsSinceEpoch()));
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

void CsMainWindow::onHistoryLoaded(int sid, const SiteMerge &merge, bool changed)
{
    startDownloadsAndAlerts(merge);
    // Drawn again only for news: the agent may be reading further up.
    if (sid == m_ws->conversations()->currentSessionId() && changed)
        showSessionMessages(sid);
    renderSessionList();
}

void CsMainWindow::showSessionMessages(int sessionId)
{
    m_chat->showMessages(m_ws->conversations()->listForShowing(sessionId));
}

void CsMainWindow::findCachedFiles(QList<ChatMessage> &messages) const
{
    resolveCachedFiles(
        messages, [this](const QString &key) { return m_ws->store()->cachedFilePath(key); },
        [this](const QString &key) { return m_ws->store()->hasCachedFile(key); });
}

void CsMainWindow::downloadRemoteFile(int sid, qlonglong msgId, const QString &url, const QString &key)
{
    if (url.isEmpty() || key.isEmpty() || m_ws->downloading.contains(key))
        return;
    m_ws->downloading.insert(key);
    auto answeredLater = std::make_shared<bool>(false);
    auto barShown = std::make_shared<bool>(false);
    const QPointer<Workspace> binding = m_ws;
    const auto progress = [this, msgId, binding, barShown](qint64 received, qint64 total) {
        // A file that arrives in one piece needs no bar.
        if (!binding || (!*barShown && total > 0 && received >= total))
            return;
        *barShown = true;
        m_chat->setTransferProgress(msgId, total > 0 ? int(qMin(received, total) * 100 / total) : -1, false);
    };
    m_ws->store()->setDownloadLimit(CsConfig::instance()->maxUpload);
    m_ws->store()->fetchFile(url, key, progress, [this, sid, msgId, key, binding, answeredLater](const QString &path) {
        // A download of an earlier binding landed in that binding's folder; it is found there later.
        if (!binding)
            return;
        m_ws->downloading.remove(key);
        onFileCached(sid, msgId, path);
        // An answer from the cache comes inside the handler that asked, which writes at its end.
        if (*answeredLater)
            m_ws->conversations()->writeChangedHistories();
    });
    *answeredLater = true;
}

void CsMainWindow::onFileCached(int sid, qlonglong msgId, const QString &path)
{
    // Had or not, the file is no longer on its way.
    m_chat->endTransfer(msgId);
    if (path.isEmpty())
        return;
    const auto it = m_ws->conversations()->messages.find(sid);
    const int index = it == m_ws->conversations()->messages.end() ? -1 : indexOfMessageId(*it, msgId);
    if (index < 0)
        return;
    const QString before = it->at(index).filePath;
    // A site file's message names its cache file from the start; only the agent's own upload moves.
    if (before != path && setCachedFilePath(*it, msgId, path)) {
        m_ws->conversations()->markHistoryChanged(sid);
        // A pasted picture's temporary file has done its work once the sent copy is in the cache;
        // the history stops naming it before it goes.
        if (isPastedClipPath(before, QDir::tempPath())) {
            m_ws->conversations()->saveHistory(sid);
            StoreWriter::waitForAll();
            QFile::remove(before);
        }
    }
    // Its bubble is made again, and finds its picture or file on disk.
    if (sid == m_ws->conversations()->currentSessionId())
        m_chat->updateMessage(msgId, it->at(index));
}

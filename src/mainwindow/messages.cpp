// The message model: poll messages and fetched histories merged into each session's list,
// confirmation of the agent's own copies, the history files and the received-file downloads.
#include "mainwindow/csmainwindow.h"

#include "chat/chatformat.h"
#include "chat/chatwidget.h"
#include "config/csconfig.h"
#include "mainwindow/messagemodel.h"
#include "platform/desktop.h"
#include "store/csstore.h"
#include "store/storewriter.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QJsonArray>

#include <memory>

SiteMerge CsMainWindow::mergeFromSite(const QJsonArray &objects, MergeMode mode, int historySessionId)
{
    SiteMergeContext context;
    context.mode = mode;
    context.historySessionId = historySessionId;
    context.visitorName = [this](int sid) { return m_sessions.value(sid).visitorName; };
    context.cachedPath = [this](const QString &key) { return m_store->cachedFilePath(key); };
    context.isCached = [this](const QString &key) { return m_store->hasCachedFile(key); };
    context.nowMs = m_desktop->now().toMSecsSinceEpoch();
    return mergeSiteMessages(m_messages, objects, context);
}

void CsMainWindow::startDownloadsAndAlerts(const SiteMerge &merge)
{
    // A download may finish at once and redraw its session; the lists are complete by now.
    for (const SiteMerge::Download &download : merge.downloads)
        downloadRemoteFile(download.sessionId, download.messageId, download.url, download.key);
    for (const SiteMerge::Alert &alert : merge.alerts)
        alertIfNewer(alert.sessionId, alert.messageId);
}

void CsMainWindow::mergePolledMessages(const QJsonArray &messages)
{
    const SiteMerge merge = mergeFromSite(messages, MergeMode::Poll, 0);
    // The open conversation grows in arrival order, as the agent saw it; no sort, no redraw. A
    // run of messages goes in at once, so that catching up lays the panel out once, not per message.
    QList<ChatMessage> run;
    for (const SiteMerge::Added &added : merge.added) {
        if (added.message.sessionId == m_currentSessionId)
            run.append(added.message);
    }
    if (run.size() > 1)
        m_chat->insertMessages(m_chat->messageCount(), run);
    else if (!run.isEmpty())
        m_chat->addMessage(run.first(), run.first().fromAgent);
    // An echoed copy takes the site's id in its own row, which gives it its menu; a failed one
    // loses its failed look there too.
    for (const SiteMerge::Confirmed &confirmed : merge.confirmed) {
        const QList<ChatMessage> &list = m_messages[confirmed.sessionId];
        const int index = indexOfMessageId(list, confirmed.siteId);
        if (confirmed.sessionId == m_currentSessionId && index >= 0)
            m_chat->updateMessage(confirmed.localId, list.at(index));
    }
    for (int sid : merge.changedSessions)
        markHistoryChanged(sid);
    startDownloadsAndAlerts(merge);
}

void CsMainWindow::onHistoryLoaded(bool ok, const QJsonArray &messages, const QString &err, int sid)
{
    Q_UNUSED(err)
    // A failed history stays failed: the session is not asked for again until re-binding.
    if (!ok)
        return;

    // A session without a list has no file yet: an empty history still writes one.
    const bool firstList = !m_messages.contains(sid);
    const SiteMerge merge = mergeFromSite(messages, MergeMode::History, sid);
    QList<ChatMessage> &list = m_messages[sid];
    const bool sort = merge.needsSort.contains(sid);
    if (sort)
        sortMessagesById(list);
    const bool changed = firstList || sort || !merge.changedSessions.isEmpty();
    if (changed)
        markHistoryChanged(sid);
    startDownloadsAndAlerts(merge);
    // Drawn again only for news: the agent may be reading further up.
    if (sid == m_currentSessionId && changed)
        showSessionMessages(sid);
    renderSessionList();
    writeChangedHistories();
}

void CsMainWindow::dedupeMessages(int sessionId)
{
    const auto it = m_messages.find(sessionId);
    if (it == m_messages.end())
        return;
    QList<ChatMessage> kept = withoutConfirmedCopies(*it);
    if (kept.size() == it->size())
        return;
    *it = std::move(kept);
    markHistoryChanged(sessionId);
}

void CsMainWindow::showSessionMessages(int sessionId)
{
    dedupeMessages(sessionId);
    // Whether a file is in the cache is asked when its message is shown, not for every file at
    // start-up. The answer only fills in the path; the history file is not rewritten for it.
    const auto it = m_messages.find(sessionId);
    if (it != m_messages.end()) {
        findCachedFiles(*it);
    }
    m_chat->showMessages(m_messages.value(sessionId));
}

void CsMainWindow::findCachedFiles(QList<ChatMessage> &messages) const
{
    resolveCachedFiles(
        messages, [this](const QString &key) { return m_store->cachedFilePath(key); },
        [this](const QString &key) { return m_store->hasCachedFile(key); });
}

void CsMainWindow::markHistoryChanged(int sessionId)
{
    if (m_changedHistories.contains(sessionId))
        return;
    m_changedHistories.append(sessionId);
    // Handlers write at their end; this catches a change whose handler does not.
    if (!m_historyWritePosted) {
        m_historyWritePosted = true;
        QMetaObject::invokeMethod(this, &CsMainWindow::writeChangedHistories, Qt::QueuedConnection);
    }
}

void CsMainWindow::writeChangedHistories()
{
    m_historyWritePosted = false;
    QList<int> waiting;
    for (int sid : qAsConst(m_changedHistories)) {
        // Its file is still being read; writing now would cut the history down to what came since.
        if (m_restoringHistories.contains(sid))
            waiting.append(sid);
        else
            saveSessionHistory(sid);
    }
    m_changedHistories = waiting;
}

void CsMainWindow::saveSessionHistory(int sessionId)
{
    m_changedHistories.removeOne(sessionId);
    // The list form also hands the search index the messages without a conversion.
    m_store->saveHistory(sessionId, m_messages.value(sessionId));
}

void CsMainWindow::downloadRemoteFile(int sid, qlonglong msgId, const QString &url, const QString &key)
{
    if (url.isEmpty() || key.isEmpty() || m_downloading.contains(key))
        return;
    m_downloading.insert(key);
    auto answeredLater = std::make_shared<bool>(false);
    auto barShown = std::make_shared<bool>(false);
    const quint64 binding = m_binding;
    const auto progress = [this, msgId, binding, barShown](qint64 received, qint64 total) {
        // A file that arrives in one piece needs no bar.
        if (binding != m_binding || (!*barShown && total > 0 && received >= total))
            return;
        *barShown = true;
        m_chat->setTransferProgress(msgId, total > 0 ? int(qMin(received, total) * 100 / total) : -1, false);
    };
    m_store->setDownloadLimit(CsConfig::instance()->maxUpload);
    m_store->fetchFile(url, key, progress, [this, sid, msgId, key, binding, answeredLater](const QString &path) {
        // A download of an earlier binding landed in that binding's folder; it is found there later.
        if (binding != m_binding)
            return;
        m_downloading.remove(key);
        onFileCached(sid, msgId, path);
        // An answer from the cache comes inside the handler that asked, which writes at its end.
        if (*answeredLater)
            writeChangedHistories();
    });
    *answeredLater = true;
}

void CsMainWindow::onFileCached(int sid, qlonglong msgId, const QString &path)
{
    // Had or not, the file is no longer on its way.
    m_chat->endTransfer(msgId);
    if (path.isEmpty())
        return;
    const auto it = m_messages.find(sid);
    const int index = it == m_messages.end() ? -1 : indexOfMessageId(*it, msgId);
    if (index < 0)
        return;
    const QString before = it->at(index).filePath;
    // A site file's message names its cache file from the start; only the agent's own upload moves.
    if (before != path && setCachedFilePath(*it, msgId, path)) {
        markHistoryChanged(sid);
        // A pasted picture's temporary file has done its work once the sent copy is in the cache;
        // the history stops naming it before it goes.
        if (isPastedClipPath(before, QDir::tempPath())) {
            saveSessionHistory(sid);
            StoreWriter::waitForAll();
            QFile::remove(before);
        }
    }
    // Its bubble is made again, and finds its picture or file on disk.
    if (sid == m_currentSessionId)
        m_chat->updateMessage(msgId, it->at(index));
}

// The message model: poll messages and fetched histories merged into each session's list,
// confirmation of the agent's own copies, the history files and the received-file downloads.
#include "mainwindow/csmainwindow.h"

#include "chat/chatformat.h"
#include "chat/chatwidget.h"
#include "mainwindow/messagemodel.h"
#include "platform/desktop.h"
#include "store/csstore.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QJsonArray>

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
    // The open conversation grows in arrival order, as the agent saw it; no sort, no redraw.
    for (const SiteMerge::Added &added : merge.added) {
        if (added.message.sessionId == m_currentSessionId)
            m_chat->addMessage(added.message, added.fromAgent);
    }
    // An echoed copy takes the site's id in its own row, which gives it its menu.
    for (const SiteMerge::Confirmed &confirmed : merge.confirmed) {
        const QList<ChatMessage> &list = m_messages[confirmed.sessionId];
        const int index = indexOfMessageId(list, confirmed.siteId);
        if (confirmed.sessionId == m_currentSessionId && index >= 0)
            m_chat->updateMessage(confirmed.localId, list.at(index));
    }
    for (int sid : merge.changedSessions)
        saveSessionHistory(sid);
    startDownloadsAndAlerts(merge);
}

void CsMainWindow::onHistoryLoaded(bool ok, const QJsonArray &messages, const QString &err, int sid)
{
    Q_UNUSED(err)
    // A failed history stays failed: the session is not asked for again until re-binding.
    if (!ok)
        return;

    const SiteMerge merge = mergeFromSite(messages, MergeMode::History, sid);
    // Creates the list when the history was empty, so that an empty file is written.
    QList<ChatMessage> &list = m_messages[sid];
    if (merge.needsSort.contains(sid))
        sortMessagesById(list);
    saveSessionHistory(sid);
    startDownloadsAndAlerts(merge);
    if (sid == m_currentSessionId)
        showSessionMessages(sid);
    renderSessionList();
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
    saveSessionHistory(sessionId);
}

void CsMainWindow::showSessionMessages(int sessionId)
{
    dedupeMessages(sessionId);
    m_chat->showMessages(m_messages.value(sessionId));
}

void CsMainWindow::saveSessionHistory(int sessionId)
{
    QJsonArray array;
    const auto it = m_messages.constFind(sessionId);
    if (it != m_messages.constEnd()) {
        for (const ChatMessage &message : *it)
            array.append(message.toJson());
    }
    m_store->saveHistory(sessionId, array);
}

void CsMainWindow::downloadRemoteFile(int sid, qlonglong msgId, const QString &url, const QString &key)
{
    if (url.isEmpty() || key.isEmpty() || m_downloading.contains(key))
        return;
    m_downloading.insert(key);
    m_store->fetchFile(url, key, [this, sid, msgId, key](const QString &path) {
        m_downloading.remove(key);
        onFileCached(sid, msgId, path);
    });
}

void CsMainWindow::onFileCached(int sid, qlonglong msgId, const QString &path)
{
    if (path.isEmpty())
        return;
    const auto it = m_messages.find(sid);
    if (it == m_messages.end())
        return;
    const int index = indexOfMessageId(*it, msgId);
    const QString before = index >= 0 ? it->at(index).filePath : QString();
    if (!setCachedFilePath(*it, msgId, path))
        return;
    saveSessionHistory(sid);
    // A pasted picture's temporary file has done its work once the sent copy is in the cache.
    if (before != path && isPastedClipPath(before, QDir::tempPath()))
        QFile::remove(before);
    // Its bubble is made again, and finds its picture or file on disk.
    if (sid == m_currentSessionId)
        m_chat->updateMessage(msgId, it->at(indexOfMessageId(*it, msgId)));
}

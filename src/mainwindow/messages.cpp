// The message model: poll messages and fetched histories merged into each session's list,
// confirmation of the agent's own copies, the history files and the received-file downloads.
#include "mainwindow/csmainwindow.h"

#include "chat/chatwidget.h"
#include "mainwindow/messagemodel.h"
#include "store/csstore.h"

#include <QDateTime>
#include <QFileInfo>
#include <QJsonArray>
#include <QListWidgetItem>

void CsMainWindow::mergePolledMessages(const QJsonArray &messages)
{
    const auto cachedPath = [this](const QString &key) { return m_store->cachedFilePath(key); };
    for (const QJsonValue &value : messages) {
        const QJsonObject object = value.toObject();
        const int sid = object.value(QLatin1String("session_id")).toInt();
        const int id = object.value(QLatin1String("id")).toInt();
        const bool fromAgent = object.value(QLatin1String("sender")).toString() == QLatin1String("agent");

        QList<ChatMessage> &list = m_messages[sid];
        if (indexOfMessageId(list, id) >= 0)
            continue;
        if (fromAgent) {
            // The site echoes what the agent sent; the copy shown while sending takes its id.
            const int copy = confirmableCopyIndex(list, object.value(QLatin1String("type")).toString(),
                                                  object.value(QLatin1String("content")).toString());
            if (copy >= 0) {
                list[copy].id = id;
                saveSessionHistory(sid);
                continue;
            }
        }

        ChatMessage message = messageFromSite(object, sid, m_sessions.value(sid).visitorName, cachedPath);
        if (message.id == 0)
            message.id = -QDateTime::currentMSecsSinceEpoch();
        list.append(message);

        if (sid == m_currentSessionId)
            m_chat->addMessage(message, fromAgent);
        // The download may finish at once and redraw the session; nothing below holds on to list.
        if (hasSiteFile(object) && !m_store->hasCachedFile(message.fileKey))
            downloadRemoteFile(sid, message.id, message.remoteUrl, message.fileKey);
        saveSessionHistory(sid);
        if (object.value(QLatin1String("sender")).toString() == QLatin1String("visitor"))
            alertIfNewer(sid, message.id);
    }
}

void CsMainWindow::onHistoryLoaded(bool ok, const QJsonArray &messages, const QString &err, int sid)
{
    Q_UNUSED(err)
    // A failed history stays failed: the session is not asked for again until re-binding.
    if (!ok)
        return;

    const auto cachedPath = [this](const QString &key) { return m_store->cachedFilePath(key); };
    for (const QJsonValue &value : messages) {
        const QJsonObject object = value.toObject();
        const int id = object.value(QLatin1String("id")).toInt();
        const QString sender = object.value(QLatin1String("sender")).toString();

        QList<ChatMessage> &list = m_messages[sid];
        if (indexOfMessageId(list, id) >= 0)
            continue;
        const int copy = sender == QLatin1String("agent")
                             ? confirmableCopyIndex(list, object.value(QLatin1String("type")).toString(),
                                                    object.value(QLatin1String("content")).toString())
                             : -1;
        if (copy >= 0) {
            ChatMessage &local = list[copy];
            local.id = id;
            const QJsonObject file = object.value(QLatin1String("file")).toObject();
            if (!file.isEmpty()) {
                local.fileName = file.value(QLatin1String("name")).toString();
                local.remoteUrl = file.value(QLatin1String("url")).toString();
                local.fileKey = QString::number(id);
                // The agent's own file stays where it was picked as long as it is there.
                if (local.filePath.isEmpty() || !QFileInfo::exists(local.filePath))
                    local.filePath = m_store->cachedFilePath(local.fileKey);
            }
            saveSessionHistory(sid);
            continue;
        }

        const ChatMessage message = messageFromSite(object, sid, m_sessions.value(sid).visitorName, cachedPath);
        list.append(message);
        if (hasSiteFile(object) && !m_store->hasCachedFile(message.fileKey))
            downloadRemoteFile(sid, message.id, message.remoteUrl, message.fileKey);
        if (sender == QLatin1String("visitor"))
            alertIfNewer(sid, message.id);
    }

    // Creates the list when the history was empty, so that an empty file is written.
    sortMessagesById(m_messages[sid]);
    saveSessionHistory(sid);
    if (sid == m_currentSessionId)
        showSessionMessages(sid);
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
    m_chat->clearMessages();
    const QList<ChatMessage> messages = m_messages.value(sessionId);
    for (const ChatMessage &message : messages)
        m_chat->addMessage(message, message.senderName == QStringLiteral("我"));
}

void CsMainWindow::onSelectSession(QListWidgetItem *item)
{
    if (!item)
        return;
    m_currentSessionId = item->data(Qt::UserRole).toInt();
    const auto it = m_sessions.constFind(m_currentSessionId);
    if (it == m_sessions.constEnd())
        return;
    m_shownSessionId = m_currentSessionId;
    m_chat->setSession(*it);
    showSessionMessages(m_currentSessionId);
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
        if (path.isEmpty())
            return;
        const auto it = m_messages.find(sid);
        if (it != m_messages.end()) {
            for (ChatMessage &message : *it) {
                if (message.id == msgId) {
                    message.filePath = path;
                    break;
                }
            }
        }
        saveSessionHistory(sid);
        // Redrawn so that the new bubble finds its picture or file on disk.
        if (sid == m_currentSessionId)
            showSessionMessages(sid);
    });
}

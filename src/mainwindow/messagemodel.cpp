/*
 * Reconciles messages reported by the site with the per-session lists, which also hold local
 * copies not yet confirmed. Confirmed messages have ids above zero; an id of zero or less marks a
 * copy still waiting. A local copy gets its site id either from a merge that recognises its echo
 * by type and content, or from a direct confirmation by local id. Whichever comes second finds the
 * work done and must not leave a duplicate. The merge edits the lists itself and returns the
 * remaining work, such as downloads, alerts and sorting, to the caller.
 */
#include "mainwindow/messagemodel.h"

#include <QFileInfo>

#include <algorithm>

namespace {
// Type and content are joined so that one set lookup compares both; a text "hi" becomes "text|hi".
QString copyKey(const ChatMessage &message)
{
    return message.type + QLatin1Char('|') + message.content;
}
} // namespace

bool hasSiteFile(const QJsonObject &siteMessage)
{
    return !siteMessage.value(QLatin1String("file")).toObject().isEmpty();
}

ChatMessage messageFromSite(const QJsonObject &siteMessage, int sessionId, const QString &visitorName,
                            const std::function<QString(const QString &key)> &cachedPath)
{
    ChatMessage message;
    // toInt() gives 0 for a missing id and also for one sent as a string.
    const int id = siteMessage.value(QLatin1String("id")).toInt();
    message.id = id;
    message.sessionId = sessionId;
    // Any sender other than "visitor", even a missing one, gets the agent's own label.
    message.senderName = siteMessage.value(QLatin1String("sender")).toString() == QLatin1String("visitor")
                             ? visitorName
                             : QStringLiteral("我");
    message.type = siteMessage.value(QLatin1String("type")).toString();
    message.content = siteMessage.value(QLatin1String("content")).toString();
    message.createdAt = siteMessage.value(QLatin1String("created_at")).toInt();
    // The cache key is the site id in decimal, so message 42 has key "42". Without a cachedPath
    // function the path stays empty.
    const QJsonObject file = siteMessage.value(QLatin1String("file")).toObject();
    if (!file.isEmpty()) {
        message.fileName = file.value(QLatin1String("name")).toString();
        message.remoteUrl = file.value(QLatin1String("url")).toString();
        message.fileKey = QString::number(id);
        message.filePath = cachedPath ? cachedPath(message.fileKey) : QString();
    }
    return message;
}

int indexOfMessageId(const QList<ChatMessage> &messages, qint64 id)
{
    for (int i = 0; i < messages.size(); ++i) {
        if (messages.at(i).id == id)
            return i;
    }
    return -1;
}

int lastIndexOfMessageId(const QList<ChatMessage> &messages, qint64 id)
{
    for (int i = messages.size() - 1; i >= 0; --i) {
        if (messages.at(i).id == id)
            return i;
    }
    return -1;
}

int confirmableCopyIndex(const QList<ChatMessage> &messages, const QString &type, const QString &content)
{
    for (int i = messages.size() - 1; i >= 0; --i) {
        const ChatMessage &message = messages.at(i);
        // With ids 5, -200 and -100 all holding "ok", the result is index 2; the confirmed 5 can
        // never be taken twice.
        if (message.id <= 0 && message.type == type && message.content == content)
            return i;
    }
    return -1;
}

QList<ChatMessage> withoutConfirmedCopies(const QList<ChatMessage> &messages)
{
    // All confirmed keys are collected first, so a copy is dropped even when its confirmed twin
    // stands later in the list.
    QSet<QString> confirmed;
    for (const ChatMessage &message : messages) {
        if (message.id > 0)
            confirmed.insert(copyKey(message));
    }
    QList<ChatMessage> kept;
    kept.reserve(messages.size());
    for (const ChatMessage &message : messages) {
        if (message.id > 0 || !confirmed.contains(copyKey(message)))
            kept.append(message);
    }
    return kept;
}

void sortMessagesById(QList<ChatMessage> &messages)
{
    std::sort(messages.begin(), messages.end(), [](const ChatMessage &a, const ChatMessage &b) { return a.id < b.id; });
}

namespace {
// Equal neighbours and an empty list count as ordered; 10, 12, -170 does not.
bool inIdOrder(const QList<ChatMessage> &messages)
{
    return std::is_sorted(messages.cbegin(), messages.cend(),
                          [](const ChatMessage &a, const ChatMessage &b) { return a.id < b.id; });
}

void takeSiteFile(ChatMessage &local, const QJsonObject &file, qint64 id, const SiteMergeContext &context)
{
    local.fileName = file.value(QLatin1String("name")).toString();
    local.remoteUrl = file.value(QLatin1String("url")).toString();
    // The key must be set before the path, which is looked up by it.
    local.fileKey = QString::number(id);
    // The agent's own file stays where it was picked as long as it is there.
    if (local.filePath.isEmpty() || !QFileInfo::exists(local.filePath))
        local.filePath = context.cachedPath ? context.cachedPath(local.fileKey) : QString();
}
} // namespace

SiteMerge mergeSiteMessages(QMap<int, QList<ChatMessage>> &messages, const QJsonArray &objects,
                            const SiteMergeContext &context)
{
    SiteMerge merge;
    const bool history = context.mode == MergeMode::History;
    const auto touch = [&merge](int sid) {
        if (!merge.changedSessions.contains(sid))
            merge.changedSessions.append(sid);
    };

    for (const QJsonValue &value : objects) {
        const QJsonObject object = value.toObject();
        const int sid = history ? context.historySessionId : object.value(QLatin1String("session_id")).toInt();
        const int id = object.value(QLatin1String("id")).toInt();
        const QString sender = object.value(QLatin1String("sender")).toString();
        const bool fromAgent = sender == QLatin1String("agent");

        QList<ChatMessage> &list = messages[sid];
        // Skipping known ids lets polls and histories overlap without doubling messages.
        if (indexOfMessageId(list, id) >= 0)
            continue;
        if (fromAgent) {
            const int copy = confirmableCopyIndex(list, object.value(QLatin1String("type")).toString(),
                                                  object.value(QLatin1String("content")).toString());
            if (copy >= 0) {
                ChatMessage &local = list[copy];
                // Recorded before the id is overwritten, since the caller needs the old id to find
                // the row. An echo ends here: it is neither added, downloaded nor alerted.
                merge.confirmed.append({sid, local.id, id});
                local.id = id;
                // A history may confirm a copy from before a restart, with no send left to take in the file.
                const QJsonObject file = object.value(QLatin1String("file")).toObject();
                if (history && !file.isEmpty())
                    takeSiteFile(local, file, id, context);
                touch(sid);
                continue;
            }
        }

        const QString name = context.visitorName ? context.visitorName(sid) : QString();
        ChatMessage message = messageFromSite(object, sid, name, context.cachedPath);
        // A negative id marks the message as lacking a site id. It is set before the message is
        // copied into the list and the result, so both carry the same one.
        if (message.id == 0 && !history)
            message.id = -context.nowMs;
        list.append(message);
        touch(sid);
        merge.added.append({message, fromAgent});
        // Without an isCached function every file counts as not cached.
        if (hasSiteFile(object) && !(context.isCached && context.isCached(message.fileKey)))
            merge.downloads.append({sid, message.id, message.remoteUrl, message.fileKey});
        if (sender == QLatin1String("visitor"))
            merge.alerts.append({sid, message.id});
    }

    // Order is checked only after all objects are in. The history's session is included even if
    // unchanged, as its list may have been out of order before.
    QList<int> looked = merge.changedSessions;
    if (history && !looked.contains(context.historySessionId))
        looked.append(context.historySessionId);
    for (int sid : qAsConst(looked)) {
        // value() reads without creating an empty list for a session that has none.
        if (!inIdOrder(messages.value(sid)))
            merge.needsSort.insert(sid);
    }
    return merge;
}

bool setCachedFilePath(QList<ChatMessage> &messages, qint64 id, const QString &path)
{
    const int index = indexOfMessageId(messages, id);
    if (index < 0)
        return false;
    messages[index].filePath = path;
    return true;
}

LocalConfirm confirmLocalCopy(QList<ChatMessage> &messages, qint64 localId, qint64 siteId)
{
    // NotFound is also the answer when a merge has already given this copy its site id.
    const int index = lastIndexOfMessageId(messages, localId);
    if (index < 0)
        return LocalConfirm::NotFound;
    // Checked before the id is written, or two rows would share it. Confirming -5 as 9 in 7, -5, 9
    // removes the middle row and leaves 7, 9.
    if (indexOfMessageId(messages, siteId) >= 0) {
        messages.removeAt(index);
        return LocalConfirm::DroppedDuplicate;
    }
    messages[index].id = siteId;
    return LocalConfirm::Confirmed;
}

QString notificationPreview(const ChatMessage &message)
{
    if (message.type == QLatin1String("image"))
        return QStringLiteral("[图片]");
    if (message.type == QLatin1String("file"))
        return QStringLiteral("[文件] ") + message.fileName;
    // The first trim drops leading blank lines, so the first line has text unless the whole
    // content is blank. The second removes spaces or a carriage return before the break.
    QString line = message.content.trimmed().section(QLatin1Char('\n'), 0, 0).trimmed();
    // 81 characters become 79 plus the ellipsis, 80 in all.
    if (line.size() > 80)
        line = line.left(79) + QStringLiteral("…");
    return line;
}

#include "workspace/messagemodel.h"

#include "chat/chatformat.h"
#include "store/csstore.h"
#include "store/sessionentry.h"

#include <QFileInfo>
#include <QHash>

#include <algorithm>
#include <thread>
#include <vector>

namespace {
QString copyKey(const ChatMessage &message)
{
    return message.type + QLatin1Char('|') + message.content;
}
} // namespace

ChatMessage messageFromSite(const SiteMessage &siteMessage, int sessionId, const QString &visitorName,
                            const std::function<QString(const QString &key)> &cachedPath)
{
    ChatMessage message;
    message.id = siteMessage.id;
    message.sessionId = sessionId;
    // The site's sender is the side; the name is for the screen and for older versions, which
    // told the agent's messages by "我".
    message.fromAgent = siteMessage.fromAgent();
    message.senderName = message.fromAgent ? QStringLiteral("我") : visitorName;
    message.type = siteMessage.type;
    message.content = siteMessage.content;
    message.createdAt = siteMessage.createdAt;
    if (siteMessage.hasFile) {
        message.fileName = siteMessage.fileName;
        message.remoteUrl = siteMessage.fileUrl;
        message.fileKey = QString::number(siteMessage.id);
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
        if (message.id <= 0 && message.type == type && message.content == content)
            return i;
    }
    return -1;
}

QList<ChatMessage> withoutConfirmedCopies(const QList<ChatMessage> &messages)
{
    // Almost every list has no copy waiting; it needs no set of keys.
    if (std::none_of(messages.cbegin(), messages.cend(), [](const ChatMessage &m) { return m.id <= 0; }))
        return messages;
    QSet<QString> confirmed;
    for (const ChatMessage &message : messages) {
        if (message.id > 0)
            confirmed.insert(copyKey(message));
    }
    QList<ChatMessage> kept;
    kept.reserve(messages.size());
    for (const ChatMessage &message : messages) {
        // A failed copy waits for the agent: the same words confirmed earlier are no proof of it.
        if (message.id > 0 || message.sendFailed || !confirmed.contains(copyKey(message)))
            kept.append(message);
    }
    return kept;
}

namespace {
bool restoredOrder(const ChatMessage &a, const ChatMessage &b)
{
    // Copies are numbered -1, -2, ... as they are written: among them the order written is descending.
    if (isTemporaryId(a.id) && isTemporaryId(b.id))
        return a.id > b.id;
    return a.id < b.id;
}
} // namespace

void sortMessagesById(QList<ChatMessage> &messages)
{
    std::sort(messages.begin(), messages.end(), restoredOrder);
}

QList<ChatMessage> restoredHistory(const QJsonArray &history, bool *changed, bool *reordered)
{
    QList<ChatMessage> messages;
    messages.reserve(history.size());
    for (const QJsonValue &value : history)
        messages.append(ChatMessage::fromJson(value.toObject()));
    // A list in order stays exactly as its file has it, equal ids too.
    const bool sorted = std::is_sorted(messages.cbegin(), messages.cend(), restoredOrder);
    if (!sorted)
        sortMessagesById(messages);
    if (reordered)
        *reordered = !sorted;
    // A copy the site has confirmed on its own goes first; what is left never got its answer.
    QList<ChatMessage> kept = withoutConfirmedCopies(messages);
    const bool dropped = kept.size() != messages.size();
    // Let go of the list read first: marking would copy every message of a list still shared.
    messages.clear();
    const bool marked = markInterruptedSends(kept) > 0;
    if (changed)
        *changed = dropped || marked;
    return kept;
}

QList<RestoredHistory> restoreHistoryFiles(const QList<QPair<int, QString>> &files, int workers,
                                           const std::atomic_bool &stop, bool summariesOnly)
{
    workers = qBound(1, workers, qMax(1, files.size()));
    std::vector<QList<RestoredHistory>> parts(static_cast<size_t>(workers));
    const auto work = [&files, &parts, &stop, workers, summariesOnly](int worker) {
        for (int i = worker; i < files.size() && !stop; i += workers) {
            RestoredHistory history;
            history.sessionId = files.at(i).first;
            history.messages =
                restoredHistory(CsStore::readHistoryFile(files.at(i).second), &history.changed, &history.reordered);
            history.activity = sessionActivity(history.messages);
            history.nextTempId = nextTemporaryId({{history.sessionId, history.messages}});
            // Let go here, on the reading thread, so that the whole store is never in memory at once.
            if (summariesOnly && !history.changed && !history.reordered && !holdsPendingCopy(history.messages)) {
                history.messages.clear();
                history.summaryOnly = true;
            }
            parts[size_t(worker)].append(history);
        }
    };
    std::vector<std::thread> helpers;
    for (int worker = 1; worker < workers; ++worker)
        helpers.emplace_back(work, worker);
    work(0);
    for (std::thread &helper : helpers)
        helper.join();
    QList<RestoredHistory> restored;
    restored.reserve(files.size());
    for (const QList<RestoredHistory> &part : parts)
        restored += part;
    return restored;
}

int resolveCachedFiles(QList<ChatMessage> &messages, const std::function<QString(const QString &key)> &cachedPath,
                       const std::function<bool(const QString &key)> &isCached)
{
    int changed = 0;
    // Read through a const list: a list shared with a copy is duplicated only when a path changes.
    const QList<ChatMessage> &read = messages;
    for (int i = 0; i < read.size(); ++i) {
        const ChatMessage &message = read.at(i);
        if (message.fileKey.isEmpty())
            continue;
        const QString path = cachedPath(message.fileKey);
        if (message.filePath == path || !isCached(message.fileKey))
            continue;
        messages[i].filePath = path;
        ++changed;
    }
    return changed;
}

namespace {
bool inIdOrder(const QList<ChatMessage> &messages)
{
    return std::is_sorted(messages.cbegin(), messages.cend(),
                          [](const ChatMessage &a, const ChatMessage &b) { return a.id < b.id; });
}

void takeSiteFile(ChatMessage &local, const SiteMessage &site, const SiteMergeContext &context)
{
    local.fileName = site.fileName;
    local.remoteUrl = site.fileUrl;
    local.fileKey = QString::number(site.id);
    // The agent's own file stays where it was picked as long as it is there.
    if (local.filePath.isEmpty() || !QFileInfo::exists(local.filePath))
        local.filePath = context.cachedPath ? context.cachedPath(local.fileKey) : QString();
}
} // namespace

namespace {
// What tells apart poll messages that came without an id.
QString idlessKey(bool fromAgent, const QString &type, const QString &content, qint64 createdAt)
{
    return QString::number(createdAt) + (fromAgent ? QLatin1Char('a') : QLatin1Char('v')) + type + QLatin1Char('|') +
           content;
}

// The ids a session's list already holds, made once per merge: a reply that repeats hundreds of
// known messages costs one pass over the list, not one per message.
struct KnownIds
{
    explicit KnownIds(const QList<ChatMessage> &list)
    {
        ids.reserve(list.size());
        for (const ChatMessage &message : list) {
            ids.insert(message.id);
            if (message.id <= 0)
                ++unconfirmed;
            if (message.id < 0 && !isTemporaryId(message.id))
                idless.insert(idlessKey(message.fromAgent, message.type, message.content, message.createdAt));
        }
    }
    QSet<qint64> ids;
    int unconfirmed = 0;
    // The poll messages held under the time, which have no id to be known by.
    QSet<QString> idless;
};
} // namespace

bool mergeChangedNothing(const SiteMerge &merge)
{
    return merge.added.isEmpty() && merge.confirmed.isEmpty() && merge.downloads.isEmpty() && merge.alerts.isEmpty() &&
           merge.changedSessions.isEmpty() && merge.needsSort.isEmpty() && merge.refused == 0;
}

SiteMerge mergeSiteMessages(QMap<int, QList<ChatMessage>> &messages, const QList<SiteMessage> &siteMessages,
                            const SiteMergeContext &context)
{
    SiteMerge merge;
    const bool history = context.mode == MergeMode::History;
    QSet<int> touched;
    const auto touch = [&merge, &touched](int sid) {
        if (!touched.contains(sid)) {
            touched.insert(sid);
            merge.changedSessions.append(sid);
        }
    };
    QHash<int, KnownIds> known;

    for (const SiteMessage &site : siteMessages) {
        const int sid = history ? context.historySessionId : site.sessionId;
        const qint64 id = site.id;
        if (!usableSessionId(sid)) {
            ++merge.refused;
            continue;
        }

        QList<ChatMessage> &list = messages[sid];
        auto knownIt = known.find(sid);
        if (knownIt == known.end())
            knownIt = known.insert(sid, KnownIds(list));
        KnownIds &ids = *knownIt;
        if (ids.ids.contains(id))
            continue;
        if (id == 0 && !history) {
            // While the cursor does not move the site sends it again with every poll: one row.
            const QString key = idlessKey(site.fromAgent(), site.type, site.content, site.createdAt);
            if (ids.idless.contains(key))
                continue;
            ids.idless.insert(key);
        }
        if (site.sender == SiteSender::Agent && ids.unconfirmed > 0) {
            const int copy = confirmableCopyIndex(list, site.type, site.content);
            if (copy >= 0) {
                ChatMessage &local = list[copy];
                const bool wasFailed = local.sendFailed;
                merge.confirmed.append({sid, local.id, id, wasFailed});
                local.id = id;
                local.sendFailed = false;
                local.queued = false;
                ids.ids.insert(id);
                --ids.unconfirmed;
                // A history may confirm a copy from before a restart, and a failed send is over: no
                // send is left to take in the file.
                if ((history || wasFailed) && site.hasFile)
                    takeSiteFile(local, site, context);
                touch(sid);
                continue;
            }
        }

        const QString name = context.visitorName ? context.visitorName(sid) : QString();
        ChatMessage message = messageFromSite(site, sid, name, context.cachedPath);
        if (message.id == 0 && !history)
            message.id = -context.nowMs;
        list.append(message);
        ids.ids.insert(message.id);
        if (message.id <= 0)
            ++ids.unconfirmed;
        touch(sid);
        merge.added.append({message});
        if (site.hasFile && !(context.isCached && context.isCached(message.fileKey)))
            merge.downloads.append({sid, message.id, message.remoteUrl, message.fileKey});
        if (site.sender == SiteSender::Visitor)
            merge.alerts.append({sid, message.id});
    }

    QList<int> looked = merge.changedSessions;
    if (history && !looked.contains(context.historySessionId))
        looked.append(context.historySessionId);
    for (int sid : qAsConst(looked)) {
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
    const int index = lastIndexOfMessageId(messages, localId);
    if (index < 0)
        return LocalConfirm::NotFound;
    if (indexOfMessageId(messages, siteId) >= 0) {
        messages.removeAt(index);
        return LocalConfirm::DroppedDuplicate;
    }
    messages[index].id = siteId;
    messages[index].sendFailed = false;
    messages[index].queued = false;
    return LocalConfirm::Confirmed;
}

bool setSendFailed(QList<ChatMessage> &messages, qint64 id, bool failed)
{
    const int index = lastIndexOfMessageId(messages, id);
    if (index < 0 || id > 0)
        return false;
    messages[index].sendFailed = failed;
    return true;
}

bool isTemporaryId(qint64 id)
{
    // Below this lie the times in ms since 2001.
    constexpr qint64 kTimeHeld = -1000000000000;
    return id < 0 && id > kTimeHeld;
}

int markInterruptedSends(QList<ChatMessage> &messages)
{
    int marked = 0;
    for (ChatMessage &message : messages) {
        if (isTemporaryId(message.id) && !message.sendFailed && message.fromAgent) {
            message.sendFailed = true;
            ++marked;
        }
    }
    return marked;
}

bool holdsPendingCopy(const QList<ChatMessage> &messages)
{
    return std::any_of(messages.cbegin(), messages.cend(), [](const ChatMessage &message) {
        return isTemporaryId(message.id) && (message.queued || !message.sendFailed);
    });
}

qint64 nextTemporaryId(const QMap<int, QList<ChatMessage>> &messages)
{
    qint64 lowest = 0;
    for (const QList<ChatMessage> &list : messages) {
        for (const ChatMessage &message : list) {
            if (isTemporaryId(message.id))
                lowest = qMin(lowest, message.id);
        }
    }
    return lowest - 1;
}

QString notificationPreview(const ChatMessage &message)
{
    if (message.type == QLatin1String("image"))
        return QStringLiteral("[图片]");
    if (message.type == QLatin1String("file"))
        return QStringLiteral("[文件] ") + withoutBidiControls(message.fileName);
    QString line = message.content.trimmed().section(QLatin1Char('\n'), 0, 0).trimmed();
    if (line.size() > 80)
        line = line.left(79) + QStringLiteral("…");
    return line;
}

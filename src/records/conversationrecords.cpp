/*
 * Builds ConversationRecords from a binding folder: the messages from a session's history file,
 * the visitor's name from sessions.json. readConversationRecords finds the history files, reads
 * the names once and hands both to the single-record reader. recordsWithin then cuts the result to
 * a period.
 */
#include "records/conversationrecords.h"

#include "store/csstore.h"
#include "store/sessionentry.h"
#include "system/sharedfile.h"
#include "workspace/messagemodel.h"

#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMap>

#include <algorithm>

// Bytes that are no JSON array give no names. Of two entries with the same id the later one wins.
QHash<int, QString> conversationNames(const QString &root)
{
    QHash<int, QString> names;
    const QJsonArray sessions =
        QJsonDocument::fromJson(SharedFile::read(root + QStringLiteral("/sessions.json"))).array();
    for (const QJsonValue &value : sessions) {
        const SessionEntry entry = sessionFromIndex(value.toObject());
        if (usableSessionId(entry.id) && !entry.visitorName.isEmpty())
            names.insert(entry.id, entry.visitorName);
    }
    return names;
}

ConversationRecord readConversationRecord(const QString &root, int sessionId, const QHash<int, QString> &names)
{
    ConversationRecord record;
    record.sessionId = sessionId;
    record.messages = restoredHistory(
        CsStore::readHistoryFile(root + QLatin1Char('/') + CsStore::historyFileName(sessionId)), nullptr);
    // The two functions answer for a cache key where its file would lie under this root and
    // whether it is there.
    resolveCachedFiles(
        record.messages, [&root](const QString &key) { return CsStore::cachedFilePathIn(root, key); },
        [&root](const QString &key) { return QFileInfo::exists(CsStore::cachedFilePathIn(root, key)); });
    record.visitorName = names.value(sessionId);
    // Without a name in the index, the first visitor message that carries one supplies it; failing
    // that, it stays empty and conversationTitle steps in.
    if (record.visitorName.isEmpty()) {
        const auto visitor = std::find_if(record.messages.cbegin(), record.messages.cend(),
                                          [](const ChatMessage &m) { return !m.fromAgent && !m.senderName.isEmpty(); });
        if (visitor != record.messages.cend())
            record.visitorName = visitor->senderName;
    }
    return record;
}

ConversationRecord readConversationRecord(const QString &root, int sessionId)
{
    return readConversationRecord(root, sessionId, conversationNames(root));
}

QList<ConversationRecord> readConversationRecords(const QString &root, const std::atomic_bool &stop,
                                                  const std::function<void(int done, int total)> &progress)
{
    QList<int> ids;
    // The pattern is only a rough sieve; sessionIdFromHistoryFileName decides which files count.
    const QStringList files = QDir(root).entryList({QStringLiteral("history_*.json")}, QDir::Files);
    for (const QString &file : files) {
        int sid = 0;
        if (sessionIdFromHistoryFileName(file, &sid))
            ids.append(sid);
    }
    // Sorted as numbers: by file name, 10 would come before 9.
    std::sort(ids.begin(), ids.end());
    const QHash<int, QString> names = conversationNames(root);
    QList<ConversationRecord> records;
    records.reserve(ids.size());
    for (int i = 0; i < ids.size() && !stop.load(); ++i) {
        records.append(readConversationRecord(root, ids.at(i), names));
        if (progress)
            progress(i + 1, int(ids.size()));
    }
    return records;
}

// Works on copies, so the input keeps its messages. With 100 and 200 as bounds, a message at 100
// stays and one at 200 goes, so adjoining periods share none.
QList<ConversationRecord> recordsWithin(const QList<ConversationRecord> &records, qint64 fromSecs, qint64 toSecs)
{
    QList<ConversationRecord> within;
    for (const ConversationRecord &record : records) {
        ConversationRecord kept = record;
        kept.messages.clear();
        for (const ChatMessage &message : record.messages) {
            if (message.createdAt >= fromSecs && message.createdAt < toSecs)
                kept.messages.append(message);
        }
        if (!kept.messages.isEmpty())
            within.append(kept);
    }
    return within;
}

// Session 12 without a name becomes 会话 12.
QString conversationTitle(const ConversationRecord &record)
{
    return record.visitorName.isEmpty() ? QStringLiteral("会话 %1").arg(record.sessionId) : record.visitorName;
}

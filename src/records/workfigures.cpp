/*
 * Computes an agent's own figures, such as messages sent, response times and canned texts used,
 * from conversation records. WorkRecordCache::read supplies the records, rereading only history
 * files that changed, and todayRange and thisWeekRange give the usual periods. Periods include
 * their start and exclude their end. The cache strips messages to what workFigures reads, so a
 * figure that needs another field needs it kept in slimmed() too.
 */
#include "records/workfigures.h"

#include "store/csstore.h"
#include "store/sessionentry.h"

#include <QDir>
#include <QFileInfo>
#include <QMutexLocker>
#include <QSet>

#include <algorithm>
#include <cmath>

namespace {

ChatMessage slimmed(const ChatMessage &message, bool keepText)
{
    ChatMessage slim;
    slim.id = message.id;
    slim.createdAt = message.createdAt;
    slim.fromAgent = message.fromAgent;
    slim.sendFailed = message.sendFailed;
    slim.type = message.type;
    if (keepText)
        slim.content = message.content;
    return slim;
}

} // namespace

// The nearest-rank percentile, or -1 for no values. Of 4 values, 0.5 gives rank 2, and 0.9 gives
// 3.6, rounded up to rank 4. It leaves the caller's list sorted, which workFigures relies on.
qint64 percentileOf(QList<qint64> &values, double p)
{
    if (values.isEmpty())
        return -1;
    std::sort(values.begin(), values.end());
    const int rank = std::max(1, int(std::ceil(p * double(values.size()))));
    return values.at(std::min(rank, int(values.size())) - 1);
}

WorkFigures workFigures(const QList<ConversationRecord> &records, qint64 fromSecs, qint64 toSecs,
                        const QStringList &cannedTexts)
{
    const auto within = [&](qint64 secs) { return secs >= fromSecs && secs < toSecs; };
    QSet<QString> canned;
    for (const QString &text : cannedTexts) {
        if (!text.trimmed().isEmpty())
            canned.insert(text.trimmed());
    }
    WorkFigures figures;
    QList<qint64> firsts;
    QList<qint64> waits;
    QHash<QString, int> cannedUse;
    for (const ConversationRecord &record : records) {
        QList<ChatMessage> messages = record.messages;
        // Waits are measured in order of time; stable, so messages of the same second keep their
        // stored order.
        std::stable_sort(messages.begin(), messages.end(),
                         [](const ChatMessage &a, const ChatMessage &b) { return a.createdAt < b.createdAt; });
        // Start of the open wait, or -1 when no visitor message awaits an answer. Messages at 100
        // and 130 answered at 160 make one wait of 60, counted from the first.
        qint64 waitingSince = -1;
        bool firstWait = true;
        bool repliedInPeriod = false;
        for (const ChatMessage &message : messages) {
            if (!message.fromAgent) {
                if (within(message.createdAt)) {
                    const int hour = QDateTime::fromSecsSinceEpoch(message.createdAt).time().hour();
                    ++figures.visitorMessagesByHour[size_t(hour)];
                }
                if (waitingSince < 0)
                    waitingSince = message.createdAt;
                continue;
            }
            // A message that failed to send neither counts as sent nor ends a wait.
            if (message.sendFailed)
                continue;
            if (within(message.createdAt)) {
                ++figures.messagesSent;
                repliedInPeriod = true;
                if (message.type == QLatin1String("text") && canned.contains(message.content.trimmed()))
                    ++cannedUse[message.content.trimmed()];
            }
            if (waitingSince >= 0) {
                const qint64 wait = std::max<qint64>(0, message.createdAt - waitingSince);
                // A wait belongs to the period it began in, even if the answer came after its end.
                // Waits outside still clear firstWait, so a conversation first answered earlier
                // adds no first response here.
                if (within(waitingSince)) {
                    waits.append(wait);
                    if (firstWait)
                        firsts.append(wait);
                }
                firstWait = false;
                waitingSince = -1;
            }
        }
        if (repliedInPeriod)
            ++figures.conversations;
    }
    figures.firstResponses = int(firsts.size());
    figures.responses = int(waits.size());
    figures.firstResponseMedian = percentileOf(firsts, 0.5);
    figures.firstResponseP90 = percentileOf(firsts, 0.9);
    figures.responseMedian = percentileOf(waits, 0.5);
    figures.responseP90 = percentileOf(waits, 0.9);
    // The last value is the longest only because percentileOf has sorted the list above.
    figures.longestWait = waits.isEmpty() ? -1 : waits.last();
    for (auto it = cannedUse.cbegin(); it != cannedUse.cend(); ++it)
        figures.topCanned.append({it.key(), it.value()});
    // Equal counts are ordered by text, since a QHash yields its entries in no fixed order.
    std::sort(figures.topCanned.begin(), figures.topCanned.end(), [](const auto &a, const auto &b) {
        return a.second != b.second ? a.second > b.second : a.first < b.first;
    });
    if (figures.topCanned.size() > 5)
        figures.topCanned.erase(figures.topCanned.begin() + 5, figures.topCanned.end());
    return figures;
}

QPair<qint64, qint64> todayRange(const QDateTime &now)
{
    const QDateTime start(now.date(), QTime(0, 0));
    return {start.toSecsSinceEpoch(), QDateTime(now.date().addDays(1), QTime(0, 0)).toSecsSinceEpoch()};
}

QPair<qint64, qint64> thisWeekRange(const QDateTime &now)
{
    // dayOfWeek() runs from 1 for Monday to 7 for Sunday: a Wednesday goes back 2 days, a Sunday
    // 6.
    const QDate monday = now.date().addDays(1 - now.date().dayOfWeek());
    return {QDateTime(monday, QTime(0, 0)).toSecsSinceEpoch(),
            QDateTime(monday.addDays(7), QTime(0, 0)).toSecsSinceEpoch()};
}

QList<ConversationRecord> WorkRecordCache::read(const QString &root, const std::atomic_bool &stop)
{
    // Held for the whole read, so a second caller waits and then finds the entries filled.
    QMutexLocker lock(&m_mutex);
    if (root != m_root) {
        m_entries.clear();
        m_root = root;
    }
    m_lastFilesRead = 0;
    QSet<int> present;
    QHash<int, QString> names;
    bool namesRead = false;
    const QFileInfoList files = QDir(root).entryInfoList({QStringLiteral("history_*.json")}, QDir::Files, QDir::Name);
    for (const QFileInfo &file : files) {
        if (stop.load())
            break;
        int sid = 0;
        if (!sessionIdFromHistoryFileName(file.fileName(), &sid))
            continue;
        present.insert(sid);
        Entry &entry = m_entries[sid];
        if (entry.size == file.size() && entry.modified == file.lastModified())
            continue;
        // Noted before the history is read, so a later write that changes size or time is picked
        // up by the next call.
        entry.size = file.size();
        entry.modified = file.lastModified();
        // sessions.json is read at most once per call, and not at all when no history changed.
        if (!namesRead)
            names = conversationNames(root);
        namesRead = true;
        entry.record = readConversationRecord(root, sid, names);
        // Only what the figures read stays: a whole history of every conversation would not.
        for (ChatMessage &message : entry.record.messages) {
            // Text is compared only with the canned texts, and only for the agent's text messages.
            const bool keepText = message.fromAgent && message.type == QLatin1String("text");
            message = slimmed(message, keepText);
        }
        ++m_lastFilesRead;
    }
    QList<ConversationRecord> records;
    for (auto it = m_entries.begin(); it != m_entries.end();) {
        // After a stop `present` is incomplete, and a session missing from it may still have its
        // file; nothing is dropped then.
        if (!present.contains(it.key()) && !stop.load()) {
            it = m_entries.erase(it);
            continue;
        }
        records.append(it.value().record);
        ++it;
    }
    return records;
}

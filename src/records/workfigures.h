#pragma once

#include "records/conversationrecords.h"

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QMutex>
#include <QPair>
#include <QStringList>

#include <array>
#include <atomic>

// The agent's own figures for a period, from the conversations on this machine only. A wait runs
// from a visitor's message that nobody had answered to the agent's next message that went out; a
// wait still open is in none of the figures. Times in seconds; -1 where there is nothing to tell.
struct WorkFigures
{
    // Conversations with a reply of the agent in the period, and those replies.
    int conversations = 0;
    int messagesSent = 0;
    // From a conversation's first visitor message to the first reply, for conversations whose
    // first visitor message is in the period.
    int firstResponses = 0;
    qint64 firstResponseMedian = -1;
    qint64 firstResponseP90 = -1;
    // Every wait that began in the period and was answered.
    int responses = 0;
    qint64 responseMedian = -1;
    qint64 responseP90 = -1;
    qint64 longestWait = -1;
    // Visitor messages by the local hour of the day they came in.
    std::array<int, 24> visitorMessagesByHour{};
    // Replies whose text is a canned reply's, most used first (at most five).
    QList<QPair<QString, int>> topCanned;
};

WorkFigures workFigures(const QList<ConversationRecord> &records, qint64 fromSecs, qint64 toSecs,
                        const QStringList &cannedTexts);

// The nearest-rank percentile (0 < p <= 1) of values; -1 for none. Sorts `values`.
qint64 percentileOf(QList<qint64> &values, double p);

// "今天" / "本周" (Monday on) as [from, to) in seconds, for the local day of `now`.
QPair<qint64, qint64> todayRange(const QDateTime &now);
QPair<qint64, qint64> thisWeekRange(const QDateTime &now);

// The conversations of a binding folder, read again only where a history file changed since the
// last read. Any thread; one read at a time.
class WorkRecordCache
{
public:
    QList<ConversationRecord> read(const QString &root, const std::atomic_bool &stop);
    // Files read (not taken from the cache) by the last read.
    int lastFilesRead() const { return m_lastFilesRead; }

private:
    struct Entry
    {
        qint64 size = -1;
        QDateTime modified;
        ConversationRecord record;
    };
    QMutex m_mutex;
    QString m_root;
    QHash<int, Entry> m_entries;
    int m_lastFilesRead = 0;
};

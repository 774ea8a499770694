#pragma once

#include "store/chatmessage.h"

#include <QHash>
#include <QList>
#include <QSet>
#include <QString>
#include <QVector>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

// Size and modification time of a history file; a size of -1 when there is no file.
struct HistoryStamp
{
    qint64 size = -1;
    qint64 modifiedMs = 0;

    bool operator==(const HistoryStamp &other) const { return size == other.size && modifiedMs == other.modifiedMs; }
    bool operator!=(const HistoryStamp &other) const { return !(*this == other); }
};

HistoryStamp historyStamp(const QString &path);

struct HistoryFile
{
    int sessionId = 0;
    QString path;
    HistoryStamp stamp;
};

// How a data folder's history files stand against the stamps an index holds for them.
struct HistoryScan
{
    // Files whose stamp the index does not hold, in session order, each stamped before it is read:
    // should a file change in between, the next scan finds it again.
    QVector<HistoryFile> stale;
    // Every session that has a history file, stale or not.
    QSet<int> present;
};

HistoryScan scanHistories(const QString &folder, const QHash<int, HistoryStamp> &indexed);

// The messages of a history file as search reads them; *opened false when it cannot be read.
QList<ChatMessage> readHistoryFile(const QString &path, bool *opened);

// Reads and parses history files ahead of the writer, on two threads of its own, so that parsing
// JSON and writing the index overlap. At most kAhead files wait parsed in memory.
class HistoryReader
{
public:
    explicit HistoryReader(const QVector<HistoryFile> &files);
    ~HistoryReader();
    HistoryReader(const HistoryReader &) = delete;
    HistoryReader &operator=(const HistoryReader &) = delete;

    // The messages of file index, waiting for them when needed; *opened false when unreadable.
    // Files are taken in order.
    QList<ChatMessage> take(int index, bool *opened);

private:
    static constexpr int kAhead = 8;

    struct Parsed
    {
        bool done = false;
        bool opened = false;
        QList<ChatMessage> messages;
    };

    void run();

    const QVector<HistoryFile> m_files;
    std::vector<Parsed> m_parsed;
    std::vector<std::thread> m_threads;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    int m_next = 0;
    int m_taken = 0;
    bool m_stopping = false;
};

/*
 * Finds the history files whose size or modification time differs from what an index recorded, and
 * parses them in the background for one consumer. The stale list from a scan is what HistoryReader
 * is built on. Its workers claim indexes in ascending order under m_mutex, parse without the lock
 * and store each result in the slot of the same index. take() empties the slots and so lets the
 * workers move on.
 */
#include "store/historyscan.h"

#include "store/csstore.h"
#include "store/sessionentry.h"
#include "system/sharedfile.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>

HistoryStamp historyStamp(const QString &path)
{
    const QFileInfo info(path);
    if (!info.isFile())
        return {};
    return {info.size(), info.lastModified().toMSecsSinceEpoch()};
}

HistoryScan scanHistories(const QString &folder, const QHash<int, HistoryStamp> &indexed)
{
    HistoryScan scan;
    const QStringList names = QDir(folder).entryList({QStringLiteral("history_*.json")}, QDir::Files, QDir::Unsorted);
    for (const QString &name : names) {
        // Only the name the store writes: "history_007.json" is not session 7's history.
        int id = 0;
        if (!sessionIdFromHistoryFileName(name, &id) || name != CsStore::historyFileName(id))
            continue;
        // A file that vanishes after the listing still counts as present; its stamp then has size
        // -1.
        scan.present.insert(id);
        const QString file = folder + QLatin1Char('/') + name;
        const HistoryStamp stamp = historyStamp(file);
        const auto known = indexed.constFind(id);
        if (known == indexed.constEnd() || *known != stamp)
            scan.stale.append({id, file, stamp});
    }
    // In session order, so that a build appends to the end of the table.
    std::sort(scan.stale.begin(), scan.stale.end(),
              [](const HistoryFile &a, const HistoryFile &b) { return a.sessionId < b.sessionId; });
    return scan;
}

QList<ChatMessage> readHistoryFile(const QString &path, bool *opened)
{
    const QByteArray bytes = SharedFile::read(path, opened);
    if (!*opened)
        return {};
    // Read as the store reads it: anything but an array is an empty history.
    const QJsonArray array = QJsonDocument::fromJson(bytes).array();
    QList<ChatMessage> messages;
    messages.reserve(array.size());
    // An element that is not an object still yields a message, made from an empty object.
    for (const QJsonValue &value : array)
        messages.append(ChatMessage::searchableFromJson(value.toObject()));
    return messages;
}

HistoryReader::HistoryReader(const QVector<HistoryFile> &files)
    : m_files(files)
    , m_parsed(files.size())
{
    // No thread for an empty list, one for a single file.
    const int threads = std::min<int>(2, int(files.size()));
    for (int i = 0; i < threads; ++i)
        m_threads.emplace_back([this] { run(); });
}

HistoryReader::~HistoryReader()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
    }
    m_changed.notify_all();
    for (std::thread &thread : m_threads)
        thread.join();
}

// Take each index once: its slot is reset here, so a second call would wait forever.
QList<ChatMessage> HistoryReader::take(int index, bool *opened)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    m_changed.wait(lock, [&] { return m_parsed[index].done; });
    Parsed parsed = std::move(m_parsed[index]);
    m_parsed[index] = Parsed();
    m_taken = index + 1;
    lock.unlock();
    m_changed.notify_all();
    *opened = parsed.opened;
    return parsed.messages;
}

void HistoryReader::run()
{
    for (;;) {
        int index = 0;
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            // With kAhead 8 and nothing taken, indexes 0 to 7 can be claimed; take(0) sets m_taken
            // to 1 and frees index 8.
            m_changed.wait(lock, [&] { return m_stopping || m_next >= m_files.size() || m_next < m_taken + kAhead; });
            if (m_stopping || m_next >= m_files.size())
                return;
            index = m_next++;
        }
        Parsed parsed;
        parsed.messages = readHistoryFile(m_files.at(index).path, &parsed.opened);
        parsed.done = true;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_parsed[index] = std::move(parsed);
        }
        // Workers and take() wait on the same condition, so waking just one could wake the wrong
        // one.
        m_changed.notify_all();
    }
}

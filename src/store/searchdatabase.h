#pragma once

#include "store/chatmessage.h"
#include "store/historyscan.h"
#include "store/searchconnection.h"
#include "store/searchindexer.h"
#include "store/searchlookup.h"
#include "store/searchquery.h"

#include <QList>
#include <QMetaType>
#include <QString>
#include <QVector>

#include <atomic>

// What opening the index found and did.
struct SearchIndexReport
{
    enum class Start {
        Kept,      // the file was there and sound
        Missing,   // there was no file
        Corrupt,   // the file could not be read as a sound database: thrown away
        OldFormat, // another format or another program's database: thrown away
    };
    Start start = Start::Kept;
    bool inMemory = false; // the folder took no database file; the index lives as long as the program
    bool cancelled = false;
    int filesRead = 0;       // history files read because the index did not hold them as they are
    int sessionsDropped = 0; // indexed sessions whose history file is gone
    qint64 messages = 0;     // rows afterwards
};

Q_DECLARE_METATYPE(SearchIndexReport)

// The search index of one data folder: an SQLite database with FTS5 tables (trigrams, and single
// characters with their pairs) beside the history files. The histories stay the source of truth;
// the index only ever reads them, and anything it cannot trust it throws away and builds again
// from them. One thread uses an
// instance; SearchIndex runs one on a thread of its own.
class SearchDatabase
{
public:
    static constexpr int kFormat = 3;
    static QString fileName();

    explicit SearchDatabase(const QString &folder);
    ~SearchDatabase();
    SearchDatabase(const SearchDatabase &) = delete;
    SearchDatabase &operator=(const SearchDatabase &) = delete;

    QString path() const;

    // Opens the database, or throws it away and starts a new one, and then brings it level with
    // the history files of the folder. When cancel turns true it stops between two files; what
    // was done is kept and the next open goes on from there.
    SearchIndexReport open(const std::atomic<bool> *cancel = nullptr);
    bool isOpen() const { return m_connection.isOpen(); }

    // The session's rows become those of messages, the list its history file was just written
    // with. Only rows that differ are written; returns how many were inserted, changed or deleted.
    int indexSession(int sessionId, const QList<ChatMessage> &messages, const HistoryStamp &stamp);
    // The session leaves the index. While its file keeps this stamp, opening does not bring it
    // back; once the file is written again, it is indexed again.
    int removeSession(int sessionId, const HistoryStamp &stamp);

    // Several changes in one transaction; the rows written per change, in order.
    struct Change
    {
        int sessionId = 0;
        bool remove = false;
        QList<ChatMessage> messages;
        HistoryStamp stamp;
    };
    QVector<int> apply(const QVector<Change> &changes);

    QList<SearchHit> search(const SearchQuery &query, SearchPlan plan = SearchPlan::IndexOrder);
    qint64 messageCount();

private:
    enum Kind { Scratch, InMemory };
    SearchIndexReport::Start openExisting(bool check);
    bool create(const QString &target, Kind kind);
    void rebuild(SearchIndexReport &report, const std::atomic<bool> *cancel);
    bool configure();
    void close();
    void removeFiles();
    bool sync(SearchIndexReport &report, const std::atomic<bool> *cancel);
    void recoverIfCorrupt();

    QString m_folder;
    SearchConnection m_connection;
    SearchIndexer m_indexer{m_connection};
    bool m_inMemory = false;
};

#pragma once

#include "store/chatmessage.h"
#include "store/historyscan.h"

#include <QHash>
#include <QList>
#include <QString>
#include <QVector>

#include <atomic>

class SearchConnection;
struct sqlite3_stmt;

// Decides which rows of the index a history changes and writes only those, with the text index
// beside them. Works on an open connection inside a transaction its caller holds, except
// catchUp(), which holds its own.
class SearchIndexer
{
public:
    explicit SearchIndexer(SearchConnection &connection);
    ~SearchIndexer();
    SearchIndexer(const SearchIndexer &) = delete;
    SearchIndexer &operator=(const SearchIndexer &) = delete;

    // Prepares the statements on the connection just opened; release() before it closes.
    bool prepare();
    void release();

    struct Progress
    {
        bool cancelled = false;
        int filesRead = 0;
        int sessionsDropped = 0;
    };
    // Brings the index level with the history files of folder: files it does not hold as they are
    // now are read again, sessions whose file is gone leave. When cancel turns true it stops
    // between two files and keeps what was done. False when nothing could be committed.
    bool catchUp(const QString &folder, const std::atomic<bool> *cancel, Progress *progress);

    // The session's rows become those of messages; returns how many were inserted, changed or
    // deleted.
    int writeSession(int sessionId, const QList<ChatMessage> &messages, const HistoryStamp &stamp);
    // The session's rows leave. While its file keeps stamp, catchUp() does not bring it back.
    int removeSession(int sessionId, const HistoryStamp &stamp);
    // After a rollback the rows known in memory may be ahead of the database.
    void forgetRows() { m_rows.clear(); }

private:
    // What the index holds of a session, in the order of the list it was last given.
    struct IndexedRow
    {
        qint64 messageId = 0;
        int occurrence = 0;
        qint64 rowId = 0;
        qint64 textRow = 0;
        quint64 digest = 0;
    };
    struct SessionRows
    {
        QVector<IndexedRow> rows;
        qint64 nextRow = 0;
    };

    enum Statement {
        SelectRows,
        InsertRow,
        UpdateRow,
        DeleteRow,
        DeleteSessionRows,
        UpsertSession,
        DeleteSession,
        InsertText,
        DeleteText,
        InsertGrams,
        DeleteGrams,
        SelectText,
        SelectSessionTexts,
        LastTextRow,
        StatementCount
    };

    bool indexedStamps(QHash<int, HistoryStamp> *stamps);
    SessionRows &cachedRows(int sessionId);
    int dropSession(int sessionId);
    void stampSession(int sessionId, const HistoryStamp &stamp, const QString &visitorName);
    // Unindexes and deletes one row; 1 when it went.
    int dropRow(qint64 rowId, qint64 textRow, const QString &indexed);
    // A free text row in the second of createdAt, or -1 when that second is full.
    qint64 takeTextRow(qint64 createdAt);
    void indexText(qint64 textRow, const QString &text);
    void unindexText(qint64 textRow, const QString &text);
    QString indexedText(qint64 rowId);

    SearchConnection &m_connection;
    sqlite3_stmt *m_statements[StatementCount] = {};
    bool m_textDeferred = false;
    QHash<int, SessionRows> m_rows;
};

// How often each message's id occurred before it in the list. Rows are keyed by message id and
// that count, since unconfirmed and history messages may share an id.
QVector<int> occurrencesOf(const QList<ChatMessage> &messages);

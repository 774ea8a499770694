#pragma once

#include <QString>

struct sqlite3;
struct sqlite3_stmt;

// One SQLite connection to a search index, shared by the indexer and the query. Any result that
// says the file is damaged marks the connection corrupt; its owner answers that by building the
// index again, since a damaged index is never trusted.
class SearchConnection
{
public:
    enum class Mode { Existing, Create };

    SearchConnection() = default;
    ~SearchConnection();
    SearchConnection(const SearchConnection &) = delete;
    SearchConnection &operator=(const SearchConnection &) = delete;

    // file is a path or ":memory:". Statements prepared on the connection are finalized before
    // close().
    bool open(const QString &file, Mode mode);
    void close();
    bool isOpen() const { return m_db != nullptr; }
    bool isCorrupt() const { return m_corrupt; }
    sqlite3 *handle() const { return m_db; }

    bool exec(const char *sql);
    // Runs a prepared statement once, then resets it and clears its bindings.
    bool step(sqlite3_stmt *statement);
    // True when rc is a success; a damaged file's code marks the connection corrupt.
    bool note(int rc);
    // The first column of the first row of a one-value query such as a pragma.
    bool readInt(const char *sql, int *value);
    bool quickCheck();
    qint64 messageCount();

private:
    sqlite3 *m_db = nullptr;
    bool m_corrupt = false;
};

// A session's rows are one range of row ids: the session id in the upper 32 bits and a running
// number below, so a session needs no index of its own.
constexpr qint64 firstRowOf(int sessionId)
{
    return qint64(sessionId) * (qint64(1) << 32);
}

constexpr qint64 lastRowOf(int sessionId)
{
    return firstRowOf(sessionId) + 0xffffffffLL;
}

constexpr int sessionOfRow(qint64 rowId)
{
    return int(rowId >> 32);
}

// The text indexes number a row by its time instead: the second in the upper bits, a running
// number below, so that they hand hits back newest second first without sorting them all.
// Seconds outside the range share its ends, which keeps the order of the seconds.
constexpr int kTextRowsPerSecondBits = 23;
constexpr qint64 kLastTextSecond = (qint64(1) << (63 - kTextRowsPerSecondBits)) - 1;

constexpr qint64 textSecondOf(qint64 createdAt)
{
    return createdAt < 0 ? 0 : createdAt > kLastTextSecond ? kLastTextSecond : createdAt;
}

constexpr qint64 firstTextRowAt(qint64 createdAt)
{
    return textSecondOf(createdAt) << kTextRowsPerSecondBits;
}

constexpr qint64 lastTextRowAt(qint64 createdAt)
{
    return firstTextRowAt(createdAt) + ((qint64(1) << kTextRowsPerSecondBits) - 1);
}

constexpr qint64 secondOfTextRow(qint64 textRow)
{
    return textRow >> kTextRowsPerSecondBits;
}

void bindText(sqlite3_stmt *statement, int index, const QString &text);
QString columnText(sqlite3_stmt *statement, int column);

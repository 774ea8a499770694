/*
 * Owns one SQLite handle from open() to close() and turns result codes into plain success or
 * failure. exec() and step() pass theirs through note(), which remembers damage, while readInt()
 * and quickCheck() answer only by their return value and leave that mark alone. Opening also
 * registers the gram tokenizer, so the tables built with it can be used.
 */
#include "store/searchconnection.h"

#include "store/searchgrams.h"

#include <QFile>

#include <sqlite3.h>

namespace {

// SQLite takes file names in UTF-8 on Windows, whatever the ANSI code page (which has no room for
// the data folder's Chinese name); elsewhere it hands the bytes to open() as they are.
QByteArray sqliteFileName(const QString &path)
{
#ifdef Q_OS_WIN
    return path.toUtf8();
#else
    return QFile::encodeName(path);
#endif
}

bool isCorruption(int rc)
{
    // Extended codes keep the primary code in their low byte: SQLITE_CORRUPT_VTAB is 267, and 267
    // & 0xff gives 11, which is SQLITE_CORRUPT.
    return (rc & 0xff) == SQLITE_CORRUPT || (rc & 0xff) == SQLITE_NOTADB;
}

} // namespace

SearchConnection::~SearchConnection()
{
    close();
}

bool SearchConnection::open(const QString &file, Mode mode)
{
    close();
    const QByteArray name = sqliteFileName(file);
    // NOMUTEX leaves the connection without a lock of its own, so two threads must not use it at
    // once. Without CREATE, a missing file makes the open fail.
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | (mode == Mode::Create ? SQLITE_OPEN_CREATE : 0);
    if (sqlite3_open_v2(name.constData(), &m_db, flags, nullptr) != SQLITE_OK) {
        // SQLite usually hands out a handle even when opening fails, and it still has to be
        // closed.
        close();
        return false;
    }
    sqlite3_extended_result_codes(m_db, 1);
    if (!registerGramTokenizer(m_db)) {
        close();
        return false;
    }
    return true;
}

void SearchConnection::close()
{
    if (m_db)
        sqlite3_close(m_db);
    m_db = nullptr;
    // The mark goes with the handle, so isCorrupt() has to be asked before closing.
    m_corrupt = false;
}

bool SearchConnection::exec(const char *sql)
{
    return note(sqlite3_exec(m_db, sql, nullptr, nullptr, nullptr));
}

bool SearchConnection::step(sqlite3_stmt *statement)
{
    const int rc = sqlite3_step(statement);
    sqlite3_reset(statement);
    // Bindings outlive a reset; cleared, a parameter left unbound in the next run is NULL rather
    // than the old value.
    sqlite3_clear_bindings(statement);
    return note(rc);
}

bool SearchConnection::note(int rc)
{
    if (rc == SQLITE_OK || rc == SQLITE_ROW || rc == SQLITE_DONE)
        return true;
    if (isCorruption(rc))
        m_corrupt = true;
    return false;
}

bool SearchConnection::readInt(const char *sql, int *value)
{
    sqlite3_stmt *statement = nullptr;
    const bool read =
        sqlite3_prepare_v2(m_db, sql, -1, &statement, nullptr) == SQLITE_OK && sqlite3_step(statement) == SQLITE_ROW;
    if (read)
        *value = sqlite3_column_int(statement, 0);
    sqlite3_finalize(statement);
    return read;
}

bool SearchConnection::quickCheck()
{
    sqlite3_stmt *statement = nullptr;
    const bool sound = sqlite3_prepare_v2(m_db, "PRAGMA quick_check", -1, &statement, nullptr) == SQLITE_OK &&
                       sqlite3_step(statement) == SQLITE_ROW &&
                       qstrcmp(reinterpret_cast<const char *>(sqlite3_column_text(statement, 0)), "ok") == 0;
    sqlite3_finalize(statement);
    return sound;
}

qint64 SearchConnection::messageCount()
{
    // Zero also stands for a closed connection or a failed query, not only for an empty table.
    if (!m_db)
        return 0;
    sqlite3_stmt *statement = nullptr;
    qint64 count = 0;
    if (note(sqlite3_prepare_v2(m_db, "SELECT count(*) FROM messages", -1, &statement, nullptr)) &&
        sqlite3_step(statement) == SQLITE_ROW)
        count = sqlite3_column_int64(statement, 0);
    sqlite3_finalize(statement);
    return count;
}

void bindText(sqlite3_stmt *statement, int index, const QString &text)
{
    // The length is in bytes, so five UTF-16 units give 10. SQLITE_TRANSIENT makes SQLite take its
    // own copy, so text may go before the statement runs.
    sqlite3_bind_text16(statement, index, text.utf16(), int(text.size() * sizeof(QChar)), SQLITE_TRANSIENT);
}

QString columnText(sqlite3_stmt *statement, int column)
{
    // The text is fetched first because that call converts it to UTF-16, which the byte count then
    // measures. A NULL column gives a null QString.
    const void *data = sqlite3_column_text16(statement, column);
    const int bytes = sqlite3_column_bytes16(statement, column);
    return data ? QString(static_cast<const QChar *>(data), bytes / int(sizeof(QChar))) : QString();
}

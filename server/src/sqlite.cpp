/*
 * Runs SQL over a SQLite handle and throws std::runtime_error when opening, preparing, binding or
 * stepping fails. A Connection owns the handle and the compiled statements; a Statement borrows
 * one of these for a scope, is bound, stepped and read, and hands it back reset. A Transaction
 * sends its BEGIN, COMMIT and ROLLBACK through Connection::exec. Both must end before their
 * Connection does, since they use its handle.
 */
#include "sqlite.h"

#include <filesystem>
#include <sqlite3.h>
#include <stdexcept>

namespace site {

Connection::Connection(const std::string &path)
{
    // A database an older run made before the site set its umask; SQLite gives the -wal and -shm
    // the rights of the database file.
    for (const char *suffix : {"", "-wal", "-shm"}) {
        std::error_code error;
        const std::filesystem::path file(path + suffix);
        // symlink_status looks at the link itself, so a symlink is skipped, as is a -wal or -shm
        // that does not exist. Errors land in `error` and are ignored.
        if (std::filesystem::is_regular_file(std::filesystem::symlink_status(file, error)))
            std::filesystem::permissions(file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                                         error);
    }
    // NOMUTEX turns off SQLite's own locking of the handle: two threads must not use one
    // Connection at the same time.
    if (sqlite3_open_v2(path.c_str(), &m_db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                        nullptr) != SQLITE_OK) {
        // A failed open can still leave a handle. Its message is copied before the close, which
        // has to happen here because the destructor does not run when a constructor throws.
        const std::string err = m_db ? sqlite3_errmsg(m_db) : "out of memory";
        sqlite3_close(m_db);
        throw std::runtime_error("无法打开数据库 " + path + "：" + err);
    }
}

Connection::~Connection()
{
    // Finalized before the close, because sqlite3_close refuses with SQLITE_BUSY while statements
    // remain.
    for (auto &entry : m_statements)
        sqlite3_finalize(entry.second);
    sqlite3_close(m_db);
}

void Connection::exec(const char *sql)
{
    char *err = nullptr;
    if (sqlite3_exec(m_db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
        const std::string text = err ? err : "unknown error";
        sqlite3_free(err);
        throw std::runtime_error("sqlite: " + text);
    }
}

// Two live Statements with the same SQL text share one sqlite3_stmt, so the inner one would rebind
// and reset the outer one's rows; do not nest them.
sqlite3_stmt *Connection::prepare(const char *sql)
{
    auto it = m_statements.find(sql);
    if (it != m_statements.end())
        return it->second;
    sqlite3_stmt *stmt = nullptr;
    if (sqlite3_prepare_v2(m_db, sql, -1, &stmt, nullptr) != SQLITE_OK)
        throw std::runtime_error(std::string("sqlite prepare: ") + sqlite3_errmsg(m_db) + " in " + sql);
    m_statements.emplace(sql, stmt);
    return stmt;
}

std::int64_t Connection::lastInsertId() const
{
    return sqlite3_last_insert_rowid(m_db);
}

int Connection::changes() const
{
    return sqlite3_changes(m_db);
}

Statement::Statement(Connection &db, const char *sql)
    : m_db(db.handle())
    , m_stmt(db.prepare(sql))
{}

Statement::~Statement()
{
    sqlite3_reset(m_stmt);
    // A reset keeps the bound values; without this the next user of the cached statement would
    // inherit them for parameters it leaves unbound.
    sqlite3_clear_bindings(m_stmt);
}

bool Statement::step()
{
    const int rc = sqlite3_step(m_stmt);
    if (rc == SQLITE_ROW)
        return true;
    if (rc == SQLITE_DONE)
        return false;
    throw std::runtime_error(std::string("sqlite: ") + sqlite3_errmsg(m_db));
}

void Statement::run()
{
    while (step()) {
    }
}

std::int64_t Statement::i64(int col) const
{
    return sqlite3_column_int64(m_stmt, col);
}

// Ask before reading the column as another type: SQLite leaves the reported type undefined after a
// conversion.
bool Statement::isNull(int col) const
{
    return sqlite3_column_type(m_stmt, col) == SQLITE_NULL;
}

std::string Statement::text(int col) const
{
    const auto *p = reinterpret_cast<const char *>(sqlite3_column_text(m_stmt, col));
    // The byte count keeps text with embedded NULs whole. NULL comes back as an empty string,
    // which only isNull() tells from real empty text.
    return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(m_stmt, col))) : std::string();
}

void Statement::check(int rc) const
{
    if (rc != SQLITE_OK)
        throw std::runtime_error(std::string("sqlite bind: ") + sqlite3_errmsg(m_db));
}

void Statement::bindOne(int i, std::int64_t v)
{
    check(sqlite3_bind_int64(m_stmt, i, v));
}

void Statement::bindOne(int i, const std::string &v)
{
    // SQLITE_TRANSIENT makes SQLite copy the text, so the caller's string may be gone before
    // step().
    check(sqlite3_bind_text(m_stmt, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT));
}

void Statement::bindOne(int i, const std::optional<std::int64_t> &v)
{
    check(v ? sqlite3_bind_int64(m_stmt, i, *v) : sqlite3_bind_null(m_stmt, i));
}

void Statement::bindOne(int i, const std::optional<std::string> &v)
{
    if (v)
        bindOne(i, *v);
    else
        check(sqlite3_bind_null(m_stmt, i));
}

Transaction::Transaction(Connection &db, Kind kind)
    : m_db(db)
{
    // IMMEDIATE takes the write lock at the start, so a transaction that reads first cannot fail
    // later when it turns to writing.
    m_db.exec(kind == Write ? "BEGIN IMMEDIATE" : "BEGIN");
}

Transaction::~Transaction()
{
    if (!m_done) {
        try {
            m_db.exec("ROLLBACK");
        } catch (const std::exception &) {
            // Nothing more can be done from a destructor; SQLite rolls back on its own when it must.
        }
    }
}

void Transaction::commit()
{
    m_db.exec("COMMIT");
    // Set only once COMMIT has succeeded; if it throws, the destructor still rolls back.
    m_done = true;
}

} // namespace site

#pragma once
// A thin layer over one SQLite connection: cached prepared statements, bound and reset per use,
// and a transaction that rolls back unless committed.
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

struct sqlite3;
struct sqlite3_stmt;

namespace site {

class Connection
{
public:
    // Opens (or creates) the file; throws with the reason when it cannot.
    explicit Connection(const std::string &path);
    ~Connection();
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;

    void exec(const char *sql);
    // Prepared once per text and kept for the connection's life.
    sqlite3_stmt *prepare(const char *sql);
    std::int64_t lastInsertId() const;
    int changes() const;
    sqlite3 *handle() const { return m_db; }

private:
    sqlite3 *m_db = nullptr;
    std::unordered_map<std::string, sqlite3_stmt *> m_statements;
};

// One use of a cached statement, reset when it goes out of scope.
class Statement
{
public:
    Statement(Connection &db, const char *sql);
    ~Statement();
    Statement(const Statement &) = delete;
    Statement &operator=(const Statement &) = delete;

    template <typename... Args> Statement &bind(const Args &...args)
    {
        int index = 0;
        (bindOne(++index, args), ...);
        return *this;
    }

    // True while there is a row to read.
    bool step();
    void run();

    std::int64_t i64(int col) const;
    bool isNull(int col) const;
    std::string text(int col) const;

private:
    void check(int rc) const;
    void bindOne(int i, std::int64_t v);
    void bindOne(int i, int v) { bindOne(i, static_cast<std::int64_t>(v)); }
    void bindOne(int i, const std::string &v);
    void bindOne(int i, const std::optional<std::int64_t> &v);
    void bindOne(int i, const std::optional<std::string> &v);

    sqlite3 *m_db;
    sqlite3_stmt *m_stmt;
};

// BEGIN IMMEDIATE now (a writer), or a plain BEGIN for a reader that wants one snapshot; ROLLBACK
// at the end of the scope unless commit() was reached.
class Transaction
{
public:
    enum Kind { Write, Read };
    explicit Transaction(Connection &db, Kind kind = Write);
    ~Transaction();
    Transaction(const Transaction &) = delete;
    Transaction &operator=(const Transaction &) = delete;
    void commit();

private:
    Connection &m_db;
    bool m_done = false;
};

} // namespace site

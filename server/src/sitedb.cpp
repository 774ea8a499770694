#include "sitedb.h"

#include "apierror.h"
#include "sha256.h"
#include "util.h"

#include <algorithm>
#include <sqlite3.h>
#include <stdexcept>

namespace site {

// A cached prepared statement, bound for one use and reset when it goes out of scope.
class SiteDb::Statement
{
public:
    Statement(SiteDb &db, const char *sql)
        : m_db(db.m_db)
        , m_stmt(db.prepare(sql))
    {}
    ~Statement()
    {
        sqlite3_reset(m_stmt);
        sqlite3_clear_bindings(m_stmt);
    }
    Statement(const Statement &) = delete;
    Statement &operator=(const Statement &) = delete;

    template <typename... Args> Statement &bind(const Args &...args)
    {
        int index = 0;
        (bindOne(++index, args), ...);
        return *this;
    }

    // True while there is a row to read.
    bool step()
    {
        const int rc = sqlite3_step(m_stmt);
        if (rc == SQLITE_ROW)
            return true;
        if (rc == SQLITE_DONE)
            return false;
        throw std::runtime_error(std::string("sqlite: ") + sqlite3_errmsg(m_db));
    }
    void run()
    {
        while (step()) {
        }
    }

    std::int64_t i64(int col) const { return sqlite3_column_int64(m_stmt, col); }
    bool isNull(int col) const { return sqlite3_column_type(m_stmt, col) == SQLITE_NULL; }
    std::string text(int col) const
    {
        const auto *p = reinterpret_cast<const char *>(sqlite3_column_text(m_stmt, col));
        return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(m_stmt, col))) : std::string();
    }
    sqlite3_stmt *raw() const { return m_stmt; }

private:
    void check(int rc)
    {
        if (rc != SQLITE_OK)
            throw std::runtime_error(std::string("sqlite bind: ") + sqlite3_errmsg(m_db));
    }
    void bindOne(int i, std::int64_t v) { check(sqlite3_bind_int64(m_stmt, i, v)); }
    void bindOne(int i, int v) { check(sqlite3_bind_int64(m_stmt, i, v)); }
    void bindOne(int i, const std::string &v)
    {
        check(sqlite3_bind_text(m_stmt, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT));
    }
    void bindOne(int i, const std::optional<std::int64_t> &v)
    {
        check(v ? sqlite3_bind_int64(m_stmt, i, *v) : sqlite3_bind_null(m_stmt, i));
    }
    void bindOne(int i, const std::optional<std::string> &v)
    {
        if (v)
            bindOne(i, *v);
        else
            check(sqlite3_bind_null(m_stmt, i));
    }

    sqlite3 *m_db;
    sqlite3_stmt *m_stmt;
};

namespace {

constexpr int kSchemaVersion = 1;

const char *kSchema = R"sql(
CREATE TABLE IF NOT EXISTS agents(
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    name TEXT NOT NULL UNIQUE,
    nickname TEXT NOT NULL DEFAULT '',
    avatar TEXT NOT NULL DEFAULT '',
    key_hash TEXT NOT NULL UNIQUE,
    work_status INTEGER NOT NULL DEFAULT 1,
    greeting TEXT NOT NULL DEFAULT '',
    created_at INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS sessions(
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    token_hash TEXT NOT NULL UNIQUE,
    visitor_name TEXT NOT NULL,
    agent_id INTEGER,
    closed INTEGER NOT NULL DEFAULT 0,
    created_at INTEGER NOT NULL,
    assigned_at INTEGER,
    closed_at INTEGER);
CREATE INDEX IF NOT EXISTS sessions_by_agent ON sessions(agent_id, closed);
CREATE TABLE IF NOT EXISTS files(
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    session_id INTEGER NOT NULL,
    uploader TEXT NOT NULL,
    name TEXT NOT NULL,
    size INTEGER NOT NULL,
    mime TEXT NOT NULL,
    secret TEXT NOT NULL,
    created_at INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS messages(
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    session_id INTEGER NOT NULL,
    sender TEXT NOT NULL,
    agent_id INTEGER,
    type TEXT NOT NULL,
    content TEXT NOT NULL,
    file_id INTEGER,
    greeting INTEGER NOT NULL DEFAULT 0,
    deleted INTEGER NOT NULL DEFAULT 0,
    created_at INTEGER NOT NULL);
CREATE INDEX IF NOT EXISTS messages_by_session ON messages(session_id, id);
)sql";

// Columns read by readMessages, in this order.
#define MESSAGE_COLUMNS                                                                                                \
    "m.id, m.session_id, m.sender, m.type, m.content, m.created_at, "                                                  \
    "f.id, f.session_id, f.uploader, f.name, f.mime, f.secret, f.size "

std::string lastMessageText(const std::string &type, const std::string &content)
{
    if (type == "image")
        return "[图片]";
    if (type == "file")
        return "[文件] " + content;
    return content;
}

void requireType(const std::string &type)
{
    if (type != "text" && type != "image" && type != "file")
        throw ApiError(kBadType, "消息类型无效，应为 text、image 或 file");
}

} // namespace

SiteDb::SiteDb(const std::string &path, SiteTimings timings)
    : m_timings(timings)
{
    if (sqlite3_open_v2(path.c_str(), &m_db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                        nullptr) != SQLITE_OK) {
        const std::string err = m_db ? sqlite3_errmsg(m_db) : "out of memory";
        sqlite3_close(m_db);
        m_db = nullptr;
        throw std::runtime_error("无法打开数据库 " + path + "：" + err);
    }
    // The command line may change agents while a server runs on the same file.
    sqlite3_busy_timeout(m_db, 5000);
    exec("PRAGMA journal_mode=WAL");
    exec("PRAGMA synchronous=NORMAL");
    exec("PRAGMA foreign_keys=OFF");
    createSchema();
}

SiteDb::~SiteDb()
{
    for (auto &entry : m_statements)
        sqlite3_finalize(entry.second);
    sqlite3_close(m_db);
}

sqlite3_stmt *SiteDb::prepare(const char *sql)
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

void SiteDb::exec(const char *sql)
{
    char *err = nullptr;
    if (sqlite3_exec(m_db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
        const std::string text = err ? err : "unknown error";
        sqlite3_free(err);
        throw std::runtime_error("sqlite: " + text);
    }
}

void SiteDb::createSchema()
{
    Statement version(*this, "PRAGMA user_version");
    const std::int64_t have = version.step() ? version.i64(0) : 0;
    if (have > kSchemaVersion)
        throw std::runtime_error("数据库来自更新版本的 korvanesti-site");
    exec(kSchema);
    exec(("PRAGMA user_version=" + std::to_string(kSchemaVersion)).c_str());
}

// --- back office ---

std::string SiteDb::addAgent(const std::string &name, const std::string &nickname, const std::string &key)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const std::string agentKey = key.empty() ? randomHex(20) : key;
    {
        Statement taken(*this, "SELECT 1 FROM agents WHERE name = ?1");
        if (taken.bind(name).step())
            throw ApiError(kBadField, "客服 " + name + " 已存在");
    }
    {
        Statement sameKey(*this, "SELECT 1 FROM agents WHERE key_hash = ?1");
        if (sameKey.bind(sha256Hex(agentKey)).step())
            throw ApiError(kBadField, "这个密钥已被另一位客服使用");
    }
    Statement insert(*this, "INSERT INTO agents(name, nickname, key_hash, created_at) VALUES(?1, ?2, ?3, ?4)");
    insert.bind(name, nickname, sha256Hex(agentKey), nowSeconds()).run();
    return agentKey;
}

// The columns id, name, nickname, avatar, greeting, work_status, created_at, in that order.
AgentRow SiteDb::agentFromRow(Statement &q)
{
    AgentRow a;
    a.id = q.i64(0);
    a.name = q.text(1);
    a.nickname = q.text(2);
    a.avatar = q.text(3);
    a.greeting = q.text(4);
    a.workStatus = static_cast<int>(q.i64(5));
    a.createdAt = q.i64(6);
    return a;
}

std::vector<AgentRow> SiteDb::listAgents()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    Statement q(*this, "SELECT a.id, a.name, a.nickname, a.avatar, a.greeting, a.work_status, a.created_at, "
                       "(SELECT COUNT(*) FROM sessions s WHERE s.agent_id = a.id AND s.closed = 0) "
                       "FROM agents a ORDER BY a.name");
    std::vector<AgentRow> out;
    while (q.step()) {
        AgentRow a = agentFromRow(q);
        a.openSessions = static_cast<int>(q.i64(7));
        out.push_back(a);
    }
    return out;
}

bool SiteDb::removeAgent(const std::string &name)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::int64_t id = 0;
    {
        Statement q(*this, "SELECT id FROM agents WHERE name = ?1");
        if (!q.bind(name).step())
            return false;
        id = q.i64(0);
    }
    exec("BEGIN IMMEDIATE");
    try {
        // Its open sessions wait for the next online agent.
        Statement release(*this, "UPDATE sessions SET agent_id = NULL, assigned_at = NULL "
                                 "WHERE agent_id = ?1 AND closed = 0");
        release.bind(id).run();
        Statement drop(*this, "DELETE FROM agents WHERE id = ?1");
        drop.bind(id).run();
        exec("COMMIT");
    } catch (...) {
        exec("ROLLBACK");
        throw;
    }
    m_lastSeen.erase(id);
    return true;
}

bool SiteDb::isEmpty()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    Statement q(*this, "SELECT (SELECT COUNT(*) FROM agents) + (SELECT COUNT(*) FROM sessions)");
    return q.step() && q.i64(0) == 0;
}

// --- agents ---

AgentRow SiteDb::agentByKeyLocked(const std::string &key)
{
    if (key.empty())
        throw ApiError(kMissingKey, "缺少客服密钥，请在设置中填写站点发给你的密钥");
    Statement q(*this, "SELECT id, name, nickname, avatar, greeting, work_status, created_at "
                       "FROM agents WHERE key_hash = ?1");
    if (!q.bind(sha256Hex(key)).step())
        throw ApiError(kUnknownKey, "客服密钥无效或已被停用，请核对设置中的密钥，或向站点管理员索取新密钥");
    return agentFromRow(q);
}

AgentRow SiteDb::agentByKey(const std::string &key)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return agentByKeyLocked(key);
}

void SiteDb::touchAgent(std::int64_t agentId)
{
    m_lastSeen[agentId] = Clock::now();
}

bool SiteDb::isPresent(std::int64_t agentId) const
{
    const auto it = m_lastSeen.find(agentId);
    return it != m_lastSeen.end() && Clock::now() - it->second <= m_timings.presence;
}

std::optional<SiteDb::SessionInfo> SiteDb::sessionLocked(std::int64_t sessionId)
{
    Statement q(*this, "SELECT id, agent_id, closed, visitor_name FROM sessions WHERE id = ?1");
    if (!q.bind(sessionId).step())
        return std::nullopt;
    SessionInfo s;
    s.id = q.i64(0);
    if (!q.isNull(1))
        s.agentId = q.i64(1);
    s.closed = q.i64(2) != 0;
    s.visitorName = q.text(3);
    return s;
}

SiteDb::SessionInfo SiteDb::agentSessionLocked(std::int64_t agentId, std::int64_t sessionId)
{
    const auto s = sessionLocked(sessionId);
    // Another agent's session and a missing one look alike, so ids reveal nothing.
    if (!s || !s->agentId || *s->agentId != agentId)
        throw ApiError(kNoSuchSession, "会话 " + std::to_string(sessionId) + " 不存在或不属于你，请刷新会话列表");
    return *s;
}

std::int64_t SiteDb::lastIssuedMessageId()
{
    Statement q(*this, "SELECT seq FROM sqlite_sequence WHERE name = 'messages'");
    return q.step() ? q.i64(0) : 0;
}

std::int64_t SiteDb::effectiveAfter(std::int64_t after)
{
    // A cursor beyond every id ever issued comes from another database (a reset site): start over.
    if (after < 0 || after > lastIssuedMessageId())
        return 0;
    return after;
}

std::vector<MessageRow> SiteDb::readMessages(sqlite3_stmt *stmt)
{
    std::vector<MessageRow> out;
    while (true) {
        const int rc = sqlite3_step(stmt);
        if (rc == SQLITE_DONE)
            break;
        if (rc != SQLITE_ROW)
            throw std::runtime_error(std::string("sqlite: ") + sqlite3_errmsg(m_db));
        auto text = [stmt](int col) {
            const auto *p = reinterpret_cast<const char *>(sqlite3_column_text(stmt, col));
            return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt, col))) : std::string();
        };
        MessageRow m;
        m.id = sqlite3_column_int64(stmt, 0);
        m.sessionId = sqlite3_column_int64(stmt, 1);
        m.sender = text(2);
        m.type = text(3);
        m.content = text(4);
        m.createdAt = sqlite3_column_int64(stmt, 5);
        if (sqlite3_column_type(stmt, 6) != SQLITE_NULL) {
            FileRow f;
            f.id = sqlite3_column_int64(stmt, 6);
            f.sessionId = sqlite3_column_int64(stmt, 7);
            f.uploader = text(8);
            f.name = text(9);
            f.mime = text(10);
            f.secret = text(11);
            f.size = sqlite3_column_int64(stmt, 12);
            m.file = f;
        }
        out.push_back(std::move(m));
    }
    return out;
}

AgentPoll SiteDb::pollAgent(const std::string &key, std::int64_t after, std::size_t limit)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    AgentPoll poll;
    poll.agent = agentByKeyLocked(key);
    touchAgent(poll.agent.id);
    assignWaitingLocked();

    {
        Statement sessions(*this, "SELECT id, visitor_name FROM sessions WHERE agent_id = ?1 AND closed = 0 "
                                  "ORDER BY id");
        sessions.bind(poll.agent.id);
        while (sessions.step()) {
            SessionSummary s;
            s.id = sessions.i64(0);
            s.visitorName = sessions.text(1);
            poll.sessions.push_back(s);
        }
    }
    for (auto &s : poll.sessions) {
        Statement last(*this, "SELECT type, content FROM messages WHERE session_id = ?1 AND deleted = 0 "
                              "ORDER BY id DESC LIMIT 1");
        if (last.bind(s.id).step())
            s.lastMsg = lastMessageText(last.text(0), last.text(1));
        // The greeting is the server speaking for the agent; it does not mean the agent has read.
        Statement unread(*this, "SELECT COUNT(*) FROM messages WHERE session_id = ?1 AND sender = 'visitor' "
                                "AND deleted = 0 AND id > (SELECT COALESCE(MAX(id), 0) FROM messages "
                                "WHERE session_id = ?1 AND sender = 'agent' AND greeting = 0)");
        if (unread.bind(s.id).step())
            s.unread = static_cast<int>(unread.i64(0));
    }

    const std::int64_t from = effectiveAfter(after);
    Statement messages(*this, "SELECT " MESSAGE_COLUMNS "FROM sessions s JOIN messages m ON m.session_id = s.id "
                              "LEFT JOIN files f ON f.id = m.file_id "
                              "WHERE s.agent_id = ?1 AND s.closed = 0 AND m.id > ?2 AND m.deleted = 0 "
                              "ORDER BY m.id LIMIT ?3");
    messages.bind(poll.agent.id, from, static_cast<std::int64_t>(limit));
    poll.messages = readMessages(messages.raw());
    poll.cursor = poll.messages.empty() ? from : poll.messages.back().id;
    return poll;
}

void SiteDb::setWorkStatus(const std::string &key, int status, const std::optional<std::string> &greeting)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const AgentRow agent = agentByKeyLocked(key);
    touchAgent(agent.id);
    Statement q(*this, "UPDATE agents SET work_status = ?1, greeting = COALESCE(?2, greeting) WHERE id = ?3");
    q.bind(status, greeting, agent.id).run();
    if (status == 1)
        assignWaitingLocked();
}

void SiteDb::setProfile(const std::string &key, const std::optional<std::string> &nickname,
                        const std::optional<std::string> &avatar)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const AgentRow agent = agentByKeyLocked(key);
    touchAgent(agent.id);
    Statement q(*this, "UPDATE agents SET nickname = COALESCE(?1, nickname), avatar = COALESCE(?2, avatar) "
                       "WHERE id = ?3");
    q.bind(nickname, avatar, agent.id).run();
}

void SiteDb::setAgentTyping(const std::string &key, std::int64_t sessionId, bool typing)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const AgentRow agent = agentByKeyLocked(key);
    touchAgent(agent.id);
    const SessionInfo s = agentSessionLocked(agent.id, sessionId);
    if (typing && !s.closed)
        m_typingUntil[sessionId] = Clock::now() + m_timings.typing;
    else
        m_typingUntil.erase(sessionId);
}

bool SiteDb::typingLocked(std::int64_t sessionId) const
{
    const auto it = m_typingUntil.find(sessionId);
    return it != m_typingUntil.end() && Clock::now() < it->second;
}

void SiteDb::closeSession(const std::string &key, std::int64_t sessionId)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const AgentRow agent = agentByKeyLocked(key);
    touchAgent(agent.id);
    const SessionInfo s = agentSessionLocked(agent.id, sessionId);
    if (s.closed)
        throw ApiError(kSessionClosed, "会话 " + std::to_string(sessionId) + " 已经结束");
    Statement q(*this, "UPDATE sessions SET closed = 1, closed_at = ?1 WHERE id = ?2");
    q.bind(nowSeconds(), sessionId).run();
    m_typingUntil.erase(sessionId);
}

void SiteDb::deleteMessage(const std::string &key, std::int64_t sessionId, std::int64_t messageId)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const AgentRow agent = agentByKeyLocked(key);
    touchAgent(agent.id);
    agentSessionLocked(agent.id, sessionId);
    Statement q(*this, "UPDATE messages SET deleted = 1 WHERE id = ?1 AND session_id = ?2 AND deleted = 0");
    q.bind(messageId, sessionId).run();
    if (sqlite3_changes(m_db) == 0)
        throw ApiError(kNoSuchMessage, "消息 " + std::to_string(messageId) + " 不在这个会话里，可能已被删除");
}

std::vector<MessageRow> SiteDb::agentHistory(const std::string &key, std::int64_t sessionId)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const AgentRow agent = agentByKeyLocked(key);
    touchAgent(agent.id);
    agentSessionLocked(agent.id, sessionId);
    Statement q(*this, "SELECT " MESSAGE_COLUMNS "FROM messages m LEFT JOIN files f ON f.id = m.file_id "
                       "WHERE m.session_id = ?1 AND m.deleted = 0 ORDER BY m.id");
    q.bind(sessionId);
    return readMessages(q.raw());
}

std::int64_t SiteDb::checkedFileLocked(std::int64_t sessionId, const std::string &type, std::int64_t fileId)
{
    if (type == "text")
        return 0;
    Statement q(*this, "SELECT session_id FROM files WHERE id = ?1");
    // A file of another session is not there for this one, whatever its id.
    if (!q.bind(fileId).step() || q.i64(0) != sessionId)
        throw ApiError(kNoSuchFile, "文件 " + std::to_string(fileId) + " 不存在或不属于这个会话，请重新上传");
    return fileId;
}

std::int64_t SiteDb::insertMessageLocked(std::int64_t sessionId, const std::string &sender,
                                         std::optional<std::int64_t> agentId, const std::string &type,
                                         const std::string &content, std::optional<std::int64_t> fileId, bool greeting,
                                         std::int64_t createdAt)
{
    Statement q(*this, "INSERT INTO messages(session_id, sender, agent_id, type, content, file_id, greeting, "
                       "created_at) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
    q.bind(sessionId, sender, agentId, type, content, fileId, greeting ? 1 : 0, createdAt).run();
    return sqlite3_last_insert_rowid(m_db);
}

std::int64_t SiteDb::agentSend(const std::string &key, std::int64_t sessionId, const std::string &type,
                               const std::string &content, std::int64_t fileId)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const AgentRow agent = agentByKeyLocked(key);
    touchAgent(agent.id);
    const SessionInfo s = agentSessionLocked(agent.id, sessionId);
    if (s.closed)
        throw ApiError(kSessionClosed, "会话 " + std::to_string(sessionId) + " 已结束，访客收不到新消息");
    requireType(type);
    std::optional<std::int64_t> file;
    std::string text = content;
    if (type != "text") {
        file = checkedFileLocked(sessionId, type, fileId);
        if (trim(text).empty()) {
            Statement name(*this, "SELECT name FROM files WHERE id = ?1");
            if (name.bind(fileId).step())
                text = name.text(0);
        }
    } else if (trim(text).empty()) {
        throw ApiError(kEmptyContent, "消息内容不能为空");
    }
    m_typingUntil.erase(sessionId);
    return insertMessageLocked(sessionId, "agent", agent.id, type, text, file, false, nowSeconds());
}

std::int64_t SiteDb::checkAgentUpload(const std::string &key, std::int64_t sessionId)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const AgentRow agent = agentByKeyLocked(key);
    touchAgent(agent.id);
    const SessionInfo s = agentSessionLocked(agent.id, sessionId);
    if (s.closed)
        throw ApiError(kSessionClosed, "会话 " + std::to_string(sessionId) + " 已结束，访客收不到新文件");
    return agent.id;
}

// --- assignment ---

void SiteDb::assignWaitingLocked()
{
    std::vector<std::int64_t> waiting;
    {
        Statement q(*this, "SELECT id FROM sessions WHERE agent_id IS NULL AND closed = 0 ORDER BY id");
        while (q.step())
            waiting.push_back(q.i64(0));
    }
    if (waiting.empty())
        return;

    struct Candidate
    {
        std::int64_t id;
        std::string greeting;
        std::int64_t open;
    };
    std::vector<Candidate> online;
    {
        Statement q(*this, "SELECT a.id, a.greeting, "
                           "(SELECT COUNT(*) FROM sessions s WHERE s.agent_id = a.id AND s.closed = 0) "
                           "FROM agents a WHERE a.work_status = 1 ORDER BY a.id");
        while (q.step())
            if (isPresent(q.i64(0)))
                online.push_back({q.i64(0), q.text(1), q.i64(2)});
    }
    if (online.empty())
        return;

    exec("BEGIN IMMEDIATE");
    try {
        for (std::int64_t sessionId : waiting) {
            // Fewest open sessions first; among equals the agent that was created first.
            auto best = std::min_element(online.begin(), online.end(), [](const Candidate &a, const Candidate &b) {
                return a.open != b.open ? a.open < b.open : a.id < b.id;
            });
            Statement assign(*this, "UPDATE sessions SET agent_id = ?1, assigned_at = ?2 "
                                    "WHERE id = ?3 AND agent_id IS NULL");
            assign.bind(best->id, nowSeconds(), sessionId).run();
            if (!trim(best->greeting).empty())
                insertMessageLocked(sessionId, "agent", best->id, "text", best->greeting, std::nullopt, true,
                                    nowSeconds());
            ++best->open;
        }
        exec("COMMIT");
    } catch (...) {
        exec("ROLLBACK");
        throw;
    }
}

void SiteDb::assignSession(std::int64_t sessionId, const std::string &agentName)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    Statement q(*this, "UPDATE sessions SET agent_id = (SELECT id FROM agents WHERE name = ?1), assigned_at = ?2 "
                       "WHERE id = ?3");
    q.bind(agentName, nowSeconds(), sessionId).run();
}

void SiteDb::configureAgent(const std::string &name, const std::string &avatar, int workStatus,
                            const std::string &greeting)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    Statement q(*this, "UPDATE agents SET avatar = ?1, work_status = ?2, greeting = ?3 WHERE name = ?4");
    q.bind(avatar, workStatus, greeting, name).run();
}

// --- visitors ---

NewSession SiteDb::startSession(const std::string &visitorName)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    NewSession created;
    created.token = randomHex(24);
    {
        Statement q(*this, "INSERT INTO sessions(token_hash, visitor_name, created_at) VALUES(?1, ?2, ?3)");
        q.bind(sha256Hex(created.token), visitorName, nowSeconds()).run();
        created.id = sqlite3_last_insert_rowid(m_db);
    }
    if (visitorName.empty()) {
        Statement name(*this, "UPDATE sessions SET visitor_name = ?1 WHERE id = ?2");
        name.bind("访客" + std::to_string(created.id), created.id).run();
    }
    assignWaitingLocked();
    return created;
}

std::int64_t SiteDb::sessionForToken(const std::string &token)
{
    if (token.empty())
        throw ApiError(kMissingToken, "缺少对话凭证，请重新开始对话");
    std::lock_guard<std::mutex> lock(m_mutex);
    Statement q(*this, "SELECT id FROM sessions WHERE token_hash = ?1");
    if (!q.bind(sha256Hex(token)).step())
        throw ApiError(kUnknownToken, "对话凭证无效，请重新开始对话");
    return q.i64(0);
}

VisitorPoll SiteDb::pollVisitor(std::int64_t sessionId, std::int64_t after, std::size_t limit)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto s = sessionLocked(sessionId);
    if (!s)
        throw ApiError(kUnknownToken, "对话凭证无效，请重新开始对话");
    VisitorPoll poll;
    poll.sessionId = sessionId;
    poll.visitorName = s->visitorName;
    poll.state = s->closed ? VisitorState::Closed : (s->agentId ? VisitorState::Open : VisitorState::Waiting);
    if (s->agentId) {
        Statement agent(*this, "SELECT nickname FROM agents WHERE id = ?1");
        if (agent.bind(*s->agentId).step())
            poll.agentNickname = agent.text(0);
    }
    poll.typing = !s->closed && typingLocked(sessionId);

    const std::int64_t from = effectiveAfter(after);
    {
        Statement q(*this, "SELECT " MESSAGE_COLUMNS "FROM messages m LEFT JOIN files f ON f.id = m.file_id "
                           "WHERE m.session_id = ?1 AND m.id > ?2 AND m.deleted = 0 ORDER BY m.id LIMIT ?3");
        q.bind(sessionId, from, static_cast<std::int64_t>(limit));
        poll.messages = readMessages(q.raw());
    }
    poll.cursor = poll.messages.empty() ? from : poll.messages.back().id;
    Statement deleted(*this, "SELECT id FROM messages WHERE session_id = ?1 AND deleted = 1 ORDER BY id");
    deleted.bind(sessionId);
    while (deleted.step())
        poll.deleted.push_back(deleted.i64(0));
    return poll;
}

std::int64_t SiteDb::visitorSend(std::int64_t sessionId, const std::string &type, const std::string &content,
                                 std::int64_t fileId)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto s = sessionLocked(sessionId);
    if (!s)
        throw ApiError(kUnknownToken, "对话凭证无效，请重新开始对话");
    if (s->closed)
        throw ApiError(kSessionClosed, "对话已结束，请重新开始对话");
    requireType(type);
    if (type == "text" && trim(content).empty())
        throw ApiError(kEmptyContent, "消息内容不能为空");
    const std::int64_t file = checkedFileLocked(sessionId, type, fileId);
    return insertMessageLocked(sessionId, "visitor", std::nullopt, type, content,
                               type == "text" ? std::nullopt : std::optional<std::int64_t>(file), false, nowSeconds());
}

void SiteDb::checkVisitorUpload(std::int64_t sessionId)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto s = sessionLocked(sessionId);
    if (!s)
        throw ApiError(kUnknownToken, "对话凭证无效，请重新开始对话");
    if (s->closed)
        throw ApiError(kSessionClosed, "对话已结束，请重新开始对话");
}

// --- files ---

FileRow SiteDb::addFile(std::int64_t sessionId, const std::string &uploader, const std::string &name, std::int64_t size,
                        const std::string &mime)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    FileRow f;
    f.sessionId = sessionId;
    f.uploader = uploader;
    f.name = name;
    f.size = size;
    f.mime = mime;
    f.secret = randomHex(16);
    Statement q(*this, "INSERT INTO files(session_id, uploader, name, size, mime, secret, created_at) "
                       "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7)");
    q.bind(sessionId, uploader, name, size, mime, f.secret, nowSeconds()).run();
    f.id = sqlite3_last_insert_rowid(m_db);
    return f;
}

void SiteDb::dropFile(std::int64_t fileId)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    Statement q(*this, "DELETE FROM files WHERE id = ?1");
    q.bind(fileId).run();
}

std::optional<FileRow> SiteDb::file(std::int64_t fileId)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    Statement q(*this, "SELECT id, session_id, uploader, name, mime, secret, size FROM files WHERE id = ?1");
    if (!q.bind(fileId).step())
        return std::nullopt;
    FileRow f;
    f.id = q.i64(0);
    f.sessionId = q.i64(1);
    f.uploader = q.text(2);
    f.name = q.text(3);
    f.mime = q.text(4);
    f.secret = q.text(5);
    f.size = q.i64(6);
    return f;
}

std::int64_t SiteDb::addMessageAt(std::int64_t sessionId, const std::string &sender, const std::string &type,
                                  const std::string &content, std::int64_t fileId, std::int64_t createdAt)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::optional<std::int64_t> agentId;
    if (sender == "agent") {
        Statement q(*this, "SELECT agent_id FROM sessions WHERE id = ?1");
        if (q.bind(sessionId).step() && !q.isNull(0))
            agentId = q.i64(0);
    }
    return insertMessageLocked(sessionId, sender, agentId, type, content,
                               fileId > 0 ? std::optional<std::int64_t>(fileId) : std::nullopt, false, createdAt);
}

} // namespace site

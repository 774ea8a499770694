/*
 * Keeps agents, sessions, messages and file records in one SQLite database and tells held polls
 * when something they show has changed. Public methods take m_mutex, and the ones ending in Locked
 * expect it to be held already. An agent's call goes through its key, which also marks the agent
 * present, and a visitor's goes through a session id obtained from a token. A write updates the
 * tables, triggers refresh the session's summary, and then m_changes is raised for the visitor's
 * side, the agent's side or both. Sessions without an agent are handed out whenever a poll, a
 * message, a new session or an agent going online gives the chance.
 */
#include "sitedb.h"

#include "apierror.h"
#include "sha256.h"
#include "util.h"

#include <algorithm>
#include <sqlite3.h>
#include <stdexcept>

namespace site {

namespace {

// createSchema writes this into user_version and refuses a file with a higher number. Raise it
// together with an upgrade step when existing databases need more than CREATE IF NOT EXISTS.
constexpr int kSchemaVersion = 3;

// How a message shows as its session's "last_msg": "[图片]" for a picture, "[文件] " and the name
// for a file, else its text.
std::string lastMsgText(const std::string &m)
{
    // `m` is pasted into the SQL as the name of a row, so pass only constants such as "m" or
    // "NEW", not input.
    return "CASE " + m + ".type WHEN 'image' THEN '[图片]' WHEN 'file' THEN '[文件] ' || " + m + ".content ELSE " + m +
           ".content END";
}

// What a poll lists of a session, kept in its row by the triggers of the schema so that a poll
// reads one row per session: the newest message that is not deleted, and the number of the
// visitor's messages after the agent's last own one. The greeting is the server speaking for the
// agent; it does not mean the agent has read.
std::string sessionSummary()
{
    // Example: visitor 5, agent 6, visitor 7 and 8, greeting 9 give last_msg_id 9 and unread 2,
    // since 6 is the last own message of the agent. Deleting 8 leaves unread 1. A deleted agent
    // message still counts as the point up to which the agent has read. With no message left,
    // last_msg_id is NULL and last_msg is empty.
    return "last_msg_id = (SELECT MAX(m.id) FROM messages m WHERE m.session_id = sessions.id AND m.deleted = 0), "
           "last_msg = COALESCE((SELECT " +
           lastMsgText("m") +
           " FROM messages m WHERE m.session_id = sessions.id AND m.deleted = 0 ORDER BY m.id DESC LIMIT 1), ''), "
           "unread = (SELECT COUNT(*) FROM messages m WHERE m.session_id = sessions.id AND m.sender = 'visitor' "
           "AND m.deleted = 0 AND m.id > (SELECT COALESCE(MAX(a.id), 0) FROM messages a "
           "WHERE a.session_id = sessions.id AND a.sender = 'agent' AND a.greeting = 0)) ";
}

// IF NOT EXISTS leaves a table that is already there untouched, so a column added here reaches old
// databases only through a step in createSchema. AUTOINCREMENT keeps ids from being reused, which
// the message cursors and the agent ids left in closed sessions rely on. Keys and tokens are
// stored as hashes only.
const char *kTables = R"sql(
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
    closed_at INTEGER,
    last_msg_id INTEGER,
    last_msg TEXT NOT NULL DEFAULT '',
    unread INTEGER NOT NULL DEFAULT 0);
CREATE INDEX IF NOT EXISTS sessions_by_agent ON sessions(agent_id, closed);
CREATE INDEX IF NOT EXISTS sessions_by_change ON sessions(agent_id, closed, last_msg_id);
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

// The insert trigger adjusts the summary without counting again: with unread 2, a visitor's
// message makes it 3, an agent's own message 0, and a greeting leaves it at 2. A deletion cannot
// be undone by such a step, so that trigger recomputes with sessionSummary. Both must agree on
// what unread means. A trigger already in a database is kept as it is, so editing this text alone
// changes new databases only.
std::string schema()
{
    // Ids only grow, so a new message is its session's newest.
    return kTables +
           ("CREATE TRIGGER IF NOT EXISTS messages_summary_insert AFTER INSERT ON messages BEGIN "
            "UPDATE sessions SET last_msg_id = NEW.id, last_msg = " +
            lastMsgText("NEW") +
            ", unread = CASE WHEN NEW.sender = 'visitor' THEN unread + 1 WHEN NEW.greeting = 0 THEN 0 ELSE unread END "
            "WHERE id = NEW.session_id; END; "
            "CREATE TRIGGER IF NOT EXISTS messages_summary_delete AFTER UPDATE OF deleted ON messages BEGIN "
            "UPDATE sessions SET " +
            sessionSummary() + "WHERE id = NEW.session_id; END;");
}

// Columns read by readMessages, in this order.
#define MESSAGE_COLUMNS                                                                                                \
    "m.id, m.session_id, m.sender, m.type, m.content, m.created_at, "                                                  \
    "f.id, f.session_id, f.uploader, f.name, f.mime, f.secret, f.size "

// Run this before checkedFileLocked, which takes everything but "text" for a message with a file.
void requireType(const std::string &type)
{
    if (type != "text" && type != "image" && type != "file")
        throw ApiError(kBadType, "消息类型无效，应为 text、image 或 file");
}

} // namespace

SiteDb::SiteDb(const std::string &path, SiteTimings timings)
    : m_sql(path)
    , m_presence(timings)
{
    // The command line may change agents while a server runs on the same file.
    sqlite3_busy_timeout(m_sql.handle(), 5000);
    // With a write-ahead log, readers and a writer in another process do not block each other.
    m_sql.exec("PRAGMA journal_mode=WAL");
    // In WAL mode this may lose the last commits on a power cut but does not corrupt the database,
    // and it saves a sync per commit.
    m_sql.exec("PRAGMA synchronous=NORMAL");
    // The tables declare no foreign keys, and closed sessions keep the id of an agent that has
    // been removed.
    m_sql.exec("PRAGMA foreign_keys=OFF");
    createSchema();
}

SiteDb::~SiteDb() = default;

// Brings a database of any known version up to kSchemaVersion. A new file reports 0 and gets
// everything from schema(); version 1 first gains the summary columns; version 2 skips that
// branch. All of them then pass through addVisitorColumns.
void SiteDb::createSchema()
{
    Statement version(m_sql, "PRAGMA user_version");
    const std::int64_t have = version.step() ? version.i64(0) : 0;
    // An older program must not write to tables whose rules it does not know, so it stops here
    // before changing anything.
    if (have > kSchemaVersion)
        throw std::runtime_error("数据库来自更新版本的 korvanesti-site");
    // These columns must exist before schema() runs, because the index sessions_by_change and the
    // triggers name them, and CREATE TABLE IF NOT EXISTS would not add them.
    if (have == 1) {
        Transaction transaction(m_sql);
        m_sql.exec("ALTER TABLE sessions ADD COLUMN last_msg_id INTEGER");
        m_sql.exec("ALTER TABLE sessions ADD COLUMN last_msg TEXT NOT NULL DEFAULT ''");
        m_sql.exec("ALTER TABLE sessions ADD COLUMN unread INTEGER NOT NULL DEFAULT 0");
        // The triggers only follow later changes, so the summaries of existing sessions are
        // computed once here.
        m_sql.exec(("UPDATE sessions SET " + sessionSummary()).c_str());
        transaction.commit();
    }
    m_sql.exec(schema().c_str());
    addVisitorColumns(m_sql);
    m_sql.exec(("PRAGMA user_version=" + std::to_string(kSchemaVersion)).c_str());
}

// --- back office ---

std::string SiteDb::addAgent(const std::string &name, const std::string &nickname, const std::string &key)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // The plain key exists only in the return value, as the table keeps its hash. The caller has
    // to pass it on now; it cannot be read back later.
    const std::string agentKey = key.empty() ? randomHex(20) : key;
    {
        // The UNIQUE columns would reject a duplicate anyway; asking first gives the caller an
        // error that says which of name and key is taken.
        Statement taken(m_sql, "SELECT 1 FROM agents WHERE name = ?1");
        if (taken.bind(name).step())
            throw ApiError(kBadField, "客服 " + name + " 已存在");
    }
    {
        Statement sameKey(m_sql, "SELECT 1 FROM agents WHERE key_hash = ?1");
        if (sameKey.bind(sha256Hex(agentKey)).step())
            throw ApiError(kBadField, "这个密钥已被另一位客服使用");
    }
    // work_status is left to its default of 1, so a new agent can receive sessions as soon as it
    // is present.
    Statement insert(m_sql, "INSERT INTO agents(name, nickname, key_hash, created_at) VALUES(?1, ?2, ?3, ?4)");
    insert.bind(name, nickname, sha256Hex(agentKey), nowSeconds()).run();
    return agentKey;
}

// The columns id, name, nickname, avatar, greeting, work_status, created_at, in that order.
AgentRow SiteDb::agentFromRow(Statement &q)
{
    // openSessions is not among these columns and is filled in by listAgents alone. A query that
    // uses this reader must keep the order, since values are fetched by position.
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
    // The first seven columns are the ones agentFromRow expects; the count of open sessions
    // follows as column 7.
    Statement q(m_sql, "SELECT a.id, a.name, a.nickname, a.avatar, a.greeting, a.work_status, a.created_at, "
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

// Returns false when no agent has that name. Closed sessions keep the agent's id, while open ones
// go back to waiting and are handed out by the next assignWaitingLocked, not here.
bool SiteDb::removeAgent(const std::string &name)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::int64_t id = 0;
    {
        Statement q(m_sql, "SELECT id FROM agents WHERE name = ?1");
        if (!q.bind(name).step())
            return false;
        id = q.i64(0);
    }
    // Releasing the sessions and deleting the agent belong together: a deletion alone would leave
    // open sessions with an agent that can no longer poll them.
    Transaction transaction(m_sql);
    // Its open sessions wait for the next online agent.
    Statement release(m_sql, "UPDATE sessions SET agent_id = NULL, assigned_at = NULL "
                             "WHERE agent_id = ?1 AND closed = 0");
    release.bind(id).run();
    Statement drop(m_sql, "DELETE FROM agents WHERE id = ?1");
    drop.bind(id).run();
    transaction.commit();
    // Done after the commit, so the presence is dropped only once the agent is really gone from
    // the table.
    m_presence.forget(id);
    return true;
}

bool SiteDb::isEmpty()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Closed sessions count as well, so a site that has ever had a conversation is not empty even
    // without agents.
    Statement q(m_sql, "SELECT (SELECT COUNT(*) FROM agents) + (SELECT COUNT(*) FROM sessions)");
    return q.step() && q.i64(0) == 0;
}

// --- agents ---

AgentRow SiteDb::agentByKeyLocked(const std::string &key)
{
    if (key.empty())
        throw ApiError(kMissingKey, "缺少客服密钥，请在设置中填写站点发给你的密钥");
    Statement q(m_sql, "SELECT id, name, nickname, avatar, greeting, work_status, created_at "
                       "FROM agents WHERE key_hash = ?1");
    // The lookup compares hashes, and the UNIQUE constraint on key_hash provides the index for it.
    if (!q.bind(sha256Hex(key)).step())
        throw ApiError(kUnknownKey, "客服密钥无效或已被停用，请核对设置中的密钥，或向站点管理员索取新密钥");
    return agentFromRow(q);
}

// Checks the key without marking the agent present, unlike the calls that go through
// presentAgentLocked.
AgentRow SiteDb::agentByKey(const std::string &key)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return agentByKeyLocked(key);
}

// Using the key is what makes an agent present, and assignWaitingLocked gives sessions only to
// agents that are present.
AgentRow SiteDb::presentAgentLocked(const std::string &key)
{
    AgentRow agent = agentByKeyLocked(key);
    m_presence.touch(agent.id);
    return agent;
}

// Gives nullopt for an unknown id. An unset agentId in the result means the session is waiting, or
// was closed before it got an agent.
std::optional<SiteDb::SessionInfo> SiteDb::sessionLocked(std::int64_t sessionId)
{
    Statement q(m_sql, "SELECT id, agent_id, closed, visitor_name FROM sessions WHERE id = ?1");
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

// The common gate for an agent's action on one session. `whenClosed` is the end of the error
// message for a closed session; null lets closed sessions through, as reading the history or
// deleting a message needs. The agent is marked present even when the session is then refused.
SiteDb::AgentSession SiteDb::agentSessionLocked(const std::string &key, std::int64_t sessionId, const char *whenClosed)
{
    AgentSession found;
    found.agent = presentAgentLocked(key);
    const auto s = sessionLocked(sessionId);
    // Another agent's session and a missing one look alike, so ids reveal nothing.
    if (!s || !s->agentId || *s->agentId != found.agent.id)
        throw ApiError(kNoSuchSession, "会话 " + std::to_string(sessionId) + " 不存在或不属于你，请刷新会话列表");
    if (whenClosed && s->closed)
        throw ApiError(kSessionClosed, "会话 " + std::to_string(sessionId) + " " + whenClosed);
    found.session = *s;
    return found;
}

// With `open` false an ended conversation is still returned, so the visitor's poll can report that
// it is closed and show its messages.
SiteDb::SessionInfo SiteDb::visitorSessionLocked(std::int64_t sessionId, bool open)
{
    const auto s = sessionLocked(sessionId);
    if (!s)
        throw ApiError(kUnknownToken, "对话凭证无效，请重新开始对话");
    if (open && s->closed)
        throw ApiError(kSessionClosed, "对话已结束，请重新开始对话");
    return *s;
}

// Turns a client's cursor into one that fits this database. If the last issued id is 40, a cursor
// of 40 stays 40, while 500 or -1 becomes 0 and delivery starts from the first message. Before the
// first message sqlite_sequence has no row for the table, which counts as 0.
std::int64_t SiteDb::effectiveAfter(std::int64_t after)
{
    Statement q(m_sql, "SELECT seq FROM sqlite_sequence WHERE name = 'messages'");
    const std::int64_t lastIssued = q.step() ? q.i64(0) : 0;
    // A cursor beyond every id ever issued comes from another database (a reset site): start over.
    if (after < 0 || after > lastIssued)
        return 0;
    return after;
}

// The rows of a statement that selects MESSAGE_COLUMNS.
std::vector<MessageRow> SiteDb::readMessages(Statement &q)
{
    std::vector<MessageRow> out;
    while (q.step()) {
        MessageRow m;
        m.id = q.i64(0);
        m.sessionId = q.i64(1);
        m.sender = q.text(2);
        m.type = q.text(3);
        m.content = q.text(4);
        m.createdAt = q.i64(5);
        // Column 6 is the file's id. It is NULL when the LEFT JOIN found no file, either because
        // the message has none or because the file's row is gone.
        if (!q.isNull(6)) {
            FileRow f;
            f.id = q.i64(6);
            f.sessionId = q.i64(7);
            f.uploader = q.text(8);
            f.name = q.text(9);
            f.mime = q.text(10);
            f.secret = q.text(11);
            f.size = q.i64(12);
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
    poll.agent = presentAgentLocked(key);
    // Runs before the snapshot because it may write, and so that sessions assigned just now
    // already appear in this reply.
    assignWaitingLocked();
    // One snapshot for the whole reply, and one read lock instead of one per statement.
    Transaction snapshot(m_sql, Transaction::Read);

    bool lapsed = false;
    {
        // Reads the summary columns kept by the triggers, so no messages are counted here. The
        // order of the visitor columns must match the brace initialisation of s.visitor below.
        Statement sessions(m_sql, "SELECT id, visitor_name, unread, last_msg, created_at, visitor_id, page_url, "
                                  "page_title, referrer, device, language, screen, time_zone FROM sessions "
                                  "WHERE agent_id = ?1 AND closed = 0 ORDER BY id");
        sessions.bind(poll.agent.id);
        while (sessions.step()) {
            SessionSummary s;
            s.id = sessions.i64(0);
            s.visitorName = sessions.text(1);
            s.unread = static_cast<int>(sessions.i64(2));
            s.lastMsg = sessions.text(3);
            s.startedAt = sessions.i64(4);
            s.visitor = {sessions.text(5), sessions.text(6),  sessions.text(7),  sessions.text(8),
                         sessions.text(9), sessions.text(10), sessions.text(11), sessions.text(12)};
            // The call stands left of || on purpose: the other way round, the first lapsed notice
            // would stop the later sessions from being asked, and theirs would stay untaken.
            lapsed = m_presence.takeLapsedVisitorTyping(s.id) || lapsed;
            s.visitorTyping = m_presence.isVisitorTyping(s.id);
            if (s.visitorTyping) {
                const auto left = m_presence.visitorTypingLeft(s.id);
                // Keeps the shortest time left over all sessions, with zero meaning none found
                // yet. Times of 3000 ms and 1200 ms give 1200 ms, the moment when the first notice
                // runs out.
                poll.typingLeft = poll.typingLeft.count() ? std::min(poll.typingLeft, left) : left;
            }
            poll.sessions.push_back(std::move(s));
        }
    }
    // A notice that ran out is a change the agent sees, though no write made it.
    if (lapsed)
        m_changes.raiseAgent(poll.agent.id);

    // Only sessions whose newest message is past the cursor can have anything to deliver.
    const std::int64_t from = effectiveAfter(after);
    {
        // The test on last_msg_id skips whole sessions with nothing new, including those where it
        // is NULL; the test on m.id then drops the older messages of the sessions that remain.
        Statement messages(m_sql, "SELECT " MESSAGE_COLUMNS "FROM sessions s JOIN messages m ON m.session_id = s.id "
                                  "LEFT JOIN files f ON f.id = m.file_id "
                                  "WHERE s.agent_id = ?1 AND s.closed = 0 AND s.last_msg_id > ?2 "
                                  "AND m.id > ?2 AND m.deleted = 0 ORDER BY m.id LIMIT ?3");
        messages.bind(poll.agent.id, from, static_cast<std::int64_t>(limit));
        poll.messages = readMessages(messages);
    }
    // Messages come in order of id, so a reply cut by the limit continues at the next poll. With
    // cursor 10, limit 2 and messages 11, 14 and 15, this poll returns 14 and the next one
    // delivers 15. Without messages the corrected cursor goes back, not the one the client sent.
    poll.cursor = poll.messages.empty() ? from : poll.messages.back().id;
    snapshot.commit();
    // Read after the raise for lapsed notices and still under the mutex, so the version covers
    // what this reply shows and a held poll is not woken for it again.
    poll.version = m_changes.agentVersion(poll.agent.id);
    return poll;
}

void SiteDb::setWorkStatus(const std::string &key, int status, const std::optional<std::string> &greeting)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const AgentRow agent = presentAgentLocked(key);
    // An absent greeting is bound as NULL, and COALESCE then keeps the stored one. An empty string
    // is a value and clears it.
    Statement q(m_sql, "UPDATE agents SET work_status = ?1, greeting = COALESCE(?2, greeting) WHERE id = ?3");
    q.bind(status, greeting, agent.id).run();
    m_changes.raiseAgent(agent.id);
    // The call has just marked this agent present, so waiting sessions can go to it at once
    // instead of at its next poll.
    if (status == 1)
        assignWaitingLocked();
}

void SiteDb::setProfile(const std::string &key, const std::optional<std::string> &nickname,
                        const std::optional<std::string> &avatar)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const AgentRow agent = presentAgentLocked(key);
    // As with the greeting, an absent value keeps what is stored and an empty one replaces it.
    Statement q(m_sql, "UPDATE agents SET nickname = COALESCE(?1, nickname), avatar = COALESCE(?2, avatar) "
                       "WHERE id = ?3");
    q.bind(nickname, avatar, agent.id).run();
    m_changes.raiseAgent(agent.id);
    // The visitors see the nickname.
    Statement open(m_sql, "SELECT id FROM sessions WHERE agent_id = ?1 AND closed = 0");
    open.bind(agent.id);
    while (open.step())
        m_changes.raiseSession(open.i64(0));
}

void SiteDb::setAgentTyping(const std::string &key, std::int64_t sessionId, bool typing)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // No text for closed sessions is passed, so a late notice for an ended conversation is not an
    // error; the test below merely stops the typing state.
    const AgentSession s = agentSessionLocked(key, sessionId);
    if (typing && !s.session.closed)
        m_presence.startTyping(sessionId);
    else
        m_presence.stopTyping(sessionId);
    // Only the visitor is shown that the agent types, so the agent's own poll is not woken.
    m_changes.raiseSession(sessionId);
}

void SiteDb::closeSession(const std::string &key, std::int64_t sessionId)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Closing a session twice is refused here, so closed_at keeps the time of the first closing.
    const AgentSession s = agentSessionLocked(key, sessionId, "已经结束");
    Statement q(m_sql, "UPDATE sessions SET closed = 1, closed_at = ?1 WHERE id = ?2");
    q.bind(nowSeconds(), sessionId).run();
    m_presence.stopTyping(sessionId);
    // Wakes both sides: the visitor has to learn that the conversation ended, and the agent's list
    // loses the session.
    raiseSessionLocked(s.session);
}

void SiteDb::deleteMessage(const std::string &key, std::int64_t sessionId, std::int64_t messageId)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const AgentSession s = agentSessionLocked(key, sessionId);
    // The row is only flagged, because pollVisitor must still be able to name it to a page that
    // shows it already. The condition on `deleted` makes a second deletion match nothing, which is
    // reported below as a missing message.
    Statement q(m_sql, "UPDATE messages SET deleted = 1 WHERE id = ?1 AND session_id = ?2 AND deleted = 0");
    q.bind(messageId, sessionId).run();
    if (m_sql.changes() == 0)
        throw ApiError(kNoSuchMessage, "消息 " + std::to_string(messageId) + " 不在这个会话里，可能已被删除");
    raiseSessionLocked(s.session);
}

std::vector<MessageRow> SiteDb::agentHistory(const std::string &key, std::int64_t sessionId)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Called for its checks only. Closed sessions pass, so an agent can still read the history of
    // an ended conversation.
    agentSessionLocked(key, sessionId);
    Statement q(m_sql, "SELECT " MESSAGE_COLUMNS "FROM messages m LEFT JOIN files f ON f.id = m.file_id "
                       "WHERE m.session_id = ?1 AND m.deleted = 0 ORDER BY m.id");
    q.bind(sessionId);
    return readMessages(q);
}

// Returns 0 for text and ignores the file id that came with it. For the other types the file must
// exist and belong to this very session.
std::int64_t SiteDb::checkedFileLocked(std::int64_t sessionId, const std::string &type, std::int64_t fileId)
{
    if (type == "text")
        return 0;
    Statement q(m_sql, "SELECT session_id FROM files WHERE id = ?1");
    // A file of another session is not there for this one, whatever its id.
    if (!q.bind(fileId).step() || q.i64(0) != sessionId)
        throw ApiError(kNoSuchFile, "文件 " + std::to_string(fileId) + " 不存在或不属于这个会话，请重新上传");
    return fileId;
}

// Only writes the row; the insert trigger updates the session's summary. Raising the events is
// left to the caller, which knows whether a transaction must be committed first.
std::int64_t SiteDb::insertMessageLocked(std::int64_t sessionId, const std::string &sender,
                                         std::optional<std::int64_t> agentId, const std::string &type,
                                         const std::string &content, std::optional<std::int64_t> fileId, bool greeting,
                                         std::int64_t createdAt)
{
    Statement q(m_sql, "INSERT INTO messages(session_id, sender, agent_id, type, content, file_id, greeting, "
                       "created_at) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
    q.bind(sessionId, sender, agentId, type, content, fileId, greeting ? 1 : 0, createdAt).run();
    // The trigger only updates sessions and inserts nothing, so the last insert id is still that
    // of the message.
    return m_sql.lastInsertId();
}

std::int64_t SiteDb::agentSend(const std::string &key, std::int64_t sessionId, const std::string &type,
                               const std::string &content, std::int64_t fileId)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const AgentSession s = agentSessionLocked(key, sessionId, "已结束，访客收不到新消息");
    requireType(type);
    std::optional<std::int64_t> file;
    std::string text = content;
    if (type != "text") {
        file = checkedFileLocked(sessionId, type, fileId);
        // A file sent without a caption takes the file's name as its content, which the session
        // list shows: blank content with "a.pdf" is stored as "a.pdf". Content that is not blank
        // is stored untrimmed.
        if (trim(text).empty()) {
            Statement name(m_sql, "SELECT name FROM files WHERE id = ?1");
            if (name.bind(fileId).step())
                text = name.text(0);
        }
    } else if (trim(text).empty()) {
        throw ApiError(kEmptyContent, "消息内容不能为空");
    }
    // The message ends the typing notice, so the visitor does not see both together.
    m_presence.stopTyping(sessionId);
    const std::int64_t id = insertMessageLocked(sessionId, "agent", s.agent.id, type, text, file, false, nowSeconds());
    raiseSessionLocked(s.session);
    return id;
}

// Checks that the agent may upload to the session, without storing anything, and returns the
// agent's id.
std::int64_t SiteDb::checkAgentUpload(const std::string &key, std::int64_t sessionId)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return agentSessionLocked(key, sessionId, "已结束，访客收不到新文件").agent.id;
}

// --- assignment ---

void SiteDb::assignWaitingLocked()
{
    // The ids are collected first, so that the SELECT on sessions is finished before the loop
    // below updates the same table. Lowest id first means the longest waiting visitor is served
    // first.
    std::vector<std::int64_t> waiting;
    {
        // A visitor who has not written yet costs no agent anything: junk starts never reach one.
        Statement q(m_sql, "SELECT id FROM sessions WHERE agent_id IS NULL AND closed = 0 AND EXISTS "
                           "(SELECT 1 FROM messages m WHERE m.session_id = sessions.id AND m.sender = 'visitor') "
                           "ORDER BY id");
        while (q.step())
            waiting.push_back(q.i64(0));
    }
    // The usual case for a poll: one read and no write transaction.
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
        // Open sessions are counted once here; the loop below keeps the numbers current in memory.
        Statement q(m_sql, "SELECT a.id, a.greeting, "
                           "(SELECT COUNT(*) FROM sessions s WHERE s.agent_id = a.id AND s.closed = 0) "
                           "FROM agents a WHERE a.work_status = 1 ORDER BY a.id");
        // Work status is stored in the database but presence only in memory, so the second
        // condition is checked here. An agent set to online that has stopped calling gets nothing.
        while (q.step())
            if (m_presence.isPresent(q.i64(0)))
                online.push_back({q.i64(0), q.text(1), q.i64(2)});
    }
    if (online.empty())
        return;

    std::vector<std::pair<std::int64_t, std::int64_t>> assigned;
    // One transaction covers every assignment and its greeting, so no other connection sees a
    // session assigned without its greeting.
    Transaction transaction(m_sql);
    for (std::int64_t sessionId : waiting) {
        // Fewest open sessions first; among equals the agent that was created first.
        auto best = std::min_element(online.begin(), online.end(), [](const Candidate &a, const Candidate &b) {
            return a.open != b.open ? a.open < b.open : a.id < b.id;
        });
        Statement assign(m_sql, "UPDATE sessions SET agent_id = ?1, assigned_at = ?2 "
                                "WHERE id = ?3 AND agent_id IS NULL");
        assign.bind(best->id, nowSeconds(), sessionId).run();
        // The greeting is stored as the agent's message but flagged, so what the visitor has
        // already written stays unread. A blank greeting sends nothing.
        if (!trim(best->greeting).empty())
            insertMessageLocked(sessionId, "agent", best->id, "text", best->greeting, std::nullopt, true, nowSeconds());
        // Without this, all waiting sessions of one round would go to the same agent.
        ++best->open;
        assigned.emplace_back(best->id, sessionId);
    }
    transaction.commit();
    // Raised only after the commit, so a poll that wakes up finds the assignment in the database.
    for (const auto &[agentId, sessionId] : assigned) {
        m_changes.raiseAgent(agentId);
        m_changes.raiseSession(sessionId);
    }
}

// Sets the agent directly, without looking at presence or load and without sending a greeting.
void SiteDb::assignSession(std::int64_t sessionId, const std::string &agentName)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    Statement q(m_sql, "UPDATE sessions SET agent_id = (SELECT id FROM agents WHERE name = ?1), assigned_at = ?2 "
                       "WHERE id = ?3");
    q.bind(agentName, nowSeconds(), sessionId).run();
    // The session is read again by its id after the update, so the event reaches the agent just
    // assigned.
    raiseSessionLocked(sessionId);
}

void SiteDb::configureAgent(const std::string &name, const std::string &avatar, int workStatus,
                            const std::string &greeting)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Replaces all three values, unlike setProfile and setWorkStatus, which can keep old ones. An
    // unknown name matches no row and changes nothing.
    Statement q(m_sql, "UPDATE agents SET avatar = ?1, work_status = ?2, greeting = ?3 WHERE name = ?4");
    q.bind(avatar, workStatus, greeting, name).run();
}

// --- visitors ---

NewSession SiteDb::startSession(const std::string &visitorName, int maxWaiting, std::int64_t silentExpirySeconds)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Has to come before the count below, or abandoned starts would still use up places and turn
    // real visitors away. Zero or less turns it off.
    if (silentExpirySeconds > 0) {
        // Started and never written in: ended, so that they hold no place among the waiting.
        Statement expire(m_sql, "UPDATE sessions SET closed = 1, closed_at = ?1 WHERE agent_id IS NULL AND closed = 0 "
                                "AND created_at < ?2 AND NOT EXISTS (SELECT 1 FROM messages m WHERE m.session_id = "
                                "sessions.id AND m.sender = 'visitor') RETURNING id");
        const std::int64_t now = nowSeconds();
        // With now at 10000 and an expiry of 1800 seconds, sessions created before 8200 are
        // closed.
        expire.bind(now, now - silentExpirySeconds);
        while (expire.step())
            m_changes.raiseSession(expire.i64(0));
    }
    if (maxWaiting > 0) {
        // Counts every open session without an agent, including those whose visitor has not
        // written yet. With a limit of 200, a visitor is let in at 199 waiting and refused at 200.
        Statement waiting(m_sql, "SELECT COUNT(*) FROM sessions WHERE agent_id IS NULL AND closed = 0");
        if (waiting.step() && waiting.i64(0) >= maxWaiting)
            throw ApiError(kSiteBusy, "客服繁忙，请稍后再试", 503);
    }
    NewSession created;
    // The token leaves only through this return value; the table gets its hash, which
    // sessionForToken compares later.
    created.token = randomHex(24);
    {
        Statement q(m_sql, "INSERT INTO sessions(token_hash, visitor_name, created_at) VALUES(?1, ?2, ?3)");
        q.bind(sha256Hex(created.token), visitorName, nowSeconds()).run();
        created.id = m_sql.lastInsertId();
    }
    // The default name contains the session's id, which is known only after the insert, hence the
    // second statement. Session 17 becomes "访客17".
    if (visitorName.empty()) {
        Statement name(m_sql, "UPDATE sessions SET visitor_name = ?1 WHERE id = ?2");
        name.bind("访客" + std::to_string(created.id), created.id).run();
    }
    // The new session has no message yet and is not eligible itself; this serves others that are
    // still waiting.
    assignWaitingLocked();
    return created;
}

// Resolves tokens of closed sessions too; the methods that take the session id decide whether it
// has to be open.
std::int64_t SiteDb::sessionForToken(const std::string &token)
{
    if (token.empty())
        throw ApiError(kMissingToken, "缺少对话凭证，请重新开始对话");
    std::lock_guard<std::mutex> lock(m_mutex);
    Statement q(m_sql, "SELECT id FROM sessions WHERE token_hash = ?1");
    if (!q.bind(sha256Hex(token)).step())
        throw ApiError(kUnknownToken, "对话凭证无效，请重新开始对话");
    return q.i64(0);
}

VisitorPoll SiteDb::pollVisitor(std::int64_t sessionId, std::int64_t after, std::size_t limit)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const SessionInfo s = visitorSessionLocked(sessionId, false);
    VisitorPoll poll;
    poll.sessionId = sessionId;
    poll.visitorName = s.visitorName;
    // Closed wins over an assigned agent, and an open session without an agent is waiting.
    poll.state = s.closed ? VisitorState::Closed : (s.agentId ? VisitorState::Open : VisitorState::Waiting);
    if (s.agentId) {
        // If the agent's row has been removed, the nickname stays as VisitorPoll initialises it.
        Statement agent(m_sql, "SELECT nickname FROM agents WHERE id = ?1");
        if (agent.bind(*s.agentId).step())
            poll.agentNickname = agent.text(0);
    }
    poll.typing = !s.closed && m_presence.isTyping(sessionId);
    if (poll.typing)
        poll.typingLeft = m_presence.typingLeft(sessionId);
    // Taken under the same mutex as the reads below, so no write through this object can fall
    // between the version and the messages.
    poll.version = m_changes.sessionVersion(sessionId);

    const std::int64_t from = effectiveAfter(after);
    {
        Statement q(m_sql, "SELECT " MESSAGE_COLUMNS "FROM messages m LEFT JOIN files f ON f.id = m.file_id "
                           "WHERE m.session_id = ?1 AND m.id > ?2 AND m.deleted = 0 ORDER BY m.id LIMIT ?3");
        q.bind(sessionId, from, static_cast<std::int64_t>(limit));
        poll.messages = readMessages(q);
    }
    poll.cursor = poll.messages.empty() ? from : poll.messages.back().id;
    // All deleted ids of the session are listed, not just those past the cursor, because a message
    // the page received long ago may be deleted at any time.
    Statement deleted(m_sql, "SELECT id FROM messages WHERE session_id = ?1 AND deleted = 1 ORDER BY id");
    deleted.bind(sessionId);
    while (deleted.step())
        poll.deleted.push_back(deleted.i64(0));
    return poll;
}

std::int64_t SiteDb::visitorSend(std::int64_t sessionId, const std::string &type, const std::string &content,
                                 std::int64_t fileId)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const SessionInfo s = visitorSessionLocked(sessionId, true);
    requireType(type);
    if (type == "text" && trim(content).empty())
        throw ApiError(kEmptyContent, "消息内容不能为空");
    // Yields 0 for text, which is stored below as NULL rather than as a file id.
    const std::int64_t file = checkedFileLocked(sessionId, type, fileId);
    m_presence.stopVisitorTyping(sessionId);
    const std::int64_t id =
        insertMessageLocked(sessionId, "visitor", std::nullopt, type, content,
                            type == "text" ? std::nullopt : std::optional<std::int64_t>(file), false, nowSeconds());
    // `s` was read before any assignment, so for a session still waiting this wakes only the
    // visitor's side; assignWaitingLocked raises the agent it picks.
    raiseSessionLocked(s);
    // Must follow the insert: the visitor's first message is what makes the session eligible for
    // an agent.
    assignWaitingLocked();
    return id;
}

void SiteDb::checkVisitorUpload(std::int64_t sessionId)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Only the checks matter: it throws for an unknown or ended session and otherwise returns
    // without a change.
    visitorSessionLocked(sessionId, true);
}

void SiteDb::setVisitorContext(std::int64_t sessionId, const VisitorContext &c)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    visitorSessionLocked(sessionId, true);
    // All eight values are replaced together, so a field that arrives empty clears what was stored
    // before.
    Statement q(m_sql, "UPDATE sessions SET visitor_id = ?1, page_url = ?2, page_title = ?3, referrer = ?4, "
                       "device = ?5, language = ?6, screen = ?7, time_zone = ?8 WHERE id = ?9");
    q.bind(c.visitorId, c.pageUrl, c.pageTitle, c.referrer, c.device, c.language, c.screen, c.timeZone, sessionId)
        .run();
    raiseAgentOfSessionLocked(sessionId);
}

// Refuses an ended conversation, unlike setAgentTyping, which quietly stops the notice there.
void SiteDb::setVisitorTyping(std::int64_t sessionId, bool typing)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    visitorSessionLocked(sessionId, true);
    if (typing)
        m_presence.startVisitorTyping(sessionId);
    else
        m_presence.stopVisitorTyping(sessionId);
    raiseAgentOfSessionLocked(sessionId);
}

// --- files ---

FileRow SiteDb::addFile(std::int64_t sessionId, const std::string &uploader, const std::string &name, std::int64_t size,
                        const std::string &mime)
{
    // Stores only the description of the file. Whether the uploader may use the session is not
    // checked here but in checkAgentUpload and checkVisitorUpload.
    std::lock_guard<std::mutex> lock(m_mutex);
    FileRow f;
    f.sessionId = sessionId;
    f.uploader = uploader;
    f.name = name;
    f.size = size;
    f.mime = mime;
    // Each file gets its own random secret, kept in its row and returned with it.
    f.secret = randomHex(16);
    Statement q(m_sql, "INSERT INTO files(session_id, uploader, name, size, mime, secret, created_at) "
                       "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7)");
    q.bind(sessionId, uploader, name, size, mime, f.secret, nowSeconds()).run();
    f.id = m_sql.lastInsertId();
    return f;
}

void SiteDb::dropFile(std::int64_t fileId)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // An unknown id is no error. A message that pointed to the file would be read without one
    // afterwards, through the LEFT JOIN in the message queries.
    Statement q(m_sql, "DELETE FROM files WHERE id = ?1");
    q.bind(fileId).run();
}

std::optional<FileRow> SiteDb::file(std::int64_t fileId)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // The same columns as the file part of MESSAGE_COLUMNS, but starting at position 0 instead of
    // 6.
    Statement q(m_sql, "SELECT id, session_id, uploader, name, mime, secret, size FROM files WHERE id = ?1");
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

// Inserts a message with a given time and without the checks of agentSend and visitorSend: closed
// sessions, types and file ownership are not looked at. Lists are ordered by id, so the time does
// not move the message; insert older ones first.
std::int64_t SiteDb::addMessageAt(std::int64_t sessionId, const std::string &sender, const std::string &type,
                                  const std::string &content, std::int64_t fileId, std::int64_t createdAt)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::optional<std::int64_t> agentId;
    // An agent's message is credited to the agent the session has now; for a session without one,
    // agent_id stays NULL.
    if (sender == "agent") {
        Statement q(m_sql, "SELECT agent_id FROM sessions WHERE id = ?1");
        if (q.bind(sessionId).step() && !q.isNull(0))
            agentId = q.i64(0);
    }
    const std::int64_t id =
        insertMessageLocked(sessionId, sender, agentId, type, content,
                            fileId > 0 ? std::optional<std::int64_t>(fileId) : std::nullopt, false, createdAt);
    raiseSessionLocked(sessionId);
    return id;
}

// --- held polls ---

void SiteDb::raiseSessionLocked(const SessionInfo &session)
{
    // The visitor's poll waits on the session and the agent's poll on the agent, so a change both
    // can see needs both events.
    m_changes.raiseSession(session.id);
    if (session.agentId)
        m_changes.raiseAgent(*session.agentId);
}

// For callers without a current SessionInfo. It reads the session as it is now and does nothing if
// there is none.
void SiteDb::raiseSessionLocked(std::int64_t sessionId)
{
    if (const auto s = sessionLocked(sessionId))
        raiseSessionLocked(*s);
}

void SiteDb::raiseAgentOfSessionLocked(std::int64_t sessionId)
{
    // Only the agent sees what the visitor's page reports; the visitor's own poll stays held.
    if (const auto s = sessionLocked(sessionId); s && s->agentId)
        m_changes.raiseAgent(*s->agentId);
}

// An agent whose poll is held sends no calls that would renew its presence, yet it must stay
// eligible for new sessions, so the presence is extended by the time of the hold.
void SiteDb::holdPresence(std::int64_t agentId, std::chrono::milliseconds hold)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_presence.holdFor(agentId, hold);
}

} // namespace site

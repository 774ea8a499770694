#pragma once
// All state of the site: agents, visitor sessions, messages and uploaded files in one SQLite
// database, plus who is present and who is typing, which only matter while the server runs.
// Every public operation takes the one lock, so the HTTP threads share a single connection.
#include "changes.h"
#include "presence.h"
#include "sqlite.h"
#include "visitorcontext.h"

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace site {

struct AgentRow
{
    std::int64_t id = 0;
    std::string name;
    std::string nickname;
    std::string avatar;
    std::string greeting;
    int workStatus = 1;
    std::int64_t createdAt = 0;
    int openSessions = 0;
};

struct FileRow
{
    std::int64_t id = 0;
    std::int64_t sessionId = 0;
    std::string uploader;
    std::string name;
    std::string mime;
    std::string secret;
    std::int64_t size = 0;
};

struct MessageRow
{
    std::int64_t id = 0;
    std::int64_t sessionId = 0;
    std::string sender;
    std::string type;
    std::string content;
    std::int64_t createdAt = 0;
    std::optional<FileRow> file;
};

struct SessionSummary
{
    std::int64_t id = 0;
    std::string visitorName;
    std::string lastMsg;
    int unread = 0;
    VisitorContext visitor;
    bool visitorTyping = false;
    std::int64_t startedAt = 0;
};

struct AgentPoll
{
    AgentRow agent;
    std::vector<SessionSummary> sessions;
    // The first visitor's typing notice ends by itself after this, with no event; zero when none shows.
    std::chrono::milliseconds typingLeft{0};
    std::vector<MessageRow> messages;
    std::int64_t cursor = 0;
    // The agent's version when the reply was read (see Changes).
    std::int64_t version = 0;
};

enum class VisitorState { Waiting, Open, Closed };

struct VisitorPoll
{
    std::int64_t sessionId = 0;
    std::string visitorName;
    VisitorState state = VisitorState::Waiting;
    std::string agentNickname;
    bool typing = false;
    // The typing notice ends by itself after this, with no event.
    std::chrono::milliseconds typingLeft{0};
    std::vector<MessageRow> messages;
    std::vector<std::int64_t> deleted;
    std::int64_t cursor = 0;
    std::int64_t version = 0; // the session's
};

struct NewSession
{
    std::int64_t id = 0;
    std::string token;
};

class SiteDb
{
public:
    explicit SiteDb(const std::string &path, SiteTimings timings = {});
    ~SiteDb();
    SiteDb(const SiteDb &) = delete;
    SiteDb &operator=(const SiteDb &) = delete;

    // --- back office (the command line) ---
    // Returns the key; `key` empty makes a new random one. Throws ApiError for a taken name.
    std::string addAgent(const std::string &name, const std::string &nickname, const std::string &key = {});
    std::vector<AgentRow> listAgents();
    bool removeAgent(const std::string &name);
    bool isEmpty();

    // --- the agent API ---
    // Each throws ApiError for an unknown key, a session that is not the agent's, and the like.
    AgentRow agentByKey(const std::string &key);
    AgentPoll pollAgent(const std::string &key, std::int64_t after, std::size_t limit = 500);
    void setWorkStatus(const std::string &key, int status, const std::optional<std::string> &greeting);
    void setProfile(const std::string &key, const std::optional<std::string> &nickname,
                    const std::optional<std::string> &avatar);
    void setAgentTyping(const std::string &key, std::int64_t sessionId, bool typing);
    void closeSession(const std::string &key, std::int64_t sessionId);
    void deleteMessage(const std::string &key, std::int64_t sessionId, std::int64_t messageId);
    std::vector<MessageRow> agentHistory(const std::string &key, std::int64_t sessionId);
    std::int64_t agentSend(const std::string &key, std::int64_t sessionId, const std::string &type,
                           const std::string &content, std::int64_t fileId);
    // Checks that the agent may put a file into the session; returns the agent's id.
    std::int64_t checkAgentUpload(const std::string &key, std::int64_t sessionId);

    // --- the visitor API ---
    // Refused (HTTP 503) while `maxWaiting` sessions already wait for an agent; 0 takes any number.
    // A session is assigned to an agent once its visitor has written; one still silent after
    // `silentExpirySeconds` (0: never) is ended when the next visitor starts.
    NewSession startSession(const std::string &visitorName, int maxWaiting = 0, std::int64_t silentExpirySeconds = 0);
    std::int64_t sessionForToken(const std::string &token);
    VisitorPoll pollVisitor(std::int64_t sessionId, std::int64_t after, std::size_t limit = 500);
    std::int64_t visitorSend(std::int64_t sessionId, const std::string &type, const std::string &content,
                             std::int64_t fileId);
    void checkVisitorUpload(std::int64_t sessionId);
    // What the page reports of where the visitor is; replaces what the session had.
    void setVisitorContext(std::int64_t sessionId, const VisitorContext &context);
    // Only that the visitor types, never what: it lapses by itself like the agent's.
    void setVisitorTyping(std::int64_t sessionId, bool typing);

    // --- files ---
    FileRow addFile(std::int64_t sessionId, const std::string &uploader, const std::string &name, std::int64_t size,
                    const std::string &mime);
    void dropFile(std::int64_t fileId);
    std::optional<FileRow> file(std::int64_t fileId);

    // --- held polls ---
    // Raised by every write here; other code raises what it changes itself through it
    // (raiseAgent for what an agent must see, raiseSession for a visitor).
    Changes &changes() { return m_changes; }
    // An agent whose poll is held stays present for the hold.
    void holdPresence(std::int64_t agentId, std::chrono::milliseconds hold);

    // --- demo data ---
    // Writes a message with a chosen time, as if it had been written then.
    std::int64_t addMessageAt(std::int64_t sessionId, const std::string &sender, const std::string &type,
                              const std::string &content, std::int64_t fileId, std::int64_t createdAt);
    void assignSession(std::int64_t sessionId, const std::string &agentName);
    // Sets what the workbench would set, without counting as the agent's presence.
    void configureAgent(const std::string &name, const std::string &avatar, int workStatus,
                        const std::string &greeting);

private:
    struct SessionInfo
    {
        std::int64_t id = 0;
        std::optional<std::int64_t> agentId;
        bool closed = false;
        std::string visitorName;
    };
    struct AgentSession
    {
        AgentRow agent;
        SessionInfo session;
    };

    static AgentRow agentFromRow(Statement &q);
    // A change both sides of a session must see: its visitor and, once it has one, its agent.
    void raiseSessionLocked(const SessionInfo &session);
    void raiseSessionLocked(std::int64_t sessionId);
    void raiseAgentOfSessionLocked(std::int64_t sessionId);
    void createSchema();

    AgentRow agentByKeyLocked(const std::string &key);
    // The key's agent, present from now on: every agent request starts here.
    AgentRow presentAgentLocked(const std::string &key);
    // The start of an agent's action on a session: the present agent and its own session. With
    // `whenClosed`, an ended session is refused with "会话 N " + whenClosed.
    AgentSession agentSessionLocked(const std::string &key, std::int64_t sessionId, const char *whenClosed = nullptr);
    // The visitor's session; with `open`, an ended one is refused.
    SessionInfo visitorSessionLocked(std::int64_t sessionId, bool open);
    std::optional<SessionInfo> sessionLocked(std::int64_t sessionId);
    void assignWaitingLocked();
    std::int64_t insertMessageLocked(std::int64_t sessionId, const std::string &sender,
                                     std::optional<std::int64_t> agentId, const std::string &type,
                                     const std::string &content, std::optional<std::int64_t> fileId, bool greeting,
                                     std::int64_t createdAt);
    std::int64_t checkedFileLocked(std::int64_t sessionId, const std::string &type, std::int64_t fileId);
    static std::vector<MessageRow> readMessages(Statement &q);
    std::int64_t effectiveAfter(std::int64_t after);

    Connection m_sql;
    std::mutex m_mutex;
    Presence m_presence;
    Changes m_changes;
};

} // namespace site

/*
 * Connects HTTP routes to the database and its change notices. install registers handlers that
 * capture this object, so it must live as long as they can be called. An agent's form request to
 * /plugin.php becomes Fields and an ApiCall, and handleApi's table picks the api method, which
 * answers from m_db or throws ApiError. Visitor routes go to their own handlers, starting and
 * sending only after a per-address limiter agrees. Changes in the database wake parked polls
 * through the listener that install sets and the destructor removes.
 */
#include "site.h"

#include "sitehttp.h"
#include "siteserver.h"
#include "visitorcontext.h"

#include <httplib.h>
#include <map>
#include <regex>

namespace site {

using httplib::ContentReader;
using httplib::Request;
using httplib::Response;

namespace {

// Both limits are inclusive: a nickname of length 32 passes and 33 is refused.
constexpr std::size_t kMaxNickname = 32;
constexpr std::size_t kMaxGreeting = 500;

// Accepts the numbers 01 to 70 in either folder, so male/00.gif and male/71.gif fail. The pattern
// is compiled once, on first use.
const std::regex &avatarPattern()
{
    static const std::regex pattern("(male|female)/(0[1-9]|[1-6][0-9]|70)\\.gif");
    return pattern;
}

// The status is set after sendError, so 429 stands whatever that call left there.
void refuseTooMany(Response &res, const std::string &msg)
{
    sendError(res, kTooManyRequests, msg);
    res.status = 429;
}

} // namespace

// The limiters read m_options and not the moved-from parameter, so m_options has to be declared
// before them in the class: members are initialised in declaration order. The fixed limit for
// context reports allows 60 at once and then one per second.
Site::Site(SiteDb &db, SiteOptions options)
    : m_db(db)
    , m_options(std::move(options))
    , m_startLimit(m_options.startsPerMinute, std::chrono::minutes(1))
    , m_sendLimit(m_options.sendsPerSecond, std::chrono::seconds(1))
    // A page reports a change or a keystroke every few seconds at most; more is a script.
    , m_contextLimit(60, std::chrono::minutes(1))
{}

// m_db is held by reference and can outlive this object, while the listener points at the server's
// parking. Taking it off here means the server only has to exist for as long as this object does.
Site::~Site()
{
    m_db.changes().setListener({});
}

std::string Site::baseUrl(const Request &req) const
{
    if (!m_options.publicUrl.empty())
        return m_options.publicUrl;
    static const std::regex hostPattern("[A-Za-z0-9.\\-]+(:[0-9]{1,5})?|\\[[0-9A-Fa-f:.]+\\](:[0-9]{1,5})?");
    const std::string host = req.get_header_value("Host");
    if (std::regex_match(host, hostPattern))
        return "http://" + host;
    return "http://" + m_options.fallbackHost;
}

void Site::install(httplib::Server &server)
{
    // Every reply carries these, the library's own refusals of a broken request included.
    server.set_default_headers({{"X-Content-Type-Options", "nosniff"}, {"Referrer-Policy", "no-referrer"}});
    // Only a SiteServer has parking; for another kind of Server the cast gives null and no
    // listener is set. The notified key is the one a poll was parked under, so both sides must
    // build it the same way, as apiPoll does with Changes::agentKey.
    if (auto *parking = dynamic_cast<SiteServer *>(&server))
        m_db.changes().setListener([parking](const std::string &key) { parking->parking().notify(key); });

    server.Get(R"(/plugin\.php)", [this](const Request &req, Response &res) {
        guarded(res, [&] {
            checkEndpoint(req);
            handleApi(req, res, Fields(req, {}), true);
        });
    });
    // Multipart bodies are handed to handleUpload with the reader untouched, before readForm could
    // consume them. Its last argument is false here and true on the visitor route.
    server.Post(R"(/plugin\.php)", [this](const Request &req, Response &res, const ContentReader &reader) {
        if (req.is_multipart_form_data()) {
            handleUpload(req, res, reader, false);
            return;
        }
        guarded(res, [&] {
            const Fields fields(req, readForm(req, reader, m_options.maxFormBody));
            checkEndpoint(req);
            handleApi(req, res, fields, false);
        });
    });

    // The token is taken before the handler gets the reader, so a refused start never reaches
    // handleVisitorStart. Starting and sending have separate buckets, and using up one leaves the
    // other alone.
    server.Post("/visitor/start", [this](const Request &req, Response &res, const ContentReader &reader) {
        if (!m_startLimit.take(req.remote_addr))
            return refuseTooMany(res, "开始对话太频繁，请稍后再试");
        handleVisitorStart(req, res, reader);
    });
    server.Post("/visitor/send", [this](const Request &req, Response &res, const ContentReader &reader) {
        if (!m_sendLimit.take(req.remote_addr))
            return refuseTooMany(res, "发送太快，请稍等片刻再发");
        handleVisitorSend(req, res, reader);
    });
    server.Post("/visitor/upload", [this](const Request &req, Response &res, const ContentReader &reader) {
        if (!req.is_multipart_form_data()) {
            // The callback returns true to keep the reader going, so the body is read and dropped
            // before the error is written.
            reader([](const char *, std::size_t) { return true; });
            sendError(res, kNoFile, "没有收到文件，请重新选择文件");
            return;
        }
        handleUpload(req, res, reader, true);
    });
    installVisitorContext(server);
    server.Get("/visitor/poll", [this](const Request &req, Response &res) { handleVisitorPoll(req, res); });
    server.Get("/visitor/emoji", [this](const Request &, Response &res) { handleEmojiList(res); });

    // Eighteen digits at most always fit a signed 64-bit integer.
    server.Get(R"(/files/([0-9]{1,18})/([0-9a-f]{32}))",
               [this](const Request &req, Response &res) { handleFile(req, res); });
    // The name can hold no slash and no dot except the one before png, so the asset path stays
    // directly under emoji/.
    server.Get(R"(/emoji/([A-Za-z0-9_\-]+\.png))",
               [this](const Request &req, Response &res) { handleAsset("emoji/" + req.matches[1].str(), res); });
    server.Get("/", [this](const Request &, Response &res) { handleAsset("page/index.html", res); });
    server.Get(R"(/(page\.css|page\.js))",
               [this](const Request &req, Response &res) { handleAsset("page/" + req.matches[1].str(), res); });

    // Browsers ask for it on every visit; the page has no icon of its own.
    server.Get("/favicon.ico", [](const Request &, Response &res) { res.status = 204; });

    // Fills in replies that failed without a body, such as an unknown route. One that has a body,
    // like the 429 from refuseTooMany, is left as it is. API and visitor paths get the error
    // format their clients read, other paths plain text.
    server.set_error_handler([this](const Request &req, Response &res) {
        if (!res.body.empty())
            return;
        if (req.path == "/plugin.php" || req.path.rfind("/visitor/", 0) == 0) {
            // Kept before sendError and put back afterwards, so the client still sees the original
            // code; an unknown /visitor/ path stays a 404 and names 404 in its message.
            const int status = res.status;
            // The library refuses bodies beyond its payload limit before any handler runs.
            if (status == 413)
                sendError(res, kFileTooLarge,
                          "提交的内容太大，文件上限为 " + formatSize(m_options.maxUpload) + "，请压缩或分开后再发送");
            else
                sendError(res, kBadEndpoint, "接口地址无效（HTTP " + std::to_string(status) + "）");
            res.status = status;
        } else {
            res.set_content("404 找不到该页面\n", "text/plain; charset=utf-8");
        }
    });
    // The exception's own text goes to the error log only, and the client gets a general message.
    // Something thrown that is not a std::exception is logged with the initial text.
    server.set_exception_handler([](const Request &, Response &res, std::exception_ptr ep) {
        std::string what = "unknown exception";
        try {
            std::rethrow_exception(ep);
        } catch (const std::exception &e) {
            what = e.what();
        } catch (...) {
        }
        std::cerr << "korvanesti-site: " << what << std::endl;
        sendError(res, kServerError, "站点内部错误，请稍后重试");
        res.status = 500;
    });
}

// --- the agent API ---

void Site::handleApi(const Request &req, Response &res, const Fields &fields, bool byGet)
{
    // The flag decides which actions are refused over GET; a new action that alters anything must
    // set it.
    struct Action
    {
        bool changesState;
        void (Site::*run)(const ApiCall &);
    };
    static const std::map<std::string, Action> actions = {
        {"agent_poll", {false, &Site::apiPoll}},
        {"bind_check", {false, &Site::apiBindCheck}},
        {"agent_typing", {true, &Site::apiTyping}},
        {"close_session", {true, &Site::apiCloseSession}},
        {"delete_message", {true, &Site::apiDeleteMessage}},
        {"agent_status", {true, &Site::apiStatus}},
        {"agent_history", {true, &Site::apiHistory}},
        {"agent_send", {true, &Site::apiSend}},
        {"upload", {true, &Site::apiUploadWithoutFile}},
    };
    const std::string action = fields.get("action").value_or(std::string());
    const ApiCall call{req, res, fields, fields.text("key")};
    const auto it = actions.find(action);
    if (action.empty())
        throw ApiError(kMissingAction, "缺少参数 action");
    // By GET, an unknown action is refused as the wrong method too; kUnknownAction is reached by
    // POST only. At most 40 bytes of the name are echoed, which bounds the message.
    if (byGet && (it == actions.end() || it->second.changesState))
        throw ApiError(kWrongMethod, "操作 " + action.substr(0, 40) + " 需要用 POST 提交");
    if (it == actions.end())
        throw ApiError(kUnknownAction, "未知的操作：" + action.substr(0, 40));
    (this->*it->second.run)(call);
}

// Takes a snapshot first, then either lets holdPoll keep the request or writes the snapshot out.
// The hold is limited to the typing notice's remaining time, so that its end gets reported: with
// 3200 ms left the limit is 3200 ms, and with zero it is pollWaitMaxMs. The lambda compares the
// agent's current version with the snapshot's, which reveals a change made after pollAgent read
// it.
void Site::apiPoll(const ApiCall &call)
{
    const AgentPoll poll = m_db.pollAgent(call.key, call.fields.integerOr("after", 0));
    const std::int64_t agentId = poll.agent.id;
    std::chrono::milliseconds held{0};
    if (holdPoll(
            call.fields, !poll.messages.empty(), poll.version, Changes::agentKey(agentId),
            poll.typingLeft.count() ? poll.typingLeft : std::chrono::milliseconds(m_options.pollWaitMaxMs),
            [this, agentId, seen = poll.version] { return m_db.changes().agentVersion(agentId) != seen; }, &held)) {
        // A held agent sends no requests meanwhile, so its presence is extended by the time
        // holdPoll reported. Nothing may be written to the response on this path.
        m_db.holdPresence(agentId, held);
        return;
    }
    const std::string base = baseUrl(call.req);
    JsonWriter w;
    w.beginObject()
        .key("agent_avatar")
        .value(poll.agent.avatar)
        .key("agent_greeting")
        .value(poll.agent.greeting)
        .key("agent_name")
        .value(poll.agent.name)
        .key("agent_nickname")
        .value(poll.agent.nickname)
        .key("cursor")
        .value(poll.cursor)
        .key("messages")
        .beginArray();
    for (const auto &m : poll.messages)
        writeMessage(w, m, base, true, false);
    w.endArray();
    // Keys are written in alphabetical order, so the two that depend on holdsPolls sit at separate
    // places and the test is made twice. The `sv` further down is the version this snapshot was
    // taken at.
    if (holdsPolls())
        w.key("poll_wait_max_ms").value(m_options.pollWaitMaxMs);
    w.key("sessions").beginArray();
    for (const auto &s : poll.sessions) {
        w.beginObject()
            .key("id")
            .value(s.id)
            .key("last_msg")
            .value(s.lastMsg)
            .key("unread")
            .value(s.unread)
            .key("visitor");
        writeVisitorObject(w, s.visitor, s.visitorTyping, s.startedAt);
        w.key("visitor_name").value(s.visitorName).endObject();
    }
    w.endArray();
    if (holdsPolls())
        w.key("sv").value(poll.version);
    w.key("work_status").value(poll.agent.workStatus).endObject();
    sendOkWritten(call.res, w);
}

void Site::apiBindCheck(const ApiCall &call)
{
    // An empty avatar stays empty and does not become the bare prefix. apiPoll sends the same
    // field without the prefix.
    const AgentRow agent = m_db.agentByKey(call.key);
    // The avatar as an address below "/cs_avatar/", which the workbench takes the key from; the
    // upload limit, so that a file too large is refused before it is sent.
    json data = {{"agent_name", agent.name},
                 {"agent_nickname", agent.nickname},
                 {"agent_greeting", agent.greeting},
                 {"agent_avatar", agent.avatar.empty() ? std::string() : "/cs_avatar/" + agent.avatar},
                 {"max_upload", m_options.maxUpload},
                 {"visitor_context", 1}};
    if (holdsPolls())
        data["poll_wait_max_ms"] = m_options.pollWaitMaxMs;
    sendOk(call.res, std::move(data));
}

void Site::apiTyping(const ApiCall &call)
{
    // Only "1", with surrounding blanks ignored, switches the notice on; any other value switches
    // it off.
    m_db.setAgentTyping(call.key, call.fields.integer("session_id"), trim(call.fields.text("typing")) == "1");
    sendOk(call.res);
}

void Site::apiCloseSession(const ApiCall &call)
{
    m_db.closeSession(call.key, call.fields.integer("session_id"));
    sendOk(call.res);
}

void Site::apiDeleteMessage(const ApiCall &call)
{
    m_db.deleteMessage(call.key, call.fields.integer("session_id"), call.fields.integer("message_id"));
    sendOk(call.res);
}

// Either pair of fields, or both: work status with its greeting, nickname with avatar.
void Site::apiStatus(const ApiCall &call)
{
    const Fields &fields = call.fields;
    bool handled = false;
    // The work status is what opens this part: a greeting sent alone is not handled and ends in
    // kMissingField.
    if (fields.get("work_status")) {
        const std::int64_t status = fields.integer("work_status");
        // Checked as a 64-bit value, so the later cast to int cannot turn a huge number into a
        // valid status.
        if (status < 1 || status > 3)
            throw ApiError(kBadWorkStatus, "工作状态无效，应为 1（在线）、2（忙碌）或 3（离开）");
        const auto greeting = fields.optionalText("greeting");
        if (greeting && utf8Length(*greeting) > kMaxGreeting)
            throw ApiError(kTooLong, "欢迎语太长，最多 " + std::to_string(kMaxGreeting) + " 个字");
        m_db.setWorkStatus(call.key, static_cast<int>(status), greeting);
        handled = true;
    }
    if (fields.get("nickname") || fields.get("avatar")) {
        auto nickname = fields.optionalText("nickname");
        auto avatar = fields.optionalText("avatar");
        if (nickname) {
            // Trimmed before measuring, so blanks at the ends don't count towards the limit and
            // are not stored.
            nickname = trim(*nickname);
            if (utf8Length(*nickname) > kMaxNickname)
                throw ApiError(kTooLong, "昵称太长，最多 " + std::to_string(kMaxNickname) + " 个字");
        }
        // An empty avatar skips the pattern and is stored as empty, the case apiBindCheck provides
        // for.
        if (avatar && !avatar->empty() && !std::regex_match(*avatar, avatarPattern()))
            throw ApiError(kBadAvatar, "头像无效，应为内置头像之一，例如 male/01.gif");
        m_db.setProfile(call.key, nickname, avatar);
        handled = true;
    }
    if (!handled)
        throw ApiError(kMissingField, "缺少参数：work_status 与 greeting，或 nickname 与 avatar");
    sendOk(call.res);
}

void Site::apiHistory(const ApiCall &call)
{
    const std::vector<MessageRow> history = m_db.agentHistory(call.key, call.fields.integer("session_id"));
    const std::string base = baseUrl(call.req);
    JsonWriter w;
    w.beginObject().key("messages").beginArray();
    for (const auto &m : history)
        writeMessage(w, m, base, false, false);
    w.endArray().endObject();
    sendOkWritten(call.res, w);
}

void Site::apiSend(const ApiCall &call)
{
    const Fields &fields = call.fields;
    const std::string type = fields.get("type").value_or(std::string("text"));
    const std::string content = fields.text("content");
    // file_id is read just for images and files; other types pass 0 and need no such field. The
    // type itself goes to agentSend as given, "text" when it is absent.
    const std::int64_t fileId = type == "image" || type == "file" ? fields.integer("file_id") : 0;
    const std::int64_t id = m_db.agentSend(call.key, fields.integer("session_id"), type, content, fileId);
    sendOk(call.res, {{"message_id", id}});
}

// The POST route sends multipart bodies to handleUpload before any action is looked up, so this is
// reached only when an upload came in another encoding.
void Site::apiUploadWithoutFile(const ApiCall &)
{
    throw ApiError(kNoFile, "上传文件需要用 multipart/form-data 提交");
}

} // namespace site

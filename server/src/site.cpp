#include "site.h"

#include "apierror.h"
#include "assets.h"
#include "emoji.h"
#include "util.h"

#include <cstdio>
#include <fstream>
#include <httplib.h>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>

namespace site {

using json = nlohmann::json;
using httplib::ContentReader;
using httplib::Request;
using httplib::Response;

namespace {

constexpr const char *kApiId = "krvn_kf:api";
constexpr std::size_t kMaxTextField = 64 * 1024;
constexpr std::size_t kMaxNickname = 32;
constexpr std::size_t kMaxGreeting = 500;
constexpr std::size_t kMaxVisitorName = 32;

void sendJson(Response &res, const json &body)
{
    res.status = 200;
    // Invalid UTF-8 cannot get in, but a dump must never throw halfway through a reply.
    res.set_content(body.dump(-1, ' ', false, json::error_handler_t::replace), "application/json; charset=utf-8");
    res.set_header("Cache-Control", "no-store");
}

void sendOk(Response &res, json data = json::object())
{
    sendJson(res, {{"code", 0}, {"msg", ""}, {"data", std::move(data)}});
}

void sendError(Response &res, int code, const std::string &msg)
{
    sendJson(res, {{"code", code}, {"msg", msg}});
}

// Runs a handler body and turns every refusal into the envelope.
template <typename Fn> void guarded(Response &res, Fn &&fn)
{
    try {
        fn();
    } catch (const ApiError &e) {
        sendError(res, e.code(), e.what());
    } catch (const std::exception &e) {
        std::cerr << "korvanesti-site: " << e.what() << std::endl;
        sendError(res, kServerError, "站点内部错误，请稍后重试");
        res.status = 500;
    }
}

// The fields of a request: the body's first, then the query's.
class Fields
{
public:
    Fields(const Request &req, std::map<std::string, std::string> body)
        : m_req(req)
        , m_body(std::move(body))
    {}

    std::optional<std::string> get(const std::string &name) const
    {
        const auto it = m_body.find(name);
        if (it != m_body.end())
            return it->second;
        if (m_req.has_param(name))
            return m_req.get_param_value(name);
        return std::nullopt;
    }

    std::string text(const std::string &name) const
    {
        const std::string value = get(name).value_or(std::string());
        if (!isValidUtf8(value))
            throw ApiError(kNotUtf8, "参数 " + name + " 不是有效的 UTF-8 文本");
        return value;
    }

    std::optional<std::string> optionalText(const std::string &name) const
    {
        if (!get(name))
            return std::nullopt;
        return text(name);
    }

    std::int64_t integer(const std::string &name) const
    {
        const auto value = get(name);
        if (!value)
            throw ApiError(kMissingField, "缺少参数 " + name);
        return parseInteger(name, *value);
    }

    std::int64_t integerOr(const std::string &name, std::int64_t fallback) const
    {
        const auto value = get(name);
        if (!value || trim(*value).empty())
            return fallback;
        return parseInteger(name, *value);
    }

private:
    static std::int64_t parseInteger(const std::string &name, const std::string &value)
    {
        static const std::regex decimal("-?[0-9]{1,18}");
        const std::string v = trim(value);
        if (!std::regex_match(v, decimal))
            throw ApiError(kBadField, "参数 " + name + " 应为整数，收到的是“" + value.substr(0, 40) + "”");
        return std::stoll(v);
    }

    const Request &m_req;
    std::map<std::string, std::string> m_body;
};

// Reads an url-encoded body itself: Debian's cpp-httplib refuses such bodies over 8 KiB otherwise.
// Past the limit the rest is read and dropped, so that the client still gets to read the refusal.
std::map<std::string, std::string> readForm(const ContentReader &reader, std::size_t limit)
{
    std::string body;
    bool tooLarge = false;
    std::size_t total = 0;
    const bool complete = reader([&](const char *data, std::size_t n) {
        total += n;
        if (total > limit * 4)
            return false;
        if (tooLarge || body.size() + n > limit) {
            tooLarge = true;
            body.clear();
            return true;
        }
        body.append(data, n);
        return true;
    });
    if (tooLarge || !complete)
        throw ApiError(kBodyTooLarge,
                       "提交的内容太长（上限 " + formatSize(static_cast<long long>(limit)) + "），请分几次发送");
    return parseForm(body);
}

std::string visitorToken(const Request &req)
{
    return req.get_header_value("X-Visitor-Token");
}

const std::regex &avatarPattern()
{
    static const std::regex pattern("(male|female)/(0[1-9]|[1-6][0-9]|70)\\.gif");
    return pattern;
}

std::string fileUrl(const std::string &base, const FileRow &f)
{
    return base + "/files/" + std::to_string(f.id) + "/" + f.secret;
}

json messageJson(const MessageRow &m, const std::string &base, bool withSession, bool forVisitor)
{
    json j = {
        {"id", m.id}, {"sender", m.sender}, {"type", m.type}, {"content", m.content}, {"created_at", m.createdAt}};
    if (withSession)
        j["session_id"] = m.sessionId;
    if (m.file) {
        j["file"] = {{"name", m.file->name}, {"url", fileUrl(base, *m.file)}};
        if (forVisitor) {
            j["file"]["size"] = m.file->size;
            j["file"]["image"] = !m.file->mime.empty();
        }
    }
    return j;
}

std::string stateName(VisitorState state)
{
    switch (state) {
    case VisitorState::Waiting:
        return "waiting";
    case VisitorState::Open:
        return "open";
    case VisitorState::Closed:
        return "closed";
    }
    return "waiting";
}

void setCommonHeaders(Response &res)
{
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_header("Referrer-Policy", "no-referrer");
}

} // namespace

Site::Site(SiteDb &db, SiteOptions options)
    : m_db(db)
    , m_options(std::move(options))
{}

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
    server.Get(R"(/plugin\.php)", [this](const Request &req, Response &res) {
        setCommonHeaders(res);
        handleApiGet(req, res);
    });
    server.Post(R"(/plugin\.php)", [this](const Request &req, Response &res, const ContentReader &reader) {
        setCommonHeaders(res);
        if (req.is_multipart_form_data())
            handleUpload(req, res, reader, false);
        else
            handleApiPost(req, res, reader);
    });

    server.Post("/visitor/start", [this](const Request &req, Response &res, const ContentReader &reader) {
        setCommonHeaders(res);
        handleVisitorStart(req, res, reader);
    });
    server.Post("/visitor/send", [this](const Request &req, Response &res, const ContentReader &reader) {
        setCommonHeaders(res);
        handleVisitorSend(req, res, reader);
    });
    server.Post("/visitor/upload", [this](const Request &req, Response &res, const ContentReader &reader) {
        setCommonHeaders(res);
        if (!req.is_multipart_form_data()) {
            reader([](const char *, std::size_t) { return true; });
            sendError(res, kNoFile, "没有收到文件，请重新选择文件");
            return;
        }
        handleUpload(req, res, reader, true);
    });
    server.Get("/visitor/poll", [this](const Request &req, Response &res) {
        setCommonHeaders(res);
        handleVisitorPoll(req, res);
    });
    server.Get("/visitor/emoji", [this](const Request &, Response &res) {
        setCommonHeaders(res);
        handleEmojiList(res);
    });

    server.Get(R"(/files/([0-9]{1,18})/([0-9a-f]{32}))", [this](const Request &req, Response &res) {
        setCommonHeaders(res);
        handleFile(req, res);
    });
    server.Get(R"(/emoji/([A-Za-z0-9_\-]+\.png))", [this](const Request &req, Response &res) {
        setCommonHeaders(res);
        handleAsset("emoji/" + req.matches[1].str(), res);
    });
    server.Get("/", [this](const Request &, Response &res) {
        setCommonHeaders(res);
        handleAsset("page/index.html", res);
    });
    server.Get(R"(/(page\.css|page\.js))", [this](const Request &req, Response &res) {
        setCommonHeaders(res);
        handleAsset("page/" + req.matches[1].str(), res);
    });

    // Browsers ask for it on every visit; the page has no icon of its own.
    server.Get("/favicon.ico", [](const Request &, Response &res) { res.status = 204; });

    server.set_error_handler([this](const Request &req, Response &res) {
        setCommonHeaders(res);
        if (!res.body.empty())
            return;
        if (req.path == "/plugin.php" || req.path.rfind("/visitor/", 0) == 0) {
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

namespace {

json pollJson(const AgentPoll &poll, const std::string &base)
{
    json sessions = json::array();
    for (const auto &s : poll.sessions)
        sessions.push_back(
            {{"id", s.id}, {"visitor_name", s.visitorName}, {"last_msg", s.lastMsg}, {"unread", s.unread}});
    json messages = json::array();
    for (const auto &m : poll.messages)
        messages.push_back(messageJson(m, base, true, false));
    return {{"cursor", poll.cursor},
            {"agent_name", poll.agent.name},
            {"agent_nickname", poll.agent.nickname},
            {"agent_avatar", poll.agent.avatar},
            {"work_status", poll.agent.workStatus},
            {"sessions", std::move(sessions)},
            {"messages", std::move(messages)}};
}

json bindCheckJson(const AgentRow &agent)
{
    // The avatar as an address below "/cs_avatar/", which the workbench takes the key from.
    return {{"agent_name", agent.name},
            {"agent_nickname", agent.nickname},
            {"agent_avatar", agent.avatar.empty() ? std::string() : "/cs_avatar/" + agent.avatar}};
}

void checkEndpoint(const Request &req)
{
    if (req.get_param_value("id") != kApiId)
        throw ApiError(kBadEndpoint, "接口地址无效：缺少 id=krvn_kf:api，请检查站点地址");
}

} // namespace

void Site::handleApiGet(const Request &req, Response &res)
{
    guarded(res, [&] {
        checkEndpoint(req);
        const Fields fields(req, {});
        const std::string action = fields.get("action").value_or(std::string());
        const std::string key = fields.text("key");
        if (action == "agent_poll") {
            sendOk(res, pollJson(m_db.pollAgent(key, fields.integerOr("after", 0)), baseUrl(req)));
        } else if (action == "bind_check") {
            sendOk(res, bindCheckJson(m_db.agentByKey(key)));
        } else if (action.empty()) {
            throw ApiError(kMissingAction, "缺少参数 action");
        } else {
            throw ApiError(kWrongMethod, "操作 " + action + " 需要用 POST 提交");
        }
    });
}

void Site::handleApiPost(const Request &req, Response &res, const ContentReader &reader)
{
    guarded(res, [&] {
        const Fields fields(req, readForm(reader, m_options.maxFormBody));
        checkEndpoint(req);
        const std::string action = fields.get("action").value_or(std::string());
        const std::string key = fields.text("key");
        if (action == "agent_poll") {
            sendOk(res, pollJson(m_db.pollAgent(key, fields.integerOr("after", 0)), baseUrl(req)));
        } else if (action == "bind_check") {
            sendOk(res, bindCheckJson(m_db.agentByKey(key)));
        } else if (action == "agent_typing") {
            m_db.setAgentTyping(key, fields.integer("session_id"), trim(fields.text("typing")) == "1");
            sendOk(res);
        } else if (action == "close_session") {
            m_db.closeSession(key, fields.integer("session_id"));
            sendOk(res);
        } else if (action == "delete_message") {
            m_db.deleteMessage(key, fields.integer("session_id"), fields.integer("message_id"));
            sendOk(res);
        } else if (action == "agent_status") {
            bool handled = false;
            if (fields.get("work_status")) {
                const std::int64_t status = fields.integer("work_status");
                if (status < 1 || status > 3)
                    throw ApiError(kBadWorkStatus, "工作状态无效，应为 1（在线）、2（忙碌）或 3（离开）");
                const auto greeting = fields.optionalText("greeting");
                if (greeting && utf8Length(*greeting) > kMaxGreeting)
                    throw ApiError(kTooLong, "欢迎语太长，最多 " + std::to_string(kMaxGreeting) + " 个字");
                m_db.setWorkStatus(key, static_cast<int>(status), greeting);
                handled = true;
            }
            if (fields.get("nickname") || fields.get("avatar")) {
                auto nickname = fields.optionalText("nickname");
                auto avatar = fields.optionalText("avatar");
                if (nickname) {
                    nickname = trim(*nickname);
                    if (utf8Length(*nickname) > kMaxNickname)
                        throw ApiError(kTooLong, "昵称太长，最多 " + std::to_string(kMaxNickname) + " 个字");
                }
                if (avatar && !avatar->empty() && !std::regex_match(*avatar, avatarPattern()))
                    throw ApiError(kBadAvatar, "头像无效，应为内置头像之一，例如 male/01.gif");
                m_db.setProfile(key, nickname, avatar);
                handled = true;
            }
            if (!handled)
                throw ApiError(kMissingField, "缺少参数：work_status 与 greeting，或 nickname 与 avatar");
            sendOk(res);
        } else if (action == "agent_history") {
            json messages = json::array();
            const std::string base = baseUrl(req);
            for (const auto &m : m_db.agentHistory(key, fields.integer("session_id")))
                messages.push_back(messageJson(m, base, false, false));
            sendOk(res, {{"messages", std::move(messages)}});
        } else if (action == "agent_send") {
            const std::string type = fields.get("type").value_or(std::string("text"));
            const std::string content = fields.text("content");
            const std::int64_t fileId = type == "image" || type == "file" ? fields.integer("file_id") : 0;
            const std::int64_t id = m_db.agentSend(key, fields.integer("session_id"), type, content, fileId);
            sendOk(res, {{"message_id", id}});
        } else if (action == "upload") {
            throw ApiError(kNoFile, "上传文件需要用 multipart/form-data 提交");
        } else if (action.empty()) {
            throw ApiError(kMissingAction, "缺少参数 action");
        } else {
            throw ApiError(kUnknownAction, "未知的操作：" + action.substr(0, 40));
        }
    });
}

// --- uploads, from agents ("upload") and from visitors ---

void Site::handleUpload(const Request &req, Response &res, const ContentReader &reader, bool visitor)
{
    struct State
    {
        std::map<std::string, std::string> fields;
        std::string part;
        bool inFile = false;
        bool sawFile = false;
        bool tooLarge = false;
        std::string fileName;
        std::string head;
        std::string tempPath;
        std::FILE *out = nullptr;
        long long size = 0;
        long long total = 0;
        bool writeFailed = false;
    } st;
    const long long limit = m_options.maxUpload;
    // Beyond this the body is not even read to its end; anything honest is far below it.
    const long long hardCap = std::max(limit * 4, limit + 1024 * 1024);
    auto discardTemp = [&st] {
        if (st.out) {
            std::fclose(st.out);
            st.out = nullptr;
        }
        if (!st.tempPath.empty()) {
            std::remove(st.tempPath.c_str());
            st.tempPath.clear();
        }
    };

    const bool complete = reader(
        [&](const httplib::MultipartFormData &part) {
            st.part = part.name;
            st.inFile = part.name == "file" && !st.sawFile;
            if (st.inFile) {
                st.sawFile = true;
                st.fileName = part.filename;
                st.tempPath = m_options.filesDir + "/.upload-" + randomHex(12);
                st.out = std::fopen(st.tempPath.c_str(), "wb");
                if (!st.out) {
                    st.writeFailed = true;
                    st.tempPath.clear();
                }
            }
            return true;
        },
        [&](const char *data, std::size_t n) {
            st.total += static_cast<long long>(n);
            if (st.total > hardCap)
                return false;
            if (!st.inFile) {
                std::string &value = st.fields[st.part];
                if (value.size() + n <= kMaxTextField)
                    value.append(data, n);
                return true;
            }
            if (st.tooLarge || st.writeFailed)
                return true;
            if (st.size + static_cast<long long>(n) > limit) {
                // Keep reading to the end, so that the refusal reaches the sender.
                st.tooLarge = true;
                discardTemp();
                return true;
            }
            if (st.head.size() < 16)
                st.head.append(data, std::min<std::size_t>(n, 16 - st.head.size()));
            if (std::fwrite(data, 1, n, st.out) != n)
                st.writeFailed = true;
            st.size += static_cast<long long>(n);
            return true;
        });
    if (st.out && std::fclose(st.out) != 0)
        st.writeFailed = true;
    st.out = nullptr;

    const std::string tooLarge = "文件太大，上限为 " + formatSize(limit) + "，请压缩或分开后再发送";
    guarded(res, [&] {
        // A body that was not read to its end was cut off for its size; its fields may be missing.
        if (!complete)
            throw ApiError(kFileTooLarge, tooLarge);
        const Fields fields(req, st.fields);
        std::int64_t sessionId = 0;
        if (visitor) {
            sessionId = m_db.sessionForToken(visitorToken(req));
            m_db.checkVisitorUpload(sessionId);
        } else {
            checkEndpoint(req);
            sessionId = fields.integer("session_id");
            m_db.checkAgentUpload(fields.text("key"), sessionId);
        }
        if (st.tooLarge)
            throw ApiError(kFileTooLarge, tooLarge);
        if (!st.sawFile)
            throw ApiError(kNoFile, "没有收到文件，请重新选择文件");
        if (st.writeFailed)
            throw std::runtime_error("cannot write upload into " + m_options.filesDir);

        const std::string name = sanitizeFileName(st.fileName);
        const FileRow file =
            m_db.addFile(sessionId, visitor ? "visitor" : "agent", name, st.size, sniffImageType(st.head));
        // Stored under its id: nothing that came from outside becomes part of a path.
        const std::string finalPath = m_options.filesDir + "/" + std::to_string(file.id);
        if (std::rename(st.tempPath.c_str(), finalPath.c_str()) != 0) {
            m_db.dropFile(file.id);
            throw std::runtime_error("cannot move upload to " + finalPath);
        }
        st.tempPath.clear();
        const std::string url = fileUrl(baseUrl(req), file);
        if (!visitor) {
            sendOk(res, {{"file_id", file.id}, {"name", file.name}, {"url", url}});
            return;
        }
        const std::string type = file.mime.empty() ? "file" : "image";
        const std::int64_t id = m_db.visitorSend(sessionId, type, file.name, file.id);
        sendOk(res, {{"message_id", id}, {"file", {{"name", file.name}, {"url", url}}}});
    });
    discardTemp();
}

// --- the visitor API ---

void Site::handleVisitorStart(const Request &req, Response &res, const ContentReader &reader)
{
    guarded(res, [&] {
        const Fields fields(req, readForm(reader, m_options.maxFormBody));
        const std::string name = trim(fields.text("name"));
        if (utf8Length(name) > kMaxVisitorName)
            throw ApiError(kTooLong, "称呼太长，最多 " + std::to_string(kMaxVisitorName) + " 个字");
        const NewSession created = m_db.startSession(name);
        sendOk(res, {{"token", created.token}, {"session_id", created.id}});
    });
}

void Site::handleVisitorSend(const Request &req, Response &res, const ContentReader &reader)
{
    guarded(res, [&] {
        const Fields fields(req, readForm(reader, m_options.maxFormBody));
        // The session comes from the token alone; any id in the request is ignored.
        const std::int64_t sessionId = m_db.sessionForToken(visitorToken(req));
        const std::int64_t id = m_db.visitorSend(sessionId, "text", fields.text("content"), 0);
        sendOk(res, {{"message_id", id}});
    });
}

void Site::handleVisitorPoll(const Request &req, Response &res)
{
    guarded(res, [&] {
        const Fields fields(req, {});
        const std::int64_t sessionId = m_db.sessionForToken(visitorToken(req));
        const VisitorPoll poll = m_db.pollVisitor(sessionId, fields.integerOr("after", 0));
        const std::string base = baseUrl(req);
        json messages = json::array();
        for (const auto &m : poll.messages)
            messages.push_back(messageJson(m, base, false, true));
        sendOk(res, {{"session_id", poll.sessionId},
                     {"visitor_name", poll.visitorName},
                     {"state", stateName(poll.state)},
                     {"agent_nickname", poll.agentNickname},
                     {"typing", poll.typing},
                     {"cursor", poll.cursor},
                     {"messages", std::move(messages)},
                     {"deleted", poll.deleted}});
    });
}

void Site::handleEmojiList(Response &res)
{
    json list = json::array();
    for (std::size_t i = 0; i < kEmojiCount; ++i)
        if (findAsset(std::string("emoji/") + kEmoji[i].file))
            list.push_back({{"name", kEmoji[i].name}, {"url", std::string("/emoji/") + kEmoji[i].file}});
    sendOk(res, {{"emoji", std::move(list)}});
    res.set_header("Cache-Control", "max-age=3600");
}

// --- files and built-in assets ---

void Site::handleFile(const Request &req, Response &res)
{
    std::int64_t id = 0;
    try {
        id = std::stoll(req.matches[1].str());
    } catch (const std::exception &) {
        res.status = 404;
        return;
    }
    const auto file = m_db.file(id);
    // The secret in the address keeps one session's files out of reach of another.
    if (!file || file->secret != req.matches[2].str()) {
        res.status = 404;
        return;
    }
    const std::string path = m_options.filesDir + "/" + std::to_string(file->id);
    auto in = std::make_shared<std::ifstream>(path, std::ios::binary);
    if (!*in) {
        res.status = 404;
        return;
    }
    in->seekg(0, std::ios::end);
    const auto size = static_cast<std::size_t>(in->tellg());
    in->seekg(0);
    const bool image = !file->mime.empty();
    res.set_header("Content-Disposition", contentDisposition(file->name, image));
    res.set_header("Content-Security-Policy", "default-src 'none'; sandbox");
    res.set_header("Cache-Control", "private, max-age=86400");
    res.set_content_provider(size, image ? file->mime : "application/octet-stream",
                             [in](std::size_t offset, std::size_t length, httplib::DataSink &sink) {
                                 char buffer[64 * 1024];
                                 in->seekg(static_cast<std::streamoff>(offset));
                                 const std::size_t want = std::min(length, sizeof buffer);
                                 in->read(buffer, static_cast<std::streamsize>(want));
                                 const auto got = static_cast<std::size_t>(in->gcount());
                                 if (got == 0)
                                     return false;
                                 sink.write(buffer, got);
                                 return true;
                             });
}

void Site::handleAsset(const std::string &name, Response &res)
{
    const Asset *asset = findAsset(name);
    if (!asset) {
        res.status = 404;
        return;
    }
    auto endsWith = [&name](const char *suffix) {
        const std::string s(suffix);
        return name.size() >= s.size() && name.compare(name.size() - s.size(), s.size(), s) == 0;
    };
    std::string type = "application/octet-stream";
    if (endsWith(".html"))
        type = "text/html; charset=utf-8";
    else if (endsWith(".css"))
        type = "text/css; charset=utf-8";
    else if (endsWith(".js"))
        type = "text/javascript; charset=utf-8";
    else if (endsWith(".png"))
        type = "image/png";
    res.set_content(reinterpret_cast<const char *>(asset->data), asset->size, type);
    if (endsWith(".html")) {
        res.set_header("Content-Security-Policy",
                       "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' blob:; "
                       "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'");
        res.set_header("Cache-Control", "no-cache");
    } else {
        res.set_header("Cache-Control", "max-age=3600");
    }
}

} // namespace site

/*
 * Turns HTTP requests into fields and results into the JSON replies the handlers share. A form
 * body goes through readForm into a map, and Fields looks names up there before the query. Input
 * that cannot be used is thrown as an ApiError, which guarded() in the header catches and answers
 * through sendError. Replies are either dumped from a json value or, for messages, pasted around
 * text a JsonWriter has produced.
 */
#include "sitehttp.h"

#include <regex>

namespace site {

void sendJson(httplib::Response &res, const json &body)
{
    // An error envelope gets 200 here as well; guarded() sets the refusal's own status after
    // sendError, and in the other order it would be lost.
    res.status = 200;
    // Invalid UTF-8 cannot get in, but a dump must never throw halfway through a reply.
    res.set_content(body.dump(-1, ' ', false, json::error_handler_t::replace), "application/json; charset=utf-8");
    res.set_header("Cache-Control", "no-store");
}

void sendOk(httplib::Response &res, json data)
{
    sendJson(res, {{"code", 0}, {"msg", ""}, {"data", std::move(data)}});
}

void sendOkWritten(httplib::Response &res, const JsonWriter &data)
{
    // Members in the order nlohmann's objects keep them, so both kinds of reply look alike.
    std::string body = "{\"code\":0,\"data\":";
    // Pasted in unparsed, so the writer must hold one finished JSON value: {"a":1} becomes
    // {"code":0,"data":{"a":1},"msg":""}.
    body += data.str();
    body += ",\"msg\":\"\"}";
    res.status = 200;
    res.set_content(std::move(body), "application/json; charset=utf-8");
    res.set_header("Cache-Control", "no-store");
}

void sendError(httplib::Response &res, int code, const std::string &msg)
{
    sendJson(res, {{"code", code}, {"msg", msg}});
}

// --- fields ---

Fields::Fields(const httplib::Request &req, std::map<std::string, std::string> body)
    : m_req(req)
    , m_body(std::move(body))
{}

std::optional<std::string> Fields::get(const std::string &name) const
{
    // A body field that is present but empty still hides a query parameter of the same name.
    const auto it = m_body.find(name);
    if (it != m_body.end())
        return it->second;
    if (m_req.has_param(name))
        return m_req.get_param_value(name);
    return std::nullopt;
}

std::string Fields::text(const std::string &name) const
{
    const std::string value = get(name).value_or(std::string());
    // get() hands out raw bytes; only text() and optionalText() check the encoding.
    if (!isValidUtf8(value))
        throw ApiError(kNotUtf8, "参数 " + name + " 不是有效的 UTF-8 文本");
    return value;
}

std::optional<std::string> Fields::optionalText(const std::string &name) const
{
    if (!get(name))
        return std::nullopt;
    return text(name);
}

namespace {

std::int64_t parseInteger(const std::string &name, const std::string &value)
{
    // At most 18 digits, so stoll cannot overflow: 999999999999999999 is below the 64-bit limit of
    // about 9.2e18. A leading plus sign does not match.
    static const std::regex decimal("-?[0-9]{1,18}");
    const std::string v = trim(value);
    // The quoted value is cut at 40 bytes, perhaps inside a character; the replacing dump in
    // sendJson copes with that.
    if (!std::regex_match(v, decimal))
        throw ApiError(kBadField, "参数 " + name + " 应为整数，收到的是“" + value.substr(0, 40) + "”");
    return std::stoll(v);
}

} // namespace

std::int64_t Fields::integer(const std::string &name) const
{
    const auto value = get(name);
    if (!value)
        throw ApiError(kMissingField, "缺少参数 " + name);
    return parseInteger(name, *value);
}

std::int64_t Fields::integerOr(const std::string &name, std::int64_t fallback) const
{
    const auto value = get(name);
    // Unlike integer(), which refuses a blank value as malformed, this treats it as absent. Other
    // malformed text still throws.
    if (!value || trim(*value).empty())
        return fallback;
    return parseInteger(name, *value);
}

// --- form bodies ---

void refuseFormTooLarge(std::size_t limit)
{
    throw ApiError(kBodyTooLarge,
                   "提交的内容太长（上限 " + formatSize(static_cast<long long>(limit)) + "），请分几次发送");
}

void refuseBrokenBody()
{
    throw ApiError(kBadBody, "提交的内容格式有误，无法读取，请刷新页面后重试");
}

void refuseFileTooLarge(long long limit)
{
    throw ApiError(kFileTooLarge, "文件太大，上限为 " + formatSize(limit) + "，请压缩或分开后再发送", 413);
}

// Debian's cpp-httplib refuses url-encoded bodies over 8 KiB unless the handler reads them itself.
std::map<std::string, std::string> readForm(const httplib::Request &req, const httplib::ContentReader &reader,
                                            std::size_t limit)
{
    std::map<std::string, std::string> fields;
    std::string body;
    bool tooLarge = false;
    std::size_t kept = 0;
    std::size_t total = 0;
    auto keep = [&](std::string &into, const char *data, std::size_t n) {
        // Once one chunk has been dropped all later ones are too, so a field never ends up with a
        // gap in it.
        if (tooLarge || kept + n > limit) {
            tooLarge = true;
            return;
        }
        into.append(data, n);
        kept += n;
    };
    bool complete = false;
    if (req.is_multipart_form_data()) {
        std::string *into = nullptr;
        complete = reader(
            [&](const httplib::MultipartFormData &part) {
                const bool taken = fields.count(part.name) != 0;
                // The pointer stays good while further parts are added, because std::map does not
                // move its elements. An empty part also creates its field and so claims the name.
                into = part.filename.empty() && !taken ? &fields[part.name] : nullptr;
                return true;
            },
            [&](const char *data, std::size_t n) {
                // Counts the bytes of skipped parts too. With a limit of 1000, fields of 200 bytes
                // beside a file of 3000 pass, while 4001 bytes in all stop the reading.
                total += n;
                if (total > limit * 4)
                    return false;
                if (into)
                    keep(*into, data, n);
                return true;
            });
    } else {
        complete = reader([&](const char *data, std::size_t n) {
            total += n;
            if (total > limit * 4)
                return false;
            keep(body, data, n);
            return true;
        });
        fields = parseForm(body);
    }
    // Tested before `complete`, since stopping the reader at the cap makes it report failure as
    // well. A truncated body parsed above is discarded here.
    if (tooLarge || total > limit * 4)
        refuseFormTooLarge(limit);
    // Stopped short of its end for another reason: a multipart body without its boundary.
    if (!complete)
        refuseBrokenBody();
    return fields;
}

void checkEndpoint(const httplib::Request &req)
{
    if (req.get_param_value("id") != "krvn_kf:api")
        throw ApiError(kBadEndpoint, "接口地址无效：缺少 id=krvn_kf:api，请检查站点地址");
}

std::string visitorToken(const httplib::Request &req)
{
    return req.get_header_value("X-Visitor-Token");
}

// --- the wire form of messages and files ---

std::string fileUrl(const std::string &base, const FileRow &f)
{
    // handleFile reads the id and the secret back out of this path and compares the secret with
    // the stored row.
    return base + "/files/" + std::to_string(f.id) + "/" + f.secret;
}

void writeMessage(JsonWriter &w, const MessageRow &m, const std::string &base, bool withSession, bool forVisitor)
{
    // Keys are written in alphabetical order, the order nlohmann's objects have, so a new key
    // belongs at its sorted place.
    w.beginObject().key("content").value(m.content).key("created_at").value(m.createdAt);
    if (m.file) {
        w.key("file").beginObject();
        if (forVisitor)
            w.key("image").value(!m.file->mime.empty());
        w.key("name").value(m.file->name);
        if (forVisitor)
            w.key("size").value(m.file->size);
        w.key("url").value(fileUrl(base, *m.file)).endObject();
    }
    w.key("id").value(m.id).key("sender").value(m.sender);
    if (withSession)
        w.key("session_id").value(m.sessionId);
    w.key("type").value(m.type).endObject();
}

} // namespace site

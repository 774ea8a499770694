// The visitor's side: the API of the chat page, the page itself and the emoji pictures.
#include "site.h"

#include "assets.h"
#include "emoji.h"
#include "sitehttp.h"
#include "visitorcontext.h"

#include <httplib.h>

namespace site {

using httplib::ContentReader;
using httplib::Request;
using httplib::Response;

namespace {

// Counted in characters by utf8Length, not in bytes: 32 Chinese characters pass, though they take
// 96 bytes.
constexpr std::size_t kMaxVisitorName = 32;

// These words are what the poll answer carries in "state", so the page depends on their spelling.
// The switch names each state and has no default; the return after it covers a value outside the
// three.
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

} // namespace

// The name is checked before startSession, so one that is too long leaves no session behind. The
// context can only be stored afterwards, because it is filed under the id the new session gets.
void Site::handleVisitorStart(const Request &req, Response &res, const ContentReader &reader)
{
    guarded(res, [&] {
        const Fields fields(req, readForm(req, reader, m_options.maxFormBody));
        // Trimmed before it is measured, so spaces around a name do not count. There is no lower
        // bound here: an empty name goes on to startSession.
        const std::string name = trim(fields.text("name"));
        if (utf8Length(name) > kMaxVisitorName)
            throw ApiError(kTooLong, "称呼太长，最多 " + std::to_string(kMaxVisitorName) + " 个字");
        // The option is in minutes and the call gets seconds, 30 becoming 1800. The cast comes
        // before the multiplication so that the product is computed in 64 bits.
        const NewSession created =
            m_db.startSession(name, m_options.maxWaiting, std::int64_t(m_options.silentSessionMinutes) * 60);
        m_db.setVisitorContext(created.id, visitorContextFrom(fields, req.get_header_value("User-Agent")));
        json data = {{"token", created.token}, {"session_id", created.id}};
        if (holdsPolls())
            data["poll_wait_max_ms"] = m_options.pollWaitMaxMs;
        sendOk(res, std::move(data));
    });
}

void Site::handleVisitorSend(const Request &req, Response &res, const ContentReader &reader)
{
    guarded(res, [&] {
        const Fields fields(req, readForm(req, reader, m_options.maxFormBody));
        // The session comes from the token alone; any id in the request is ignored.
        const std::int64_t sessionId = m_db.sessionForToken(visitorToken(req));
        // The kind is fixed to "text" here, so a request to this handler cannot choose another
        // one.
        const std::int64_t id = m_db.visitorSend(sessionId, "text", fields.text("content"), 0);
        sendOk(res, {{"message_id", id}});
    });
}

void Site::handleVisitorPoll(const Request &req, Response &res)
{
    guarded(res, [&] {
        const Fields fields(req, {});
        const std::int64_t sessionId = m_db.sessionForToken(visitorToken(req));
        // Without an "after" field the cursor counts as 0. The version that comes with this result
        // is the one the hold below compares against.
        const VisitorPoll poll = m_db.pollVisitor(sessionId, fields.integerOr("after", 0));
        // The typing notice goes away without an event: a hold ends with it.
        const auto longest =
            poll.typing ? poll.typingLeft : std::chrono::milliseconds(std::max(0, m_options.pollWaitMaxMs));
        // On true the handler leaves without writing an answer. The last argument compares the
        // session's current version with the one just read, so a change between the read and the
        // hold is noticed. It captures its values by copy and does not depend on this call's
        // locals.
        if (holdPoll(
                fields, !poll.messages.empty(), poll.version, Changes::sessionKey(sessionId), longest,
                [this, sessionId, seen = poll.version] { return m_db.changes().sessionVersion(sessionId) != seen; }))
            return;
        const std::string base = baseUrl(req);
        JsonWriter w;
        // The keys are written in alphabetical order, and "poll_wait_max_ms" and "sv" only when
        // the server holds polls.
        w.beginObject().key("agent_nickname").value(poll.agentNickname).key("cursor").value(poll.cursor);
        w.key("deleted").beginArray();
        for (const std::int64_t id : poll.deleted)
            w.value(id);
        w.endArray().key("messages").beginArray();
        for (const auto &m : poll.messages)
            writeMessage(w, m, base, false, true);
        w.endArray();
        if (holdsPolls())
            w.key("poll_wait_max_ms").value(m_options.pollWaitMaxMs);
        w.key("session_id").value(poll.sessionId).key("state").value(stateName(poll.state));
        if (holdsPolls())
            w.key("sv").value(poll.version);
        w.key("typing").value(poll.typing).key("visitor_name").value(poll.visitorName).endObject();
        sendOkWritten(res, w);
    });
}

void Site::handleEmojiList(Response &res)
{
    json list = json::array();
    // An entry of the table is listed only when its picture exists as an asset, so the page gets
    // no link that handleAsset would answer with 404.
    for (std::size_t i = 0; i < kEmojiCount; ++i)
        if (findAsset(std::string("emoji/") + kEmoji[i].file))
            list.push_back({{"name", kEmoji[i].name}, {"url", std::string("/emoji/") + kEmoji[i].file}});
    sendOk(res, {{"emoji", std::move(list)}});
    res.set_header("Cache-Control", "max-age=3600");
}

// --- the page and its pictures ---

void Site::handleAsset(const std::string &name, Response &res)
{
    const Asset *asset = findAsset(name);
    if (!asset) {
        res.status = 404;
        return;
    }
    // The length is compared first because the subtraction is unsigned: for a name shorter than
    // the suffix it would wrap round to a huge position.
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
        // Without 'unsafe-inline', scripts and styles written into the page itself do not run;
        // they have to be assets of their own. "blob:" admits pictures the page builds in the
        // browser.
        res.set_header("Content-Security-Policy",
                       "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' blob:; "
                       "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'");
        // The browser may keep the page but must ask again before using it. Scripts, styles and
        // pictures are reused for an hour, so a new page can meet an older script for that long.
        res.set_header("Cache-Control", "no-cache");
    } else {
        res.set_header("Cache-Control", "max-age=3600");
    }
}

} // namespace site

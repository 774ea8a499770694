// What the chat page reports of its visitor besides messages: where they are and that they type.
#include "site.h"

#include "sitehttp.h"
#include "visitorcontext.h"

#include <httplib.h>

namespace site {

using httplib::ContentReader;
using httplib::Request;
using httplib::Response;

// Both routes draw on the same allowance per client address, so frequent typing notices also use
// up what is left for context reports.
void Site::installVisitorContext(httplib::Server &server)
{
    const auto limited = [this](void (Site::*handler)(const Request &, Response &, const ContentReader &)) {
        return [this, handler](const Request &req, Response &res, const ContentReader &reader) {
            if (!m_contextLimit.take(req.remote_addr)) {
                // Read and thrown away; a multipart body is read only part by part.
                const auto drop = [](const char *, std::size_t) { return true; };
                // The body is drained even though it is refused: on a connection that stays open,
                // unread bytes would be taken for the start of the next request.
                if (req.is_multipart_form_data())
                    reader([](const httplib::MultipartFormData &) { return true; }, drop);
                else
                    reader(drop);
                sendError(res, kTooManyRequests, "请求太频繁，请稍后再试");
                // Set after sendError, so that 429 is the status that stands.
                res.status = 429;
                return;
            }
            (this->*handler)(req, res, reader);
        };
    };
    server.Post("/visitor/context", limited(&Site::handleVisitorContext));
    server.Post("/visitor/typing", limited(&Site::handleVisitorTyping));
}

void Site::handleVisitorContext(const Request &req, Response &res, const ContentReader &reader)
{
    guarded(res, [&] {
        const Fields fields(req, readForm(req, reader, m_options.maxFormBody));
        // The token decides which session is updated, and it is resolved before anything is
        // stored.
        const std::int64_t sessionId = m_db.sessionForToken(visitorToken(req));
        m_db.setVisitorContext(sessionId, visitorContextFrom(fields, req.get_header_value("User-Agent")));
        sendOk(res);
    });
}

void Site::handleVisitorTyping(const Request &req, Response &res, const ContentReader &reader)
{
    guarded(res, [&] {
        const Fields fields(req, readForm(req, reader, m_options.maxFormBody));
        const std::int64_t sessionId = m_db.sessionForToken(visitorToken(req));
        // Only "1", with or without spaces around it, means typing; any other value clears the
        // notice.
        m_db.setVisitorTyping(sessionId, trim(fields.text("typing")) == "1");
        sendOk(res);
    });
}

} // namespace site

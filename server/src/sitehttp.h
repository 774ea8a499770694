#pragma once
// What every request handler of the site shares: the reply envelope, the fields of a request
// and how messages and files look on the wire.
#include "apierror.h"
#include "jsonwriter.h"
#include "sitedb.h"
#include "util.h"

#include <httplib.h>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace site {

using json = nlohmann::json;

void sendJson(httplib::Response &res, const json &body);
// {"code": 0, "msg": "", "data": data}
void sendOk(httplib::Response &res, json data = json::object());
// The same envelope around data already written as JSON.
void sendOkWritten(httplib::Response &res, const JsonWriter &data);
// {"code": code, "msg": msg}, without "data"
void sendError(httplib::Response &res, int code, const std::string &msg);

// Runs a handler body and turns every refusal into the envelope.
template <typename Fn> void guarded(httplib::Response &res, Fn &&fn)
{
    try {
        fn();
    } catch (const ApiError &e) {
        sendError(res, e.code(), e.what());
        res.status = e.httpStatus();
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
    Fields(const httplib::Request &req, std::map<std::string, std::string> body);

    std::optional<std::string> get(const std::string &name) const;
    // The field as UTF-8 text, empty when absent.
    std::string text(const std::string &name) const;
    std::optional<std::string> optionalText(const std::string &name) const;
    std::int64_t integer(const std::string &name) const;
    std::int64_t integerOr(const std::string &name, std::int64_t fallback) const;

private:
    const httplib::Request &m_req;
    std::map<std::string, std::string> m_body;
};

// The fields of a form body, url-encoded or multipart (whose file parts are passed over; the
// first part of a name wins, as in a url-encoded form). Past `limit` bytes of fields the rest is
// read and dropped, so that the client still gets to read the refusal.
std::map<std::string, std::string> readForm(const httplib::Request &req, const httplib::ContentReader &reader,
                                            std::size_t limit);

// The agent API answers at "/plugin.php?id=krvn_kf:api" only.
void checkEndpoint(const httplib::Request &req);
// A visitor's session is known by this header alone.
std::string visitorToken(const httplib::Request &req);

// The refusals of a body that could not be read: too large, or not the form it claims to be.
[[noreturn]] void refuseFormTooLarge(std::size_t limit);
[[noreturn]] void refuseBrokenBody();
// HTTP 413 with the envelope, the limit named.
[[noreturn]] void refuseFileTooLarge(long long limit);

std::string fileUrl(const std::string &base, const FileRow &f);
// A message as the agent sees it in polls (with its session) and histories, or as the visitor
// sees it (the file with its size and whether it is a picture).
void writeMessage(JsonWriter &w, const MessageRow &m, const std::string &base, bool withSession, bool forVisitor);

} // namespace site

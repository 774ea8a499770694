// Arbitrary requests to the site's handlers, in-process: the real server object with the real
// site installed answers from memory, through the library's own request parsing.
//
// An input is a method byte and then text: the first line is the target (path and query), the
// lines up to an empty one are headers, the rest is the body; Host and Content-Length are added.
// A method byte of 7 (mod 8) sends the rest as raw bytes instead. "@KEY@" and "@TOKEN@" stand
// for the agent's key and a visitor's token, so that the fuzzer gets past the checks of who asks.
//
// Each input meets the same data: an agent with three open sessions, one of them the token's. The
// site, its database connection and the server stay from one input to the next (preparing their
// statements and compiling their patterns would take most of the time); the rows are emptied and
// written again through a second connection, ids starting over.
// Besides crashes and sanitizer reports, it stops on a reply that is not HTTP, on HTTP 500, and on
// an API reply that is not the envelope.
#include "site.h"
#include "sitedb.h"
#include "siteserver.h"
#include "sqlite.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

namespace {

constexpr const char *kKey = "0123456789abcdef0123456789abcdef01234567";

std::filesystem::path g_dir;
std::unique_ptr<site::SiteDb> g_db;
std::unique_ptr<site::Connection> g_reset;
std::unique_ptr<site::Site> g_site;
std::unique_ptr<site::SiteServer> g_server;

void fail(const char *what, const std::string &reply)
{
    std::fprintf(stderr, "fuzz_site_requests: %s\n%.2000s\n", what, reply.c_str());
    std::abort();
}

void replaceAll(std::string &text, const std::string &from, const std::string &to)
{
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

bool hasHeader(const std::string &headers, const char *name)
{
    std::string lower;
    for (char c : headers)
        lower.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
    return lower.find(std::string("\n") + name + ":") != std::string::npos ||
           lower.rfind(std::string(name) + ":", 0) == 0;
}

// `rest` is the input after its method byte, with the stand-ins already replaced.
std::string buildRequest(unsigned selector, const std::string &rest)
{
    static const char *methods[] = {"GET", "POST", "POST", "POST", "HEAD", "PUT", "OPTIONS"};
    if (selector == 7)
        return rest;
    const std::size_t lineEnd = rest.find('\n');
    const std::string target = rest.substr(0, lineEnd);
    std::string headers;
    std::string body;
    if (lineEnd != std::string::npos) {
        const std::size_t headEnd = rest.find("\n\n", lineEnd);
        if (headEnd == std::string::npos) {
            headers = rest.substr(lineEnd + 1);
        } else {
            headers = rest.substr(lineEnd + 1, headEnd - lineEnd);
            body = rest.substr(headEnd + 2);
        }
    }
    std::string request = std::string(methods[selector]) + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:8765\r\n";
    std::size_t from = 0;
    while (from < headers.size()) {
        std::size_t to = headers.find('\n', from);
        if (to == std::string::npos)
            to = headers.size();
        if (to > from)
            request += headers.substr(from, to - from) + "\r\n";
        from = to + 1;
    }
    if (!hasHeader(headers, "content-length") && (!body.empty() || selector != 0))
        request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    return request + "\r\n" + body;
}

void checkReply(const std::string &request, const std::string &reply)
{
    if (reply.empty())
        return; // the library gave up on the request without an answer
    if (reply.rfind("HTTP/1.1 ", 0) != 0 || reply.size() < 12)
        fail("a reply that is not HTTP", reply);
    const int status = std::atoi(reply.c_str() + 9);
    if (status == 500)
        fail("HTTP 500", request + "\n---\n" + reply);
    const std::size_t bodyAt = reply.find("\r\n\r\n");
    const std::string head = reply.substr(0, bodyAt);
    if (bodyAt == std::string::npos || head.find("Content-Type: application/json") == std::string::npos)
        return;
    const std::string body = reply.substr(bodyAt + 4);
    if (request.rfind("HEAD ", 0) == 0)
        return;
    const auto envelope = nlohmann::json::parse(body, nullptr, false);
    if (!envelope.is_object() || !envelope.contains("code") || !envelope["code"].is_number_integer() ||
        !envelope.contains("msg") || !envelope["msg"].is_string())
        fail("an API reply that is not the envelope", reply);
    if ((envelope["code"] == 0) != (envelope.contains("data") && envelope["data"].is_object()))
        fail("an envelope whose data does not match its code", reply);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // In memory where the system offers it: the database is written for every input.
    std::string pattern = std::filesystem::is_directory("/dev/shm") ? "/dev/shm/fuzz_site_requests.XXXXXX"
                                                                    : "/tmp/fuzz_site_requests.XXXXXX";
    if (!mkdtemp(&pattern[0]))
        std::abort();
    g_dir = pattern;
    std::atexit([] {
        std::error_code ignored;
        std::filesystem::remove_all(g_dir, ignored);
    });
    const std::string path = (g_dir / "site.db").string();
    g_db = std::make_unique<site::SiteDb>(path);
    g_reset = std::make_unique<site::Connection>(path);
    site::SiteOptions options;
    options.filesDir = (g_dir / "files").string();
    // Limits within reach of inputs of a few kilobytes, so that their refusals are tried too.
    options.maxUpload = 1024;
    options.maxFormBody = 2048;
    options.fallbackHost = "127.0.0.1:8765";
    g_site = std::make_unique<site::Site>(*g_db, options);
    g_server = std::make_unique<site::SiteServer>();
    g_server->set_payload_max_length(6000);
    g_site->install(*g_server);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 1)
        return 0;
    const std::filesystem::path files = g_dir / "files";
    std::error_code ignored;
    std::filesystem::remove_all(files, ignored);
    std::filesystem::create_directories(files);

    g_reset->exec("DELETE FROM messages; DELETE FROM files; DELETE FROM sessions; DELETE FROM agents; "
                  "DELETE FROM sqlite_sequence");
    site::SiteDb &db = *g_db;
    db.addAgent("agent", "小安", kKey);
    db.configureAgent("agent", "male/01.gif", 1, "您好");
    db.pollAgent(kKey, 0);
    const site::NewSession visitor = db.startSession("访客");
    db.visitorSend(visitor.id, "text", "你好[微笑]", 0);
    db.startSession("second");
    db.startSession("third");

    std::string rest(reinterpret_cast<const char *>(data + 1), size - 1);
    replaceAll(rest, "@KEY@", kKey);
    replaceAll(rest, "@TOKEN@", visitor.token);
    const std::string request = buildRequest(data[0] % 8, rest);
    const std::string reply = g_server->serveBuffer(request);
    // To see what the seeds reach: the reply's status line and the start of its body.
    static const bool verbose = std::getenv("FUZZ_SITE_VERBOSE") != nullptr;
    if (verbose) {
        const std::size_t bodyAt = reply.find("\r\n\r\n");
        std::fprintf(stderr, "%.*s | %.160s\n", static_cast<int>(reply.find("\r\n")), reply.c_str(),
                     bodyAt == std::string::npos ? "" : reply.c_str() + bodyAt + 4);
    }
    checkReply(request, reply);
    return 0;
}

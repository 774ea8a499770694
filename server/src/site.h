#pragma once
// The HTTP face of the site: the agent API of the workbench, the visitor API and page, files.
#include "ratelimit.h"
#include "sitedb.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

namespace httplib {
class Server;
struct Request;
struct Response;
class ContentReader;
} // namespace httplib

namespace site {

class Fields;

struct SiteOptions
{
    std::string filesDir;
    long long maxUpload = 20LL * 1024 * 1024;
    // Longer than any text message needs, short enough that nobody fills the memory with one form.
    std::size_t maxFormBody = 4 * 1024 * 1024;
    // "http://host:port" in front of file addresses; empty takes the request's Host header.
    std::string publicUrl;
    std::string fallbackHost;
    // Per client address: conversations started a minute, messages sent a second.
    int startsPerMinute = 5;
    int sendsPerSecond = 2;
    // Sessions waiting for an agent at once; more visitors are told to come back later.
    int maxWaiting = 200;
    // A visitor who starts a conversation and writes nothing within this is let go.
    int silentSessionMinutes = 30;
    // The longest a poll with nothing new may be held (see the README); 0 turns holding off.
    int pollWaitMaxMs = 20000;
};

class Site
{
public:
    Site(SiteDb &db, SiteOptions options);
    ~Site();
    Site(const Site &) = delete;
    Site &operator=(const Site &) = delete;
    // On a SiteServer, the database's events wake the polls held on it.
    void install(httplib::Server &server);

private:
    // One agent API request on its way to its action.
    struct ApiCall
    {
        const httplib::Request &req;
        httplib::Response &res;
        const Fields &fields;
        std::string key;
    };

    // --- the agent API (site.cpp) ---
    void handleApi(const httplib::Request &req, httplib::Response &res, const Fields &fields, bool byGet);
    void apiPoll(const ApiCall &call);
    void apiBindCheck(const ApiCall &call);
    void apiTyping(const ApiCall &call);
    void apiCloseSession(const ApiCall &call);
    void apiDeleteMessage(const ApiCall &call);
    void apiStatus(const ApiCall &call);
    void apiHistory(const ApiCall &call);
    void apiSend(const ApiCall &call);
    void apiUploadWithoutFile(const ApiCall &call);
    std::string baseUrl(const httplib::Request &req) const;

    // --- held polls (heldpoll.cpp) ---
    bool holdsPolls() const { return m_options.pollWaitMaxMs > 0; }
    // A poll with nothing new for its asker (`version` is what it saw last) waits for `key`'s
    // event, up to what it asked, the site's longest and `longest`; true when it waits now, and
    // the handler returns without an answer.
    bool holdPoll(const Fields &fields, bool hasNews, std::int64_t version, const std::string &key,
                  std::chrono::milliseconds longest, std::function<bool()> changed,
                  std::chrono::milliseconds *held = nullptr) const;

    // --- uploads and stored files (upload.cpp) ---
    void handleUpload(const httplib::Request &req, httplib::Response &res, const httplib::ContentReader &reader,
                      bool visitor);
    void handleFile(const httplib::Request &req, httplib::Response &res);

    // --- the visitor API and page (visitor.cpp) ---
    void handleVisitorStart(const httplib::Request &req, httplib::Response &res, const httplib::ContentReader &reader);
    void handleVisitorSend(const httplib::Request &req, httplib::Response &res, const httplib::ContentReader &reader);
    void handleVisitorPoll(const httplib::Request &req, httplib::Response &res);
    void handleEmojiList(httplib::Response &res);
    void handleAsset(const std::string &name, httplib::Response &res);

    // --- what the page reports of the visitor (visitorroutes.cpp) ---
    void installVisitorContext(httplib::Server &server);
    void handleVisitorContext(const httplib::Request &req, httplib::Response &res,
                              const httplib::ContentReader &reader);
    void handleVisitorTyping(const httplib::Request &req, httplib::Response &res, const httplib::ContentReader &reader);

    SiteDb &m_db;
    SiteOptions m_options;
    RateLimiter m_startLimit;
    RateLimiter m_sendLimit;
    RateLimiter m_contextLimit;
};

} // namespace site

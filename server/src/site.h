#pragma once
// The HTTP face of the site: the agent API of the workbench, the visitor API and page, files.
#include "sitedb.h"

#include <cstddef>
#include <string>

namespace httplib {
class Server;
struct Request;
struct Response;
class ContentReader;
} // namespace httplib

namespace site {

struct SiteOptions
{
    std::string filesDir;
    long long maxUpload = 20LL * 1024 * 1024;
    // Longer than any text message needs, short enough that nobody fills the memory with one form.
    std::size_t maxFormBody = 4 * 1024 * 1024;
    // "http://host:port" in front of file addresses; empty takes the request's Host header.
    std::string publicUrl;
    std::string fallbackHost;
};

class Site
{
public:
    Site(SiteDb &db, SiteOptions options);
    void install(httplib::Server &server);

private:
    void handleApiGet(const httplib::Request &req, httplib::Response &res);
    void handleApiPost(const httplib::Request &req, httplib::Response &res, const httplib::ContentReader &reader);
    void handleUpload(const httplib::Request &req, httplib::Response &res, const httplib::ContentReader &reader,
                      bool visitor);
    void handleVisitorStart(const httplib::Request &req, httplib::Response &res, const httplib::ContentReader &reader);
    void handleVisitorSend(const httplib::Request &req, httplib::Response &res, const httplib::ContentReader &reader);
    void handleVisitorPoll(const httplib::Request &req, httplib::Response &res);
    void handleFile(const httplib::Request &req, httplib::Response &res);
    void handleAsset(const std::string &name, httplib::Response &res);
    void handleEmojiList(httplib::Response &res);

    std::string baseUrl(const httplib::Request &req) const;

    SiteDb &m_db;
    SiteOptions m_options;
};

} // namespace site

#pragma once
// The HTTP server of the site: cpp-httplib's, plus a way to serve one request from memory, so
// benchmarks and fuzzing reach the handlers through the library's own parsing without a socket.
#include <httplib.h>

#include <string>

namespace site {

class SiteServer : public httplib::Server
{
public:
    // Lets `listen` take a longer queue of waiting connections than the library's own five, which a
    // crowd of pollers reconnecting every two seconds overflows.
    void widenBacklog();

    // Parses `request` (the bytes a client would send), runs it and returns the reply's bytes.
    std::string serveBuffer(const std::string &request, const std::string &remoteAddr = "127.0.0.1");
};

} // namespace site

#pragma once
// The HTTP server of the site: cpp-httplib's, with the connections served by the site itself so
// that a slow client cannot hold a worker for long, nor one address take all of them. It can also
// serve one request from memory, so benchmarks and fuzzing reach the handlers through the
// library's own parsing without a socket.
#include <httplib.h>

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>

namespace site {

struct ConnectionLimits
{
    // The whole head of a request, from the connection (or the previous request) on, must arrive
    // within this; its body too, plus the time its declared length takes at `minBodyRate`.
    std::chrono::milliseconds requestDeadline{10000};
    long long minBodyRate = 64 * 1024; // bytes per second
    // Connections open at once from one address; more are refused with 503.
    int perAddress = 16;
};

class SiteServer : public httplib::Server
{
public:
    explicit SiteServer(ConnectionLimits limits = {});

    // Lets `listen` take a longer queue of waiting connections than the library's own five, which a
    // crowd of pollers reconnecting every two seconds overflows.
    void widenBacklog();

    // Parses `request` (the bytes a client would send), runs it and returns the reply's bytes.
    std::string serveBuffer(const std::string &request, const std::string &remoteAddr = "127.0.0.1");

private:
    bool process_and_close_socket(socket_t sock) override;
    bool takeSlot(const std::string &address);
    void releaseSlot(const std::string &address);

    ConnectionLimits m_limits;
    std::mutex m_mutex;
    std::map<std::string, int> m_open;
};

} // namespace site

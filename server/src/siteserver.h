#pragma once
// The HTTP server of the site. Connections are Boost.Beast sessions on one Asio event loop: a
// connection that waits (a slow client, a parked request, an idle keep-alive) holds a socket and
// a timer, never a thread. A complete request goes to a small pool of threads, which runs it
// through cpp-httplib's routes and handlers as data, in memory; the reply goes back through the
// event loop. The same path serves one request from a buffer, for benchmarks and fuzzing.
#include "parking.h"

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace site {

struct ConnectionLimits
{
    // The whole head of a request, from the connection (or its first byte on a kept-alive
    // connection) on, must arrive within this; its body too, plus the time its declared length
    // takes at `minBodyRate`.
    std::chrono::milliseconds requestDeadline{10000};
    long long minBodyRate = 64 * 1024; // bytes per second
    // Connections open at once from one address, and in all; more are refused with 503. A parked
    // request has passed its handler's checks and no longer counts against its address.
    int perAddress = 16;
    int total = 15000;
    // Requests parked at once; past it parkRequest says no and the handler answers at once.
    int maxParked = 4000;
    // Requests served on one connection, and how long it may wait for the next one.
    int keepAliveRequests = 1;
    std::chrono::milliseconds keepAliveIdle{5000};
    // A reader that takes none of the reply for this long is dropped.
    std::chrono::milliseconds writeIdle{30000};
};

class SiteServer : public httplib::Server
{
public:
    explicit SiteServer(ConnectionLimits limits = {});
    ~SiteServer();
    SiteServer(const SiteServer &) = delete;
    SiteServer &operator=(const SiteServer &) = delete;

    // Listens on `host`:`port` (0: any free port); the port, or -1.
    int bindAndListen(const std::string &host, int port);
    // Serves until stop(), the connections on one thread and the handlers on `handlerThreads`.
    void run(int handlerThreads);
    // From any thread, a signal's thread included.
    void stop();

    // Parses `request` (the bytes a client would send), runs it and returns the reply's bytes.
    std::string serveBuffer(const std::string &request, const std::string &remoteAddr = "127.0.0.1");

    // Wakes the requests parked on `key` (see parkRequest).
    Parking &parking() { return *m_parking; }
    // Connections open now, and those of them counted against their address, for tests and benchmarks.
    int openConnections() const;
    int countedConnections(const std::string &address) const;

    enum class Resumed { No, ByEvent, ByTimeout };
    // Called by a handler: after it returns, its reply is dropped and the request waits, holding
    // no thread, until `key` is notified or `timeout` passes; then it runs again, and
    // resumedBy() says why. False when it cannot wait (run again already, or served from a
    // buffer, or the site holds its most already): the handler answers at once. `missed` is
    // passed on to Parking::park.
    static bool parkRequest(const std::string &key, std::chrono::milliseconds timeout,
                            std::function<bool()> missed = {});
    static Resumed resumedBy();

    struct Impl;

private:
    friend struct Impl;
    std::string runRequest(const std::string &head, const std::string &body, const std::string &remoteAddr,
                           bool closeAfter, bool &closed);

    ConnectionLimits m_limits;
    // Parked requests plus those about to be: a place is taken before the handler returns.
    std::atomic<int> m_parkedPlaces{0};
    int m_runningMark = -1;
    std::unique_ptr<Impl> m_impl;
    std::unique_ptr<Parking> m_parking;
};

} // namespace site

/*
 * Serves each accepted connection under a per-address limit and a deadline per request.
 * process_and_close_socket takes a slot for the peer, runs the library's process_request over a
 * DeadlineStream until the connection ends, then frees the slot and closes the socket. serveBuffer
 * sends a request through the same process_request, but over strings. The slot counts in m_open
 * are shared between connections and are touched only under m_mutex.
 */
#include "siteserver.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>

namespace site {

namespace {

using Clock = std::chrono::steady_clock;

// Fractions of a millisecond are cut off: 5 s and 300000 µs give 5300 ms, but 999 µs alone give 0,
// which waitFor takes as already timed out.
std::chrono::milliseconds duration(time_t sec, time_t usec)
{
    return std::chrono::milliseconds(static_cast<long long>(sec) * 1000 + static_cast<long long>(usec) / 1000);
}

// Waits for `events` on the socket; false on a time-out or an error.
bool waitFor(socket_t sock, short events, std::chrono::milliseconds timeout)
{
    // A deadline that has passed arrives here as a negative number, which poll would take as
    // waiting without end.
    if (timeout.count() <= 0)
        return false;
    pollfd p{sock, events, 0};
    for (;;) {
        // The cap, about 12 days, keeps the cast to int from overflowing.
        const int rc = ::poll(&p, 1, static_cast<int>(std::min<long long>(timeout.count(), 1 << 30)));
        if (rc < 0 && errno == EINTR)
            continue;
        // Also true after a hang-up or a socket error, which poll reports unasked; the recv or
        // send that follows then shows what happened.
        return rc > 0;
    }
}

// The numeric address without its port, so that connections from one host count together and no
// name lookup is made. On failure it is empty, and such connections share one count.
std::string peerAddress(socket_t sock)
{
    sockaddr_storage addr{};
    socklen_t length = sizeof addr;
    char host[NI_MAXHOST] = {};
    if (::getpeername(sock, reinterpret_cast<sockaddr *>(&addr), &length) != 0 ||
        ::getnameinfo(reinterpret_cast<sockaddr *>(&addr), length, host, sizeof host, nullptr, 0, NI_NUMERICHOST) != 0)
        return {};
    return host;
}

void socketAddress(socket_t sock, bool peer, std::string &ip, int &port)
{
    sockaddr_storage addr{};
    socklen_t length = sizeof addr;
    char host[NI_MAXHOST] = {};
    char service[NI_MAXSERV] = {};
    const int rc = peer ? ::getpeername(sock, reinterpret_cast<sockaddr *>(&addr), &length)
                        : ::getsockname(sock, reinterpret_cast<sockaddr *>(&addr), &length);
    // On failure ip and port keep whatever the caller had in them.
    if (rc != 0 || ::getnameinfo(reinterpret_cast<sockaddr *>(&addr), length, host, sizeof host, service,
                                 sizeof service, NI_NUMERICHOST | NI_NUMERICSERV) != 0)
        return;
    ip = host;
    port = std::atoi(service);
}

// A connection whose reads give up at a deadline, however steadily the bytes trickle in, and
// otherwise after the library's read time-out without a byte. Writes only have the time-out:
// a large file may take its time to a slow reader.
class DeadlineStream : public httplib::Stream
{
public:
    DeadlineStream(socket_t sock, std::chrono::milliseconds readTimeout, std::chrono::milliseconds writeTimeout)
        : m_sock(sock)
        , m_readTimeout(readTimeout)
        , m_writeTimeout(writeTimeout)
    {}

    void setDeadline(Clock::time_point deadline) { m_deadline = deadline; }
    bool hasBuffered() const { return m_pos < m_length; }

    // Waits for bytes up to the read time-out and the deadline.
    bool waitReadable() const
    {
        // Worked out anew for each wait. With a read time-out of 5 s and 8 s of a 10 s deadline
        // used up, the wait is at most 2 s.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(m_deadline - Clock::now());
        return waitFor(m_sock, POLLIN, std::min(left, m_readTimeout));
    }

    // The buffer is asked first, because poll knows nothing of bytes already taken from the
    // socket.
    bool is_readable() const override { return hasBuffered() || waitReadable(); }
    bool is_writable() const override { return waitFor(m_sock, POLLOUT, m_writeTimeout); }

    ssize_t read(char *ptr, size_t size) override
    {
        if (!hasBuffered()) {
            if (!waitReadable())
                return -1;
            ssize_t n = 0;
            do {
                // Takes whatever has arrived, up to 4096 bytes, so that small reads by the library
                // do not each cost a system call.
                n = ::recv(m_sock, m_buffer, sizeof m_buffer, 0);
            } while (n < 0 && errno == EINTR);
            // 0 means that the peer has closed, a negative value an error; the buffer stays empty
            // either way.
            if (n <= 0)
                return n;
            m_pos = 0;
            m_length = static_cast<size_t>(n);
        }
        // May give fewer bytes than asked for: a read of 8000 gets at most the 4096 buffered, and
        // the caller must come back for the rest.
        const size_t n = std::min(size, m_length - m_pos);
        std::memcpy(ptr, m_buffer + m_pos, n);
        m_pos += n;
        return static_cast<ssize_t>(n);
    }

    ssize_t write(const char *ptr, size_t size) override
    {
        if (!is_writable())
            return -1;
        ssize_t n = 0;
        do {
            // Without MSG_NOSIGNAL a client that has gone away would raise SIGPIPE, which ends the
            // process by default. Fewer than `size` bytes may be sent.
            n = ::send(m_sock, ptr, size, MSG_NOSIGNAL);
        } while (n < 0 && errno == EINTR);
        return n;
    }

    void get_remote_ip_and_port(std::string &ip, int &port) const override { socketAddress(m_sock, true, ip, port); }
    void get_local_ip_and_port(std::string &ip, int &port) const override { socketAddress(m_sock, false, ip, port); }
    socket_t socket() const override { return m_sock; }

private:
    socket_t m_sock;
    std::chrono::milliseconds m_readTimeout;
    std::chrono::milliseconds m_writeTimeout;
    // Already due at construction, so setDeadline must come before the first read that needs the
    // socket.
    Clock::time_point m_deadline = Clock::now();
    char m_buffer[4096];
    size_t m_pos = 0;
    size_t m_length = 0;
};

// A connection whose bytes are a string: reads take the request, writes collect the reply.
class MemoryStream : public httplib::Stream
{
public:
    // Request and reply are held by reference and must outlive the stream.
    MemoryStream(const std::string &in, std::string &out, std::string remoteAddr)
        : m_in(in)
        , m_out(out)
        , m_remoteAddr(std::move(remoteAddr))
    {}

    bool is_readable() const override { return m_pos < m_in.size(); }
    bool is_writable() const override { return true; }
    ssize_t read(char *ptr, size_t size) override
    {
        // At the end of the request this gives 0, which reads like a closed connection.
        const size_t n = std::min(size, m_in.size() - m_pos);
        m_in.copy(ptr, n, m_pos);
        m_pos += n;
        return static_cast<ssize_t>(n);
    }
    ssize_t write(const char *ptr, size_t size) override
    {
        m_out.append(ptr, size);
        return static_cast<ssize_t>(size);
    }
    void get_remote_ip_and_port(std::string &ip, int &port) const override
    {
        ip = m_remoteAddr;
        port = 40000;
    }
    void get_local_ip_and_port(std::string &ip, int &port) const override
    {
        ip = "127.0.0.1";
        port = 8765;
    }
    socket_t socket() const override { return INVALID_SOCKET; }

private:
    const std::string &m_in;
    std::string &m_out;
    std::string m_remoteAddr;
    size_t m_pos = 0;
};

// The declared length, cut to what any body could have (the library refuses larger ones).
long long contentLength(const httplib::Request &req, size_t payloadMax)
{
    const std::string value = req.get_header_value("Content-Length");
    char *end = nullptr;
    const long long length = std::strtoll(value.c_str(), &end, 10);
    // A missing, non-numeric or negative length counts as 0, so a chunked body gets no extra time.
    if (end == value.c_str() || length <= 0)
        return 0;
    // strtoll stops at the largest long long for longer numbers, and the cap of 2^50 lets even an
    // unlimited payload maximum fit the cast.
    return std::min<long long>({length, static_cast<long long>(std::min<size_t>(payloadMax, 1ULL << 50))});
}

void refuseBusy(socket_t sock)
{
    static const std::string body = u8R"({"code":5001,"msg":"来自同一地址的连接太多，请稍后重试"})";
    // Written by hand, as no request has been read that the library could answer. size() counts
    // bytes, as Content-Length requires, not characters.
    const std::string reply = "HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\n"
                              "Content-Type: application/json; charset=utf-8\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body;
    // The short wait keeps a refused client from holding the worker.
    if (waitFor(sock, POLLOUT, std::chrono::milliseconds(1000)))
        ::send(sock, reply.data(), reply.size(), MSG_NOSIGNAL);
}

} // namespace

SiteServer::SiteServer(ConnectionLimits limits)
    : m_limits(limits)
{}

// Calling listen again on a listening socket changes its queue length. The socket must be bound
// first, as svr_sock_ is not valid before that.
void SiteServer::widenBacklog()
{
    ::listen(svr_sock_.load(), SOMAXCONN);
}

std::string SiteServer::serveBuffer(const std::string &request, const std::string &remoteAddr)
{
    std::string reply;
    MemoryStream stream(request, reply, remoteAddr);
    bool closed = false;
    // `true` makes this the connection's last request; without a callback no deadline is involved.
    process_request(stream, true, closed, nullptr);
    return reply;
}

bool SiteServer::takeSlot(const std::string &address)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Creates the entry at 0 for a new address. With a limit of 16 the sixteenth connection raises
    // 15 to 16 and the seventeenth is refused.
    int &open = m_open[address];
    if (open >= m_limits.perAddress) {
        // Reached only with a limit of 0 or less; an entry just created must not stay behind.
        if (open == 0)
            m_open.erase(address);
        return false;
    }
    ++open;
    return true;
}

void SiteServer::releaseSlot(const std::string &address)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto it = m_open.find(address);
    // Dropping entries at zero keeps the map to addresses with open connections. Call this once
    // for each successful takeSlot, never after a refusal.
    if (it != m_open.end() && --it->second <= 0)
        m_open.erase(it);
}

// In place of the library's own loop, which gives every read its time-out but the request as a
// whole none: a client sending a header line every few seconds kept a worker for ever.
bool SiteServer::process_and_close_socket(socket_t sock)
{
    // Asked once and kept: after a disconnect getpeername may fail, and releaseSlot would then
    // miss the entry.
    const std::string address = peerAddress(sock);
    bool ret = false;
    if (!takeSlot(address)) {
        refuseBusy(sock);
    } else {
        DeadlineStream stream(sock, duration(read_timeout_sec_, read_timeout_usec_),
                              duration(write_timeout_sec_, write_timeout_usec_));
        const std::chrono::milliseconds keepAlive(static_cast<long long>(keep_alive_timeout_sec_) * 1000);
        // Stopping the server invalidates svr_sock_, which ends kept-alive connections between
        // requests.
        for (size_t left = keep_alive_max_count_; left > 0 && svr_sock_ != INVALID_SOCKET; --left) {
            const bool first = left == keep_alive_max_count_;
            // The first request's clock runs from the connection on; a kept-alive connection
            // waits for its next one as long as the library would.
            if (!first && !stream.hasBuffered() && !waitFor(sock, POLLIN, keepAlive))
                break;
            // Set after the idle wait, so that waiting for the next request does not eat into its
            // time.
            stream.setDeadline(Clock::now() + m_limits.requestDeadline);
            bool closed = false;
            // The callback runs once the headers are parsed and before the body is read; the last
            // permitted request is announced as closing.
            ret = process_request(stream, left == 1, closed, [&](httplib::Request &req) {
                const long long length = contentLength(req, payload_max_length_);
                // 1 MiB at 64 KiB/s adds 16 s, so with the default 10 s the body has 26 s from
                // here. The division comes first, so less than one second's worth of bytes adds
                // nothing.
                const auto forBody = std::chrono::milliseconds(length / m_limits.minBodyRate * 1000);
                stream.setDeadline(Clock::now() + m_limits.requestDeadline + forBody);
            });
            if (!ret || closed)
                break;
        }
        releaseSlot(address);
    }
    ::shutdown(sock, SHUT_RDWR);
    // Reached by refused connections too, since overriding this method makes closing the socket
    // its duty.
    httplib::detail::close_socket(sock);
    return ret;
}

} // namespace site

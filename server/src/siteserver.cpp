/*
 * Runs an HTTP server that takes connections on a Boost.Asio loop, frames each request with Beast
 * and hands it to cpp-httplib's routing and handlers as plain bytes in memory. A connection is a
 * Session: it reads head and body, runs the handler on a thread pool, and comes back to the loop
 * to write the reply or to be parked. A parked request holds no handler thread; when it is woken
 * or times out, the same bytes run through the handler again. Connection counts sit behind a
 * mutex, while a handler reaches its own connection through a thread-local Exchange. The port must
 * be bound before the loop runs, and stopping ends the loop before the handler pool is joined.
 */
#include "siteserver.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include <algorithm>
#include <fcntl.h>
#include <optional>
#include <unistd.h>

namespace site {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

namespace {

// Longer than any honest head; cpp-httplib's own limits on its lines still apply after this.
constexpr std::size_t kHeadLimit = 64 * 1024;
constexpr std::size_t kWritePiece = 64 * 1024;

// A connection whose bytes are strings: reads take the head and then the body, writes collect
// the reply.
class MemoryStream : public httplib::Stream
{
public:
    // Head, body and output are kept as references, so the caller's strings must outlive the
    // stream; runRequest keeps it on its stack for that reason.
    MemoryStream(const std::string &head, const std::string &body, std::string &out, std::string remoteAddr)
        : m_head(head)
        , m_body(body)
        , m_out(out)
        , m_remoteAddr(std::move(remoteAddr))
    {}

    bool is_readable() const override { return m_pos < m_head.size() + m_body.size(); }
    bool is_writable() const override { return true; }
    ssize_t read(char *ptr, size_t size) override
    {
        // One call never crosses from head to body. With a 10-byte head and a 5-byte body, reads
        // of 8 return 8, 2, 5 and then 0, which cpp-httplib takes as the end of the connection.
        std::size_t n = 0;
        if (m_pos < m_head.size()) {
            n = std::min(size, m_head.size() - m_pos);
            m_head.copy(ptr, n, m_pos);
        } else {
            const std::size_t at = m_pos - m_head.size();
            // The inner min keeps the unsigned subtraction from wrapping below zero if the
            // position is ever past the body.
            n = std::min(size, m_body.size() - std::min(at, m_body.size()));
            m_body.copy(ptr, n, at);
        }
        m_pos += n;
        return static_cast<ssize_t>(n);
    }
    ssize_t write(const char *ptr, size_t size) override
    {
        m_out.append(ptr, size);
        return static_cast<ssize_t>(size);
    }
    // Only the address is the peer's own. The port is a constant, so handlers cannot use it to
    // tell connections apart.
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
    // There is no socket behind the stream; anything that needs a real descriptor has to be done
    // by Session instead.
    socket_t socket() const override { return INVALID_SOCKET; }

private:
    const std::string &m_head;
    const std::string &m_body;
    std::string &m_out;
    std::string m_remoteAddr;
    std::size_t m_pos = 0;
};

using Parser = http::request_parser<http::string_body>;

// The request again as cpp-httplib reads it: the framing is Beast's, so the body goes with its
// plain length whatever its transfer coding was. A body beyond the limit is announced by its
// length alone, which cpp-httplib refuses as too large before any handler runs.
std::string headFor(const Parser &parser, bool tooLarge, std::size_t limit)
{
    const auto &req = parser.get();
    std::string head;
    head.reserve(512);
    head.append(req.method_string().data(), req.method_string().size()).append(" ");
    head.append(req.target().data(), req.target().size());
    head.append(req.version() == 10 ? " HTTP/1.0\r\n" : " HTTP/1.1\r\n");
    for (const auto &field : req) {
        // These three are left out because the framing is already done: a kept Transfer-Encoding
        // would make cpp-httplib look for chunks in a decoded body, and a kept Expect would make
        // it put a 100 reply of its own before the final one.
        const auto name = field.name();
        if (name == http::field::content_length || name == http::field::transfer_encoding ||
            name == http::field::expect)
            continue;
        head.append(field.name_string().data(), field.name_string().size()).append(": ");
        head.append(field.value().data(), field.value().size()).append("\r\n");
    }
    if (tooLarge) {
        // The length must exceed the limit to be refused. With a limit of 100, a declared 250
        // stays 250, while a chunked body, which declares nothing, is announced as 101.
        const auto declared = parser.content_length();
        head += "Content-Length: " + std::to_string(declared && *declared > limit ? *declared : limit + 1) + "\r\n";
    } else if (!req.body().empty() || parser.content_length() || parser.chunked()) {
        head += "Content-Length: " + std::to_string(req.body().size()) + "\r\n";
    }
    head += "\r\n";
    return head;
}

const std::string &badRequestReply()
{
    static const std::string reply = "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n"
                                     "X-Content-Type-Options: nosniff\r\n\r\n";
    return reply;
}

// The message goes into the JSON unescaped, so it must hold no quotes, backslashes or control
// characters. Content-Length counts bytes, which for Chinese text is more than the characters.
std::string busyReply(const std::string &msg)
{
    const std::string body = "{\"code\":5001,\"msg\":\"" + msg + "\"}";
    return "HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\n"
           "Content-Type: application/json; charset=utf-8\r\nCache-Control: no-store\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

// What the request being run on this thread may ask of its connection.
struct Exchange
{
    // Tells a handler whether this is the first run of the request or a rerun after parking, and
    // in the latter case what woke it.
    SiteServer::Resumed resumed = SiteServer::Resumed::No;
    // True on the first run only, so a request parks at most once and its second run has to
    // produce a reply.
    bool canPark = false;
    bool parked = false;
    std::string parkKey;
    std::chrono::milliseconds parkTimeout{0};
    std::function<bool()> parkMissed;
    // Points at the server's count of parked requests, which all handler threads share; hence the
    // atomic.
    std::atomic<int> *parkedPlaces = nullptr;
    int maxParked = 0;
};
// Set only while run() has a request on this pool thread. It is null elsewhere, as when
// serveBuffer is called from an ordinary thread, and parking is then refused.
thread_local Exchange *t_exchange = nullptr;

} // namespace

// Holds the loop, the listening socket, the handler pool and the connection counts. Sessions refer
// back to it without owning it, so it must outlive them all.
struct SiteServer::Impl
{
    explicit Impl(SiteServer &server)
        : owner(server)
    {}

    class Session;

    // Connections are counted here before anything of theirs is read; false refuses one.
    bool takeSlot(const std::string &address, std::string &refusal);
    void releaseSlot(const std::string &address, bool countedForAddress);
    // A parked request's connection leaves its address's count, and comes back to it before
    // another request of it is read.
    void leaveAddress(const std::string &address);
    bool rejoinAddress(const std::string &address);
    void accept();

    SiteServer &owner;
    // The mutex and the counts are declared before the loop because members are destroyed in
    // reverse: handlers still queued in the loop may hold the last reference to a session, whose
    // destructor releases its slot through them.
    std::mutex mutex;
    std::map<std::string, int> perAddress;
    int total = 0;
    // Written by stop(), possibly from another thread, and read by the loop; hence atomic.
    std::atomic<bool> stopping{false};
    // One thread runs the loop, so a session's own steps never overlap; the handlers run apart.
    asio::io_context io{1};
    tcp::acceptor acceptor{io};
    asio::steady_timer retry{io};
    std::unique_ptr<asio::thread_pool> pool;
};

// One client connection, from its first request to its last. Every pending operation holds a
// shared pointer to it, so it lives as long as something is outstanding and gives its slot back
// when the last handler is gone.
class SiteServer::Impl::Session : public std::enable_shared_from_this<Session>
{
public:
    Session(Impl &impl, tcp::socket socket, std::string address)
        : m_impl(impl)
        , m_socket(std::move(socket))
        , m_timer(impl.io)
        , m_address(std::move(address))
    {}
    // The flag matters for a connection that ends after parking: it has already left its address's
    // count and must not be subtracted twice.
    ~Session() { m_impl.releaseSlot(m_address, m_countedForAddress); }

    void start()
    {
        error_code ignored;
        m_socket.set_option(tcp::no_delay(true), ignored);
        startRequest(Clock::now() + m_impl.owner.m_limits.requestDeadline);
    }

private:
    const ConnectionLimits &limits() const { return m_impl.owner.m_limits; }

    // One deadline at a time covers whatever the connection is waiting for; at it, the socket
    // closes and the pending operation ends the session.
    void arm(Clock::time_point deadline)
    {
        // Setting a new expiry cancels the earlier wait, which then completes with an error and
        // leaves the socket alone. That is why rearming needs no disarm first.
        m_timer.expires_at(deadline);
        m_timer.async_wait([self = shared_from_this()](const error_code &ec) {
            if (!ec)
                self->close();
        });
    }
    void disarm() { m_timer.cancel(); }

    void close()
    {
        error_code ignored;
        m_socket.shutdown(tcp::socket::shutdown_both, ignored);
        m_socket.close(ignored);
    }

    void startRequest(Clock::time_point headDeadline)
    {
        // A Beast parser serves one message only, so each request gets a new one. The buffer is
        // kept, since it may already hold the start of the next request.
        m_parser.emplace();
        m_parser->header_limit(kHeadLimit);
        m_parser->body_limit(m_impl.owner.payload_max_length_);
        m_resumed = Resumed::No;
        arm(headDeadline);
        http::async_read_header(m_socket, m_buffer, *m_parser,
                                [self = shared_from_this()](const error_code &ec, std::size_t) { self->onHead(ec); });
    }

    // A kept-alive connection waits for its next request's first byte within the idle time;
    // from then on the head has its usual deadline.
    void awaitNextRequest()
    {
        // A connection that was parked takes its place in the address's count again. If others
        // have filled it meanwhile, the connection closes here; its reply has already gone out.
        if (!m_countedForAddress) {
            if (!m_impl.rejoinAddress(m_address))
                return close();
            m_countedForAddress = true;
        }
        // A client that pipelines may have its next request in the buffer already. Waiting for the
        // socket to become readable could then wait for bytes that have already arrived.
        if (m_buffer.size() > 0) {
            startRequest(Clock::now() + limits().requestDeadline);
            return;
        }
        arm(Clock::now() + limits().keepAliveIdle);
        // Waits for readability without reading anything. A client that hangs up also ends the
        // wait, and the head read that follows reports the end of the stream.
        m_socket.async_wait(tcp::socket::wait_read, [self = shared_from_this()](const error_code &ec) {
            if (ec)
                return self->close();
            self->startRequest(Clock::now() + self->limits().requestDeadline);
        });
    }

    void onHead(const error_code &ec)
    {
        // A declared length over the limit already fails here, so such a client gets its refusal
        // without being told to go on by a 100 reply.
        if (ec == http::error::body_limit)
            return dispatch(true);
        if (ec)
            return fail(ec);
        const auto declared = m_parser->content_length().value_or(0);
        // The deadline grows with the declared size, in whole seconds. At a rate of 1000, 2500
        // bytes add 2000 ms and 999 bytes add none; a chunked body declares nothing and gets the
        // base deadline alone.
        const auto forBody = std::chrono::milliseconds(static_cast<long long>(declared) / limits().minBodyRate * 1000);
        arm(Clock::now() + limits().requestDeadline + forBody);
        if (m_parser->is_done())
            return dispatch(false);
        auto readBody = [self = shared_from_this()] {
            http::async_read(self->m_socket, self->m_buffer, *self->m_parser,
                             [self](const error_code &ec, std::size_t) {
                                 if (ec == http::error::body_limit)
                                     return self->dispatch(true);
                                 if (ec)
                                     return self->fail(ec);
                                 self->dispatch(false);
                             });
        };
        if (boost::beast::iequals(m_parser->get()[http::field::expect], "100-continue")) {
            // Static, because the buffer given to async_write must stay valid until the write
            // completes.
            static const std::string proceed = "HTTP/1.1 100 Continue\r\n\r\n";
            asio::async_write(m_socket, asio::buffer(proceed),
                              [self = shared_from_this(), readBody](const error_code &ec, std::size_t) {
                                  if (ec)
                                      return self->close();
                                  readBody();
                              });
            return;
        }
        readBody();
    }

    // A request Beast cannot frame gets a plain 400; a connection that just ended gets nothing.
    void fail(const error_code &ec)
    {
        // At a deadline the timer closes the socket and the pending read ends up here as aborted.
        // No reply is tried then, nor when the client left in the middle of a message.
        if (ec == http::error::end_of_stream || ec == asio::error::operation_aborted || ec == asio::error::eof ||
            ec == asio::error::connection_reset || !m_socket.is_open() || ec == http::error::partial_message)
            return close();
        m_reply = badRequestReply();
        m_closeAfter = true;
        disarm();
        write();
    }

    void dispatch(bool tooLarge)
    {
        disarm();
        const std::size_t limit = m_impl.owner.payload_max_length_;
        // The head is built before the body is moved out, because headFor takes Content-Length
        // from the body still in the parser. Both strings stay in the session for a second run
        // after parking.
        m_head = headFor(*m_parser, tooLarge, limit);
        m_body = tooLarge ? std::string() : std::move(m_parser->get().body());
        // Past the limit the rest of the body is not read: the connection ends after the refusal.
        m_closeAfter =
            tooLarge || !m_parser->keep_alive() || m_served + 1 >= limits().keepAliveRequests || m_impl.stopping;
        m_parser.reset();
        run();
    }

    // Runs the request on the handler pool, then writes its reply or parks it.
    void run()
    {
        // Nothing else of this session is pending while the handler runs, since the deadline is
        // disarmed and no read is started. That lets the pool thread read its members without a
        // lock.
        asio::post(*m_impl.pool, [self = shared_from_this()] {
            Exchange exchange;
            exchange.resumed = self->m_resumed;
            exchange.canPark = self->m_resumed == Resumed::No;
            exchange.parkedPlaces = &self->m_impl.owner.m_parkedPlaces;
            exchange.maxParked = self->limits().maxParked;
            t_exchange = &exchange;
            bool closed = false;
            std::string reply =
                self->m_impl.owner.runRequest(self->m_head, self->m_body, self->m_address, self->m_closeAfter, closed);
            // Cleared before the exchange is moved away, so that the pool thread keeps no pointer
            // to a finished request.
            t_exchange = nullptr;
            // The result goes back to the loop thread, which alone touches the socket and the
            // timer. For a parked request the reply text is dropped, as the rerun makes a new one.
            asio::post(self->m_impl.io,
                       [self, exchange = std::move(exchange), reply = std::move(reply), closed]() mutable {
                           if (exchange.parked)
                               return self->park(exchange.parkKey, exchange.parkTimeout, exchange.parkMissed);
                           self->m_reply = std::move(reply);
                           self->m_closeAfter = self->m_closeAfter || closed;
                           self->write();
                       });
        });
    }

    void park(const std::string &key, std::chrono::milliseconds timeout, const std::function<bool()> &missed)
    {
        // A held request stops counting against its address, so that many visitors behind one
        // address can wait together. It still counts in the total.
        if (m_countedForAddress) {
            m_impl.leaveAddress(m_address);
            m_countedForAddress = false;
        }
        m_impl.owner.parking().park(
            key, timeout,
            [self = shared_from_this()](bool byEvent) {
                // Gives back the place that parkRequest took, before the rerun, which cannot park
                // again.
                --self->m_impl.owner.m_parkedPlaces;
                self->m_resumed = byEvent ? Resumed::ByEvent : Resumed::ByTimeout;
                self->run();
            },
            missed);
    }

    void write()
    {
        if (m_written >= m_reply.size())
            return finished();
        // The deadline is renewed for each piece of at most 64 KiB, so a slow client that keeps
        // reading gets its whole reply and only one that stalls is cut off.
        arm(Clock::now() + limits().writeIdle);
        const std::size_t n = std::min(kWritePiece, m_reply.size() - m_written);
        m_socket.async_write_some(asio::buffer(m_reply.data() + m_written, n),
                                  [self = shared_from_this()](const error_code &ec, std::size_t written) {
                                      if (ec)
                                          return self->close();
                                      // A write may take fewer bytes than offered; the next call
                                      // goes on from there and ends in finished() once all are
                                      // out.
                                      self->m_written += written;
                                      self->write();
                                  });
    }

    void finished()
    {
        disarm();
        ++m_served;
        m_reply.clear();
        m_written = 0;
        m_head.clear();
        m_body.clear();
        if (m_closeAfter) {
            // The reply is out; the client reads it before it sees the end.
            error_code ignored;
            m_socket.shutdown(tcp::socket::shutdown_send, ignored);
            m_socket.close(ignored);
            return;
        }
        awaitNextRequest();
    }

    Impl &m_impl;
    tcp::socket m_socket;
    asio::steady_timer m_timer;
    std::string m_address;
    // Bytes read beyond the current request stay here for the next one.
    boost::beast::flat_buffer m_buffer;
    std::optional<Parser> m_parser;
    std::string m_head;
    std::string m_body;
    std::string m_reply;
    std::size_t m_written = 0;
    bool m_closeAfter = true;
    int m_served = 0;
    Resumed m_resumed = Resumed::No;
    // Starts true because accept() has taken the slot, address included, before the session
    // exists.
    bool m_countedForAddress = true;
};

bool SiteServer::Impl::takeSlot(const std::string &address, std::string &refusal)
{
    std::lock_guard<std::mutex> lock(mutex);
    // The total is checked before the map is touched, so a full site adds no entries for refused
    // addresses.
    if (total >= owner.m_limits.total) {
        refusal = busyReply(u8"站点连接已满，请稍后重试");
        return false;
    }
    int &open = perAddress[address];
    if (open >= owner.m_limits.perAddress) {
        refusal = busyReply(u8"来自同一地址的连接太多，请稍后重试");
        return false;
    }
    ++open;
    ++total;
    return true;
}

void SiteServer::Impl::releaseSlot(const std::string &address, bool countedForAddress)
{
    std::lock_guard<std::mutex> lock(mutex);
    --total;
    if (!countedForAddress)
        return;
    const auto it = perAddress.find(address);
    // An entry goes away with its last connection, which keeps the map no larger than the set of
    // addresses currently counted.
    if (it != perAddress.end() && --it->second <= 0)
        perAddress.erase(it);
}

void SiteServer::Impl::leaveAddress(const std::string &address)
{
    std::lock_guard<std::mutex> lock(mutex);
    const auto it = perAddress.find(address);
    if (it != perAddress.end() && --it->second <= 0)
        perAddress.erase(it);
}

bool SiteServer::Impl::rejoinAddress(const std::string &address)
{
    std::lock_guard<std::mutex> lock(mutex);
    int &open = perAddress[address];
    if (open >= owner.m_limits.perAddress) {
        // The lookup above creates a missing entry at zero; a refusal must not leave it behind.
        if (open == 0)
            perAddress.erase(address);
        return false;
    }
    ++open;
    return true;
}

void SiteServer::Impl::accept()
{
    acceptor.async_accept([this](const error_code &ec, tcp::socket socket) {
        if (stopping)
            return;
        if (!ec) {
            error_code peerError;
            const auto peer = socket.remote_endpoint(peerError);
            const std::string address = peerError ? std::string() : peer.address().to_string();
            std::string refusal;
            if (takeSlot(address, refusal)) {
                // The session is kept alive only by the handlers that start() registers, so no
                // list of sessions is needed.
                std::make_shared<Session>(*this, std::move(socket), address)->start();
            } else {
                // Answered and closed at once: a refused connection holds nothing but its reply.
                auto refused = std::make_shared<tcp::socket>(std::move(socket));
                // Socket and text are shared pointers captured by the completion handler, because
                // both must last until the write ends and no Session owns them.
                auto text = std::make_shared<std::string>(std::move(refusal));
                asio::async_write(*refused, asio::buffer(*text), [refused, text](const error_code &, std::size_t) {
                    error_code ignored;
                    refused->shutdown(tcp::socket::shutdown_both, ignored);
                    refused->close(ignored);
                });
            }
        }
        if (ec == asio::error::operation_aborted)
            return;
        if (!ec)
            return accept();
        // Out of descriptors, most likely: trying again at once would only spin.
        retry.expires_after(std::chrono::milliseconds(50));
        retry.async_wait([this](const error_code &waitError) {
            if (!waitError)
                accept();
        });
    });
}

SiteServer::SiteServer(ConnectionLimits limits)
    : m_limits(limits)
    , m_impl(std::make_unique<Impl>(*this))
    , m_parking(std::make_unique<Parking>(m_impl->io))
{
    // cpp-httplib writes a reply's streamed content only while it believes it is listening.
    m_runningMark = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    // The server's own socket belongs to the acceptor in Impl; this descriptor stands in for it
    // towards cpp-httplib and is owned by m_runningMark.
    svr_sock_ = m_runningMark;
}

SiteServer::~SiteServer()
{
    stop();
    // Running handlers use this server and its parking, so the pool has to be finished before
    // either is torn down.
    if (m_impl->pool)
        m_impl->pool->join();
    // Parking was built on the loop inside Impl, and its resume callbacks hold sessions, so it
    // must go while Impl still exists.
    m_parking.reset();
    svr_sock_ = INVALID_SOCKET;
    if (m_runningMark >= 0)
        ::close(m_runningMark);
}

// Takes a literal IP address or "localhost"; other names are not resolved and give -1, as does any
// failed step. Port 0 lets the system choose, and the port really bound is returned.
int SiteServer::bindAndListen(const std::string &host, int port)
{
    error_code ec;
    const auto address = asio::ip::make_address(host == "localhost" ? "127.0.0.1" : host, ec);
    if (ec)
        return -1;
    const tcp::endpoint endpoint(address, static_cast<unsigned short>(port));
    tcp::acceptor &acceptor = m_impl->acceptor;
    acceptor.open(endpoint.protocol(), ec);
    // SO_REUSEADDR only: SO_REUSEPORT would let a second site share the port unnoticed.
    if (!ec)
        acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec)
        acceptor.bind(endpoint, ec);
    // The system's full backlog: a crowd of pollers reconnecting every two seconds.
    if (!ec)
        acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        acceptor.close(ec);
        return -1;
    }
    return acceptor.local_endpoint().port();
}

// Blocks the calling thread as the loop until stop(), then waits for handlers still running. At
// least one handler thread is made even for zero or a negative count.
void SiteServer::run(int handlerThreads)
{
    m_impl->pool = std::make_unique<asio::thread_pool>(static_cast<std::size_t>(std::max(1, handlerThreads)));
    m_impl->accept();
    m_impl->io.run();
    m_impl->pool->join();
}

void SiteServer::stop()
{
    m_impl->stopping = true;
    // The loop returns without running what is still queued, so replies not yet written are
    // dropped. It is never restarted: a stop before run() makes run() return at once.
    m_impl->io.stop();
}

int SiteServer::openConnections() const
{
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    return m_impl->total;
}

int SiteServer::countedConnections(const std::string &address) const
{
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    const auto it = m_impl->perAddress.find(address);
    return it == m_impl->perAddress.end() ? 0 : it->second;
}

// Called by a handler to have its request held instead of answered. On true the handler just
// returns and its reply is discarded; on false it must answer now. The parking itself happens
// later, on the loop thread.
bool SiteServer::parkRequest(const std::string &key, std::chrono::milliseconds timeout, std::function<bool()> missed)
{
    if (!t_exchange || !t_exchange->canPark)
        return false;
    // The place is taken here, on the handler's thread, so that handlers running at once cannot
    // all pass the cap together.
    if (++*t_exchange->parkedPlaces > t_exchange->maxParked) {
        --*t_exchange->parkedPlaces;
        return false;
    }
    t_exchange->parkMissed = std::move(missed);
    t_exchange->parked = true;
    t_exchange->canPark = false;
    t_exchange->parkKey = key;
    t_exchange->parkTimeout = timeout;
    return true;
}

// Lets a handler tell its first run from the one after parking; outside a request run by a session
// it is No.
SiteServer::Resumed SiteServer::resumedBy()
{
    return t_exchange ? t_exchange->resumed : Resumed::No;
}

// Has cpp-httplib process one request synchronously on the calling thread and returns the reply
// bytes. closeAfter tells it that the connection ends after this reply; closed reports that it
// wants the connection ended.
std::string SiteServer::runRequest(const std::string &head, const std::string &body, const std::string &remoteAddr,
                                   bool closeAfter, bool &closed)
{
    std::string reply;
    MemoryStream stream(head, body, reply, remoteAddr);
    closed = false;
    process_request(stream, closeAfter, closed, nullptr);
    return reply;
}

// Serves one complete request from memory on the calling thread, without sockets, slots or
// deadlines. An incomplete request gives an empty string and a malformed one the plain 400.
std::string SiteServer::serveBuffer(const std::string &request, const std::string &remoteAddr)
{
    Parser parser;
    parser.header_limit(kHeadLimit);
    parser.body_limit(payload_max_length_);
    // Without this, put() would stop after the head; the asynchronous body read in Session needs
    // no such setting because Beast makes it there itself.
    parser.eager(true);
    error_code ec;
    parser.put(asio::buffer(request), ec);
    // Bytes that end before the request does: a connection would wait, then time out.
    if (ec == http::error::need_more)
        return {};
    const bool tooLarge = ec == http::error::body_limit;
    if (ec && !tooLarge)
        return badRequestReply();
    if (!tooLarge && !parser.is_done())
        return {};
    const std::string head = headFor(parser, tooLarge, payload_max_length_);
    const std::string body = tooLarge ? std::string() : parser.get().body();
    bool closed = false;
    return runRequest(head, body, remoteAddr, true, closed);
}

} // namespace site

#include "siteserver.h"

#include <sys/socket.h>

namespace site {

namespace {

// A connection whose bytes are a string: reads take the request, writes collect the reply.
class MemoryStream : public httplib::Stream
{
public:
    MemoryStream(const std::string &in, std::string &out, std::string remoteAddr)
        : m_in(in)
        , m_out(out)
        , m_remoteAddr(std::move(remoteAddr))
    {}

    bool is_readable() const override { return m_pos < m_in.size(); }
    bool is_writable() const override { return true; }
    ssize_t read(char *ptr, size_t size) override
    {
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

} // namespace

void SiteServer::widenBacklog()
{
    ::listen(svr_sock_.load(), SOMAXCONN);
}

std::string SiteServer::serveBuffer(const std::string &request, const std::string &remoteAddr)
{
    std::string reply;
    MemoryStream stream(request, reply, remoteAddr);
    bool closed = false;
    process_request(stream, true, closed, nullptr);
    return reply;
}

} // namespace site

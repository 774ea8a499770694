#pragma once
// Raw TCP clients for tests of a server's connection handling, from any loopback address.
#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

// A TCP connection to 127.0.0.1:`port` from the loopback address `from`; -1 when it cannot be made.
inline int connectFrom(const char *from, int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, from, &local.sin_addr);
    sockaddr_in site{};
    site.sin_family = AF_INET;
    site.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &site.sin_addr);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr *>(&site), sizeof site) != 0) {
        if (fd >= 0)
            ::close(fd);
        return -1;
    }
    return fd;
}

inline void sendText(int fd, const std::string &text)
{
    // A client the server has closed on just fails to send; that is what tests look for.
    (void)::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
}

// Everything the server sends until it closes the connection, or until it has been quiet for
// `quietMs`.
inline std::string readUntilClosed(int fd, int quietMs = 5000, bool *closed = nullptr)
{
    std::string got;
    char buffer[4096];
    pollfd one{fd, POLLIN, 0};
    ssize_t n = 0;
    bool ended = false;
    while (::poll(&one, 1, quietMs) > 0) {
        n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) {
            ended = true;
            break;
        }
        got.append(buffer, static_cast<std::size_t>(n));
    }
    if (closed)
        *closed = ended;
    return got;
}

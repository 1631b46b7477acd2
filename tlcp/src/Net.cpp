#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tlcp/Tlcp.h"

namespace tlcp {

namespace {

struct AddrInfoFree { void operator()(addrinfo *p) const { freeaddrinfo(p); } };

// One attempt bounded by the time left; the socket ends up blocking.
int connectOne(const addrinfo *ai, std::chrono::steady_clock::time_point deadline,
               std::string &error) {
    int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK,
                    ai->ai_protocol);
    if (fd < 0) {
        error = std::strerror(errno);
        return -1;
    }
    int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    if (rc != 0 && errno == EINPROGRESS) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd p{fd, POLLOUT, 0};
        rc = left.count() > 0 ? poll(&p, 1, static_cast<int>(left.count())) : 0;
        if (rc == 1) {
            int soError = 0;
            socklen_t n = sizeof soError;
            rc = getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &n) == 0 && soError == 0 ? 0 : -1;
            if (rc != 0) errno = soError;
        } else {
            if (rc == 0) errno = ETIMEDOUT;
            rc = -1;
        }
    }
    if (rc != 0) {
        error = std::strerror(errno);
        close(fd);
        return -1;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

}  // namespace

int tcpConnect(const std::string &host, const std::string &port,
               std::chrono::milliseconds timeout, std::string &error) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *raw = nullptr;
    int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &raw);
    if (rc != 0) {
        error = gai_strerror(rc);
        return -1;
    }
    std::unique_ptr<addrinfo, AddrInfoFree> list(raw);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    error = "no address";
    for (const addrinfo *ai = list.get(); ai != nullptr; ai = ai->ai_next) {
        int fd = connectOne(ai, deadline, error);
        if (fd >= 0) return fd;
    }
    return -1;
}

}  // namespace tlcp

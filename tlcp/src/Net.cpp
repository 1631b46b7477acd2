#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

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

// A look-up of host and port, shared by the caller and the thread that runs
// it: the caller may stop waiting, the thread then frees the answer.
struct Lookup {
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    int rc = EAI_SYSTEM;
    int savedErrno = 0;
    addrinfo *list = nullptr;
    ~Lookup() {
        if (list != nullptr) freeaddrinfo(list);
    }
};

// The system's resolver has no time limit of its own that a caller can set,
// so the look-up runs on a thread of its own and is waited for until the
// deadline; one still running then is left to finish and clean up alone.
int lookUp(const std::string &host, const std::string &port, const Resolver &resolve,
           std::chrono::steady_clock::time_point deadline,
           std::unique_ptr<addrinfo, AddrInfoFree> &out, std::string &error) {
    auto lookup = std::make_shared<Lookup>();
    try {
        std::thread([lookup, host, port, resolve] {
            addrinfo hints{};
            hints.ai_family = AF_UNSPEC;
            hints.ai_socktype = SOCK_STREAM;
            addrinfo *list = nullptr;
            const int rc = resolve(host, port, hints, &list);
            const int savedErrno = errno;
            std::lock_guard<std::mutex> lock(lookup->mutex);
            lookup->rc = rc;
            lookup->savedErrno = savedErrno;
            lookup->list = list;
            lookup->done = true;
            lookup->finished.notify_all();
        }).detach();
    } catch (const std::system_error &) {
        error = "cannot start the host name look-up";
        errno = EAGAIN;
        return -1;
    }
    std::unique_lock<std::mutex> lock(lookup->mutex);
    if (!lookup->finished.wait_until(lock, deadline, [&lookup] { return lookup->done; })) {
        error = "host name look-up timed out";
        errno = ETIMEDOUT;
        return -1;
    }
    if (lookup->rc != 0) {
        error = lookup->rc == EAI_SYSTEM ? std::strerror(lookup->savedErrno)
                                         : gai_strerror(lookup->rc);
        errno = lookup->savedErrno;
        return -1;
    }
    out.reset(lookup->list);
    lookup->list = nullptr;
    return 0;
}

}  // namespace

int systemResolver(const std::string &host, const std::string &port, const addrinfo &hints,
                   addrinfo **out) {
    return getaddrinfo(host.c_str(), port.c_str(), &hints, out);
}

int tcpConnect(const std::string &host, const std::string &port,
               std::chrono::milliseconds timeout, std::string &error, const Resolver &resolve) {
    // One bound for the look-up and the connect together.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_ptr<addrinfo, AddrInfoFree> list;
    if (lookUp(host, port, resolve, deadline, list, error) != 0) return -1;
    error = "no address";
    for (const addrinfo *ai = list.get(); ai != nullptr; ai = ai->ai_next) {
        int fd = connectOne(ai, deadline, error);
        if (fd >= 0) return fd;
    }
    return -1;
}

}  // namespace tlcp

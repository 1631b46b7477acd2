#include "server/RpcListener.h"

#include <dirent.h>
#include <fcntl.h>
#include <grpcpp/server.h>
#include <grpcpp/server_posix.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

using Clock = std::chrono::steady_clock;

// After running short of descriptors or buffers, accepting rests this long.
constexpr std::chrono::milliseconds ACCEPT_PAUSE{100};
// A client sends its first bytes as soon as it has connected; one that has not
// within this long may make room for another while descriptors are short.
constexpr std::chrono::milliseconds FIRST_BYTES_GRACE{500};
// Short of descriptors with no connection to close: accepting looks again after this.
constexpr std::chrono::milliseconds ROOM_PAUSE{20};

struct AddressInfoFree {
    void operator()(addrinfo *info) const { freeaddrinfo(info); }
};

bool splitAddress(const std::string &address, std::string *host, std::string *port) {
    if (!address.empty() && address[0] == '[') {
        const size_t close = address.find("]:");
        if (close == std::string::npos) return false;
        *host = address.substr(1, close - 1);
        *port = address.substr(close + 2);
    } else {
        const size_t colon = address.rfind(':');
        if (colon == std::string::npos) return false;
        *host = address.substr(0, colon);
        *port = address.substr(colon + 1);
    }
    if (host->empty() || port->empty() || port->size() > 5) return false;
    for (char c : *port) {
        if (c < '0' || c > '9') return false;
    }
    return std::atoi(port->c_str()) <= 65535;
}

void setPort(sockaddr *address, int port) {
    if (address->sa_family == AF_INET) {
        reinterpret_cast<sockaddr_in *>(address)->sin_port = htons(static_cast<uint16_t>(port));
    } else if (address->sa_family == AF_INET6) {
        reinterpret_cast<sockaddr_in6 *>(address)->sin6_port = htons(static_cast<uint16_t>(port));
    }
}

int boundPort(int fd) {
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&bound), &length) != 0) return 0;
    if (bound.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in *>(&bound)->sin_port);
    if (bound.ss_family == AF_INET6) {
        return ntohs(reinterpret_cast<sockaddr_in6 *>(&bound)->sin6_port);
    }
    return 0;
}

// The counts of open descriptors from which a new connection is accepted only
// once a silent one makes room (fewer than the reserve are left under the soft
// limit), and only once a silent one has been closed (half the reserve is left).
struct Thresholds {
    int makeRoomFrom = INT_MAX;
    int refuseFrom = INT_MAX;
};
Thresholds descriptorThresholds(int reserve) {
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == RLIM_INFINITY ||
        files.rlim_cur > static_cast<rlim_t>(INT_MAX)) {
        return {};
    }
    const int soft = static_cast<int>(files.rlim_cur);
    const int kept = std::min(reserve, soft / 4);
    return {soft - kept, soft - kept / 2};
}

void closeFd(int &fd) {
    if (fd >= 0) close(fd);
    fd = -1;
}

// Descriptors this process has open; INT_MAX when they cannot be counted.
int openDescriptors() {
    DIR *listing = opendir("/proc/self/fd");
    if (listing == nullptr) return INT_MAX;
    int count = -1;  // the listing's own descriptor
    while (readdir(listing) != nullptr) ++count;
    closedir(listing);
    return count - 2;  // "." and ".."
}

// The inode of the socket fd names; 0 when it names none.
ino_t socketInode(int fd) {
    struct stat status {};
    if (fstat(fd, &status) != 0 || !S_ISSOCK(status.st_mode)) return 0;
    return status.st_ino;
}

// How long the established connection on fd has received nothing, or -1.
long silentMs(int fd) {
    tcp_info info{};
    socklen_t length = sizeof info;
    if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0 ||
        info.tcpi_state != TCP_ESTABLISHED) {
        return -1;
    }
    return static_cast<long>(info.tcpi_last_data_recv);
}

}  // namespace

RpcListener::~RpcListener() { stop(); }

bool RpcListener::listen(const std::string &address) {
    std::string host;
    std::string service;
    if (!splitAddress(address, &host, &service)) return false;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV | AI_PASSIVE;
    addrinfo *found = nullptr;
    if (getaddrinfo(host.c_str(), service.c_str(), &hints, &found) != 0) return false;
    std::unique_ptr<addrinfo, AddressInfoFree> owner(found);

    int port = std::atoi(service.c_str());
    std::vector<sockaddr_storage> bound;
    for (addrinfo *a = found; a != nullptr; a = a->ai_next) {
        if (a->ai_addrlen > sizeof(sockaddr_storage)) continue;
        sockaddr_storage target{};
        std::memcpy(&target, a->ai_addr, a->ai_addrlen);
        if (port != 0) setPort(reinterpret_cast<sockaddr *>(&target), port);
        const bool seen = std::any_of(bound.begin(), bound.end(), [&](const sockaddr_storage &b) {
            return std::memcmp(&b, &target, sizeof b) == 0;
        });
        if (seen) continue;
        int fd = socket(a->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) continue;  // a family this host does not have
        const int on = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        if (a->ai_family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
        if (bind(fd, reinterpret_cast<sockaddr *>(&target), a->ai_addrlen) != 0) {
            const int error = errno;
            close(fd);
            if (error == EADDRNOTAVAIL || error == EAFNOSUPPORT) continue;
            closeAll();
            return false;
        }
        if (::listen(fd, SOMAXCONN) != 0) {
            close(fd);
            closeAll();
            return false;
        }
        if (port == 0) port = boundPort(fd);
        bound.push_back(target);
        listeners_.push_back(fd);
    }
    if (listeners_.empty() || port == 0) {
        closeAll();
        return false;
    }
    port_ = port;
    return true;
}

bool RpcListener::start(grpc::Server *server) {
    wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    reserveFd_ = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (wakeFd_ < 0 || reserveFd_ < 0 || listeners_.empty()) {
        closeAll();
        return false;
    }
    const Thresholds thresholds = descriptorThresholds(limits_.descriptorReserve);
    shedFrom_ = thresholds.makeRoomFrom;
    refuseFrom_ = thresholds.refuseFrom;
    thread_ = std::thread([this, server] { run(server); });
    return true;
}

void RpcListener::stop() {
    if (thread_.joinable()) {
        const uint64_t one = 1;
        (void)!write(wakeFd_, &one, sizeof one);
        thread_.join();
    }
    closeAll();
}

void RpcListener::closeAll() {
    for (int &fd : listeners_) closeFd(fd);
    listeners_.clear();
    for (Pending &p : pending_) closeFd(p.fd);
    pending_.clear();
    handed_.clear();
    closeFd(wakeFd_);
    closeFd(reserveFd_);
}

void RpcListener::shedWithReserve(int listenFd) {
    closeFd(reserveFd_);
    const int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) close(fd);
    reserveFd_ = open("/dev/null", O_RDONLY | O_CLOEXEC);
    // The next connection finds a descriptor once this one is closed.
    closeSilent();
}

void RpcListener::handOver(grpc::Server *server, int fd) {
    const ino_t inode = socketInode(fd);
    grpc::AddInsecureChannelFromFd(server, fd);
    if (inode != 0) handed_.push_back({fd, inode});
    // gRPC closes its connections without telling: forget the closed ones
    // now and then, so that the list stays as long as the open connections.
    if (handed_.size() > 2 * handedCheckedAt_ + 64) dropStaleHanded();
}

void RpcListener::dropStaleHanded() {
    std::vector<Handed> open;
    for (const Handed &h : handed_) {
        if (socketInode(h.fd) == h.inode) open.push_back(h);
    }
    handed_.swap(open);
    handedCheckedAt_ = handed_.size();
}

std::vector<RpcListener::Pending>::iterator RpcListener::oldestSilentPending() {
    const Clock::time_point silentSince = Clock::now() - FIRST_BYTES_GRACE;
    for (auto p = pending_.begin(); p != pending_.end() && p->accepted <= silentSince; ++p) {
        char first = 0;
        // One whose first bytes have come is handed over at the next turn.
        if (recv(p->fd, &first, 1, MSG_PEEK | MSG_DONTWAIT) <= 0) return p;
    }
    return pending_.end();
}

bool RpcListener::shutDownQuietestHanded() {
    dropStaleHanded();
    const long deadlineMs = static_cast<long>(limits_.evictableAfter.count());
    const Handed *quietest = nullptr;
    long longest = -1;
    for (const Handed &h : handed_) {
        const long silent = silentMs(h.fd);
        // A client waiting for its reply is not silent: its request is served.
        if (silent >= deadlineMs && silent > longest && !inService_(h.fd)) {
            longest = silent;
            quietest = &h;
        }
    }
    if (quietest == nullptr) return false;
    // gRPC owns the descriptor and may close it at any moment, after which
    // its number can name another file: act on a copy, which keeps the
    // socket it names open, and only when that is still the same socket.
    closeFd(reserveFd_);
    int copy = fcntl(quietest->fd, F_DUPFD_CLOEXEC, 0);
    bool shut = false;
    if (copy >= 0 && socketInode(copy) == quietest->inode) {
        // gRPC sees the connection end and closes its descriptor.
        shut = shutdown(copy, SHUT_RDWR) == 0;
    }
    closeFd(copy);
    reserveFd_ = open("/dev/null", O_RDONLY | O_CLOEXEC);
    handed_.erase(handed_.begin() + (quietest - handed_.data()));
    return shut;
}

bool RpcListener::closeOldestSilentPending() {
    auto oldest = oldestSilentPending();
    if (oldest == pending_.end()) return false;
    closeFd(oldest->fd);
    pending_.erase(oldest);
    return true;
}

bool RpcListener::closeSilent() { return closeOldestSilentPending() || shutDownQuietestHanded(); }

std::chrono::milliseconds RpcListener::roomToAccept() {
    if (!nearLimit_) return std::chrono::milliseconds(0);
    // Numbers free up below, in no order: it is the count that tells.
    const int open = openDescriptors();
    if (open < shedFrom_) {
        nearLimit_ = open >= shedFrom_ / 2;
        return std::chrono::milliseconds(0);
    }
    if (closeOldestSilentPending()) return std::chrono::milliseconds(0);
    // gRPC closes a connection shut down here in a moment; meanwhile a new
    // one may live on the reserve, of which half is kept.
    if (shutDownQuietestHanded() && open < refuseFrom_) return std::chrono::milliseconds(0);
    // Nothing to close: new connections wait in the backlog until
    // descriptors free or a connection has been silent long enough.
    return ROOM_PAUSE;
}

std::chrono::milliseconds RpcListener::acceptAll(int listenFd) {
    for (;;) {
        const std::chrono::milliseconds wait = roomToAccept();
        if (wait.count() > 0) return wait;
        const int fd = accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            switch (errno) {
            case EINTR:
            case ECONNABORTED:
                continue;
            case EAGAIN:
                return std::chrono::milliseconds(0);
            case EMFILE:
            case ENFILE:
                nearLimit_ = true;
                shedWithReserve(listenFd);
                return ACCEPT_PAUSE;
            default:  // ENOBUFS, ENOMEM and the like: try again a little later
                return ACCEPT_PAUSE;
            }
        }
        // From half the threshold on, descriptors are counted before each accept.
        if (fd >= shedFrom_ / 2) nearLimit_ = true;
        const int on = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        pending_.push_back({fd, Clock::now()});
    }
}

void RpcListener::run(grpc::Server *server) {
    Clock::time_point acceptPausedUntil{};
    std::vector<pollfd> polled;
    for (;;) {
        const Clock::time_point now = Clock::now();
        const bool accepting = now >= acceptPausedUntil;
        polled.clear();
        polled.push_back({wakeFd_, POLLIN, 0});
        if (accepting) {
            for (int fd : listeners_) polled.push_back({fd, POLLIN, 0});
        }
        const size_t pendingFrom = polled.size();
        Clock::time_point wakeAt = accepting ? Clock::time_point::max() : acceptPausedUntil;
        for (const Pending &p : pending_) {
            polled.push_back({p.fd, POLLIN, 0});
            wakeAt = std::min(wakeAt, p.accepted + limits_.silenceDeadline);
        }
        int timeout = -1;
        if (wakeAt != Clock::time_point::max()) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(wakeAt - now);
            timeout = static_cast<int>(std::clamp<long long>(left.count() + 1, 0, INT_MAX));
        }
        if (poll(polled.data(), polled.size(), timeout) < 0 && errno != EINTR) {
            acceptPausedUntil = Clock::now() + ACCEPT_PAUSE;
            continue;
        }
        if (polled[0].revents != 0) return;

        // Connections that have spoken go to gRPC; silent ones past their
        // deadline, and ones that ended, are closed.
        const Clock::time_point after = Clock::now();
        std::vector<Pending> waiting;
        for (size_t i = 0; i < pending_.size(); ++i) {
            Pending &p = pending_[i];
            const short events = polled[pendingFrom + i].revents;
            if (events != 0) {
                char first = 0;
                const ssize_t n = recv(p.fd, &first, 1, MSG_PEEK);
                if (n > 0) {
                    handOver(server, p.fd);
                    continue;
                }
                if (n == 0 || (errno != EAGAIN && errno != EINTR) ||
                    (events & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
                    closeFd(p.fd);
                    continue;
                }
            }
            if (after >= p.accepted + limits_.silenceDeadline) {
                closeFd(p.fd);
                continue;
            }
            waiting.push_back(p);
        }
        pending_.swap(waiting);

        if (!accepting) continue;
        for (size_t i = 1; i < pendingFrom; ++i) {
            if ((polled[i].revents & POLLIN) == 0) continue;
            const std::chrono::milliseconds wait = acceptAll(polled[i].fd);
            if (wait.count() > 0) acceptPausedUntil = Clock::now() + wait;
        }
    }
}

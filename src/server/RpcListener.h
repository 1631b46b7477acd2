// The RPC server's listening sockets, served by a thread of the daemon rather
// than by gRPC, whose own listener stops accepting for good once the process
// has run out of descriptors. A connection is handed to gRPC once it has sent
// its first bytes (the HTTP/2 preface); one that sends nothing is closed after
// the silence deadline. While the process is short of descriptors, room for a
// new connection is made by closing a silent one: one that never spoke, the
// oldest first, else the connection that has sent nothing for longest, when
// that is long enough (a call's unfinished request, an idle client). A
// connection that speaks is never closed to make room, and accepting never
// stops for good.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <sys/types.h>
#include <thread>
#include <utility>
#include <vector>

namespace grpc {
class Server;
}

class RpcListener {
  public:
    struct Limits {
        // How long a connection may stay without sending its first bytes.
        std::chrono::milliseconds silenceDeadline;
        // How long a connection that spoke must have sent nothing before it
        // may be closed to make room.
        std::chrono::milliseconds evictableAfter;
        // Descriptors kept free for everything else the daemon opens; new
        // connections make room for themselves while fewer are left.
        int descriptorReserve;
    };

    // Whether the connection gRPC serves on a descriptor has a call waiting
    // for or in its handler: such a connection is never closed for room.
    using InService = std::function<bool(int fd)>;

    RpcListener(const Limits &limits, InService inService)
        : limits_(limits), inService_(std::move(inService)) {}
    ~RpcListener();
    RpcListener(const RpcListener &) = delete;
    RpcListener &operator=(const RpcListener &) = delete;

    // Listens on "host:port" or "[v6-address]:port" (port 0: a free one, the
    // same for every address of the host). False, with nothing bound, when an
    // address is in use or none can be bound.
    bool listen(const std::string &address);
    int port() const { return port_; }
    // Starts handing connections to server (which must have been started).
    bool start(grpc::Server *server);
    // Stops accepting; closes the listening sockets and the connections not
    // handed over. Safe to call more than once.
    void stop();

  private:
    struct Pending {
        int fd;
        std::chrono::steady_clock::time_point accepted;
    };
    // A connection gRPC owns: its descriptor number and the socket's inode,
    // which tells whether the number still names that connection.
    struct Handed {
        int fd;
        ino_t inode;
    };
    void run(grpc::Server *server);
    // Accepts what is waiting on one listening socket; how long accepting
    // should pause (short of descriptors or other resources), or 0.
    std::chrono::milliseconds acceptAll(int listenFd);
    // 0 when a connection may be accepted now (having closed a silent one to
    // make room, if need be); otherwise how long to wait, the connections
    // staying in the listening socket's backlog meanwhile.
    std::chrono::milliseconds roomToAccept();
    // Sheds one waiting connection when no descriptor is left for it.
    void shedWithReserve(int listenFd);
    void handOver(grpc::Server *server, int fd);
    // The oldest connection that has not spoken since it was accepted, a
    // moment ago at least; end() when none.
    std::vector<Pending>::iterator oldestSilentPending();
    bool closeOldestSilentPending();
    // Shuts down the handed-over connection silent for longest, at least
    // evictableAfter, and with no call being served (gRPC then closes it);
    // false when there is none.
    bool shutDownQuietestHanded();
    // Closes the oldest connection that never spoke, else shuts down the
    // quietest handed-over one; false when every connection speaks.
    bool closeSilent();
    void dropStaleHanded();
    void closeAll();

    Limits limits_;
    InService inService_;
    std::vector<int> listeners_;
    std::vector<Pending> pending_;  // oldest first
    std::vector<Handed> handed_;
    size_t handedCheckedAt_ = 0;
    int port_ = 0;
    int wakeFd_ = -1;
    int reserveFd_ = -1;
    // Counts of open descriptors: from shedFrom_ on a connection is accepted
    // only after a silent one has made room; from refuseFrom_ on only after
    // one has been closed.
    int shedFrom_ = 0;
    int refuseFrom_ = 0;
    // Set once connection numbers reach half of shedFrom_: descriptors are
    // counted before each accept until the count is below that again.
    bool nearLimit_ = false;
    std::thread thread_;
};

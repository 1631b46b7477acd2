// The RPC server's listening sockets, served by a thread of the daemon rather
// than by gRPC, so that what one local process can hold stays bounded: a
// connection is handed to gRPC once it has sent its first bytes (the HTTP/2
// preface); one that sends nothing is closed after the handshake deadline;
// and while the process is short of descriptors new connections are closed
// at once, so that accepting never stops for good.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <thread>
#include <vector>

namespace grpc {
class Server;
}

class RpcListener {
  public:
    struct Limits {
        // How long an accepted connection may stay silent.
        std::chrono::milliseconds handshakeDeadline;
        // Accepted connections that have not sent anything yet.
        size_t maxPending;
        // Descriptors kept free for everything else the daemon opens; new
        // connections are closed while fewer are left.
        int descriptorReserve;
    };

    explicit RpcListener(const Limits &limits) : limits_(limits) {}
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
        std::chrono::steady_clock::time_point deadline;
    };
    void run(grpc::Server *server);
    // Accepts what is waiting on one listening socket; false when accepting
    // should pause (the process or the system is short of resources).
    bool acceptAll(int listenFd);
    // Sheds one waiting connection when no descriptor is left for it.
    void shedWithReserve(int listenFd);
    void closeAll();

    Limits limits_;
    std::vector<int> listeners_;
    std::vector<Pending> pending_;
    int port_ = 0;
    int wakeFd_ = -1;
    int reserveFd_ = -1;
    int shedFrom_ = 0;
    std::thread thread_;
};

// The daemon's gRPC server on the local host, without transport security:
// payloads carry their own protection.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace grpc {
class Server;
}

// The port used when none (0) is given.
constexpr uint16_t DEFAULT_RPC_PORT = 5555;

// Serves host:port (DEFAULT_RPC_PORT when 0) until stopRpcServer is called.
// 0 after serving ended; RPC_SERVER_START_FAILED, with a log record, when the
// server could not be started (port taken, address not resolvable).
constexpr int RPC_SERVER_START_FAILED = 1;
int runRpcServer(const std::string &host, uint16_t port);

// Makes runRpcServer return; safe from any thread, also before it started
// (it then returns right after starting).
void stopRpcServer();

// What one local process can take of the server. Requests are received up to
// gRPC's default of 4 MiB (the largest legitimate one, a CRL, has 1 MiB);
// replies may be larger (random numbers, the audit text).
struct RpcLimits {
    // Connections that send nothing are closed after this.
    std::chrono::milliseconds handshakeDeadline{10000};
    // Connections that carry no call are closed after this.
    std::chrono::milliseconds maxIdle{120000};
    // Accepted connections that have not sent their first bytes yet.
    size_t maxPendingConnections = 64;
    // Descriptors left free for the key, the audit trail and TLCP tunnels.
    int descriptorReserve = 64;
    // Threads that run handlers (and parse requests); a call beyond them is
    // answered RESOURCE_EXHAUSTED.
    int maxThreads = 16;
    // Threads kept waiting for the next call once their handler has ended.
    // gRPC keeps two by default and ends the others, so calls side by side
    // would start a thread each.
    int idleThreads = 8;
    // The transport's buffers.
    size_t memoryQuota = 256u * 1024u * 1024u;
};

class RpcListener;

// A running server with every service registered, for runRpcServer and tests.
class RpcServer {
  public:
    // Binds address exactly ("127.0.0.1:0" picks a free port); null on failure.
    static std::unique_ptr<RpcServer> start(const std::string &address,
                                            const RpcLimits &limits = RpcLimits());
    ~RpcServer();
    int port() const { return port_; }
    void wait();
    void shutdown();

  private:
    struct Services;
    explicit RpcServer(const RpcLimits &limits);
    std::unique_ptr<Services> services_;
    std::unique_ptr<RpcListener> listener_;
    std::unique_ptr<grpc::Server> server_;
    int port_ = 0;
};

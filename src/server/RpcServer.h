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
// gRPC's default of 4 MiB and then held to their method's own limit (see
// RequestLimits.h); replies may be larger (random numbers, the audit text).
struct RpcLimits {
    // A connection that has not sent its first bytes after this is closed.
    std::chrono::milliseconds silenceDeadline{10000};
    // While descriptors are short, a new connection takes the place of one
    // that never spoke, else of the one that has sent nothing for longest,
    // if that is at least this long: a client idle between calls (it connects
    // again when it next calls), or a call whose request never ends. A
    // connection that speaks, or whose call is waiting for or in a handler, is
    // never closed for room.
    std::chrono::milliseconds evictableAfter{2000};
    // Descriptors left free for the key, the audit trail and TLCP tunnels.
    int descriptorReserve = 64;
    // Threads that parse requests and run handlers; a call that finds them
    // all busy waits in the call queue.
    int handlerThreads = 16;
    // Request bytes the call queue holds at most, waiting or being served
    // (see CallQueue.h): 16 of the largest requests.
    size_t queuedRequestBytes = 64u * 1024u * 1024u;
    // Large requests (above what a call without data takes) parsed and served
    // at once; parsing one takes up to eight times its size.
    int largeCallsAtOnce = 4;
    // Calls that run on the gRPC thread that received them while nothing
    // waits (a hand-over to a handler thread costs more than a short call);
    // gRPC receives calls on two threads at least.
    int callsOnReceivingThread = 1;
    // Calls one connection may have open at once; a client's further calls
    // wait on its side until one ends. Bounds what requests still arriving on
    // one connection hold.
    int streamsPerConnection = 16;
};

class CallQueue;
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
    bool queueMethods();
    std::unique_ptr<Services> services_;
    // Calls still queued at shutdown are finished before the server goes.
    std::unique_ptr<CallQueue> calls_;
    std::unique_ptr<RpcListener> listener_;
    std::unique_ptr<grpc::Server> server_;
    int streamsPerConnection_;
    int port_ = 0;
};

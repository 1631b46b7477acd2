// The daemon's gRPC server on the local host, without transport security:
// payloads carry their own protection.
#pragma once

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

// A running server with every service registered, for runRpcServer and tests.
class RpcServer {
  public:
    // Binds address exactly ("127.0.0.1:0" picks a free port); null on failure.
    static std::unique_ptr<RpcServer> start(const std::string &address);
    ~RpcServer();
    int port() const { return port_; }
    void wait();
    void shutdown();

  private:
    struct Services;
    RpcServer();
    std::unique_ptr<Services> services_;
    std::unique_ptr<grpc::Server> server_;
    int port_ = 0;
};

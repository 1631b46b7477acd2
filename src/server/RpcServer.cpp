#include "server/RpcServer.h"

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <iostream>
#include <mutex>

#include "Logger/Logger.h"
#include "Payload/PayloadLimits.h"
#include "server/AuditLogServiceImpl.h"
#include "server/CertServiceImpl.h"
#include "server/CryptoServiceImpl.h"
#include "server/DataCollectorServiceImpl.h"
#include "server/ManagerServiceImpl.h"
#include "server/RpcListener.h"
#include "server/SessionServiceImpl.h"
#include "server/TlcpSessionServiceImpl.h"

struct RpcServer::Services {
    SessionServiceImpl session;
    AuditLogServiceImpl auditLog;
    CryptoServiceImpl crypto;
    DataCollectorServiceImpl dataCollector;
    ManagerServiceImpl manager;
    TlcpServiceImpl tlcp;
    CertServiceImpl cert;
};

RpcServer::RpcServer(const RpcLimits &limits)
    : services_(std::make_unique<Services>()),
      listener_(std::make_unique<RpcListener>(RpcListener::Limits{
          limits.handshakeDeadline, limits.maxPendingConnections, limits.descriptorReserve})) {}

RpcServer::~RpcServer() {
    shutdown();
    server_.reset();
}

std::unique_ptr<RpcServer> RpcServer::start(const std::string &address, const RpcLimits &limits) {
    std::unique_ptr<RpcServer> server(new RpcServer(limits));
    // The daemon accepts its connections itself (see RpcListener) and hands
    // them to gRPC, which listens on no port of its own.
    if (!server->listener_->listen(address)) return nullptr;
    grpc::ServerBuilder builder;
    grpc::ResourceQuota quota("qelm-rpc");
    quota.Resize(limits.memoryQuota);
    quota.SetMaxThreads(limits.maxThreads);
    builder.SetResourceQuota(quota);
    builder.SetSyncServerOption(grpc::ServerBuilder::SyncServerOption::MAX_POLLERS,
                                limits.idleThreads);
    builder.SetMaxReceiveMessageSize(payload::MAX_RPC_REQUEST_BYTES);
    builder.SetMaxSendMessageSize(payload::MAX_RPC_MESSAGE_BYTES);
    builder.AddChannelArgument(GRPC_ARG_MAX_CONNECTION_IDLE_MS,
                               static_cast<int>(limits.maxIdle.count()));
    builder.RegisterService(&server->services_->session);
    builder.RegisterService(&server->services_->auditLog);
    builder.RegisterService(&server->services_->crypto);
    builder.RegisterService(&server->services_->dataCollector);
    builder.RegisterService(&server->services_->manager);
    builder.RegisterService(&server->services_->tlcp);
    builder.RegisterService(&server->services_->cert);
    server->server_ = builder.BuildAndStart();
    if (server->server_ == nullptr || !server->listener_->start(server->server_.get())) {
        return nullptr;
    }
    server->port_ = server->listener_->port();
    return server;
}

void RpcServer::wait() {
    if (server_ != nullptr) server_->Wait();
}

void RpcServer::shutdown() {
    // No connection is handed over once the server shuts down.
    listener_->stop();
    // Calls in flight get a short while to finish, then are cancelled.
    if (server_ != nullptr) {
        server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
    }
}

namespace {

std::mutex runningMutex;
RpcServer *running = nullptr;
bool stopRequested = false;

}  // namespace

int runRpcServer(const std::string &host, uint16_t port) {
    const std::string address = host + ":" + std::to_string(port == 0 ? DEFAULT_RPC_PORT : port);
    std::unique_ptr<RpcServer> server = RpcServer::start(address);
    if (server == nullptr) {
        QLOG(INIT, "rpc server cannot listen on %s (port in use or address not resolvable).",
             address.c_str());
        return RPC_SERVER_START_FAILED;
    }
    std::cout << "启动rpc服务, 监听端口: " << address << std::endl;
    {
        std::lock_guard<std::mutex> lock(runningMutex);
        running = server.get();
        if (stopRequested) server->shutdown();
    }
    server->wait();
    {
        std::lock_guard<std::mutex> lock(runningMutex);
        running = nullptr;
    }
    return 0;
}

void stopRpcServer() {
    std::lock_guard<std::mutex> lock(runningMutex);
    stopRequested = true;
    if (running != nullptr) running->shutdown();
}

/*
 * Runs the daemon's RPC server: it binds the address, ties each service method to a call queue
 * with a size bound, builds a gRPC server without a port and lets the listener's thread feed it
 * connections. The order matters in both directions: the gRPC server must be running before the
 * listener starts, and the listener must have stopped before the queue and the server go away. The
 * two free functions at the end wrap one server for the process and share a mutex, so that a stop
 * may come from another thread, even before the server exists.
 */
#include "server/RpcServer.h"

#include <grpcpp/grpcpp.h>

#include <google/protobuf/descriptor.h>

#include <chrono>
#include <initializer_list>
#include <iostream>
#include <mutex>

#include "Logger/Logger.h"
#include "Payload/PayloadLimits.h"
#include "server/AuditLogServiceImpl.h"
#include "server/CallQueue.h"
#include "server/CertServiceImpl.h"
#include "server/CryptoServiceImpl.h"
#include "server/DataCollectorServiceImpl.h"
#include "server/ManagerServiceImpl.h"
#include "server/QueuedCalls.h"
#include "server/RpcListener.h"
#include "server/SessionServiceImpl.h"
#include "server/TlcpSessionServiceImpl.h"

// One instance of each service for the lifetime of the server. The gRPC builder and the queued
// methods are given references to these members, so the struct must stay at one address, which
// holding it through a unique_ptr ensures.
struct RpcServer::Services {
    SessionServiceImpl session;
    AuditLogServiceImpl auditLog;
    CryptoServiceImpl crypto;
    DataCollectorServiceImpl dataCollector;
    ManagerServiceImpl manager;
    TlcpServiceImpl tlcp;
    CertServiceImpl cert;
};

namespace {

using namespace request_limits;

// Every method of a service, counted: false unless all of them are queued.
bool allQueued(const char *service, std::initializer_list<bool> queued) {
    // Only the numbers are compared, not the names, so each method is to be listed once. For
    // SessionService two true entries match a schema with two methods; if a third were added to
    // the schema, 2 != 3 would make the start fail until it is listed here too.
    int count = 0;
    for (bool one : queued) count += one ? 1 : 0;
    // The lookup gives null for a service name that the linked schema does not contain, and that
    // counts as a failure as well.
    const google::protobuf::ServiceDescriptor *descriptor =
        google::protobuf::DescriptorPool::generated_pool()->FindServiceByName(service);
    return descriptor != nullptr && count == descriptor->method_count();
}

// gRPC's name for the peer of a connection handed over as a descriptor.
std::string connectionName(int fd) { return "fd:" + std::to_string(fd); }

}  // namespace

// Each method with the size of the largest legitimate request it takes.
bool RpcServer::queueMethods() {
    CallQueue &q = *calls_;
    Services &s = *services_;
    const size_t small = SMALL_REQUEST_BYTES;
    const size_t data = DATA_REQUEST_BYTES;
    const size_t cert = CERT_REQUEST_BYTES;
    // The services are joined by &&, so the first one with an unqueued method ends the work and
    // those after it are not queued. That does no harm, because start() gives up on false. A new
    // method needs an entry in its service's list, with the bound that fits its request.
    return allQueued(ManagerService::service_full_name(),
                     {QUEUE_METHOD(s.manager, ManagerService, GetInfo, small, q),
                      QUEUE_METHOD(s.manager, ManagerService, GetState, small, q),
                      QUEUE_METHOD(s.manager, ManagerService, GetPinInfo, small, q),
                      QUEUE_METHOD(s.manager, ManagerService, ListDevice, small, q),
                      QUEUE_METHOD(s.manager, ManagerService, ChangeSessionTimeout, small, q),
                      QUEUE_SLOW_METHOD(s.manager, ManagerService, Initialize, small, q),
                      QUEUE_METHOD(s.manager, ManagerService, Login, small, q),
                      QUEUE_METHOD(s.manager, ManagerService, AddUser, small, q),
                      QUEUE_METHOD(s.manager, ManagerService, DeleteUser, small, q),
                      QUEUE_METHOD(s.manager, ManagerService, UnlockUser, small, q),
                      QUEUE_METHOD(s.manager, ManagerService, ChangePassword, small, q),
                      QUEUE_SLOW_METHOD(s.manager, ManagerService, AutoTest, small, q),
                      QUEUE_METHOD(s.manager, ManagerService, ChangeDevAuthKey, small, q)}) &&
           allQueued(SessionService::service_full_name(),
                     {QUEUE_METHOD(s.session, SessionService, OpenSession, small, q),
                      QUEUE_METHOD(s.session, SessionService, CloseSession, small, q)}) &&
           allQueued(CryptoService::service_full_name(),
                     {QUEUE_METHOD(s.crypto, CryptoService, GenRandomNum, small, q),
                      QUEUE_METHOD(s.crypto, CryptoService, GenEccKeypair, small, q),
                      QUEUE_METHOD(s.crypto, CryptoService, Sm2SignData, data, q),
                      QUEUE_METHOD(s.crypto, CryptoService, Sm2VerifyData, data, q),
                      QUEUE_METHOD(s.crypto, CryptoService, Sm2EncryptData, small, q),
                      QUEUE_METHOD(s.crypto, CryptoService, Sm2DecryptData, small, q),
                      QUEUE_METHOD(s.crypto, CryptoService, Sm2ExportPubkey, small, q),
                      QUEUE_METHOD(s.crypto, CryptoService, Sm3Digest, data, q),
                      QUEUE_METHOD(s.crypto, CryptoService, Sm2ImportKeyPair, small, q),
                      QUEUE_METHOD(s.crypto, CryptoService, Sm4Mac, data, q),
                      QUEUE_METHOD(s.crypto, CryptoService, Sm4Encrypt, data, q),
                      QUEUE_METHOD(s.crypto, CryptoService, Sm4Decrypt, data, q),
                      QUEUE_METHOD(s.crypto, CryptoService, ExportSessionKey, small, q),
                      QUEUE_METHOD(s.crypto, CryptoService, ImportSessionKey, small, q)}) &&
           allQueued(TlcpSessionService::service_full_name(),
                     {QUEUE_METHOD(s.tlcp, TlcpSessionService, ImportClientCertificate, cert, q),
                      QUEUE_METHOD(s.tlcp, TlcpSessionService, GenerateClientKeyPair, small, q),
                      QUEUE_METHOD(s.tlcp, TlcpSessionService, ImportCACertificate, cert, q),
                      QUEUE_SLOW_METHOD(s.tlcp, TlcpSessionService, OpenSession, small, q),
                      QUEUE_METHOD(s.tlcp, TlcpSessionService, CloseSession, small, q)}) &&
           allQueued(CertService::service_full_name(),
                     {QUEUE_METHOD(s.cert, CertService, AddWhiteList, small, q),
                      QUEUE_METHOD(s.cert, CertService, AddTrustList, small, q),
                      QUEUE_METHOD(s.cert, CertService, DelWhiteList, small, q),
                      QUEUE_METHOD(s.cert, CertService, DelTrustList, small, q),
                      QUEUE_METHOD(s.cert, CertService, ListWhiteList, small, q),
                      QUEUE_METHOD(s.cert, CertService, ListTrustList, small, q),
                      // The CRL itself is bounded by the store (1 MiB); a larger
                      // request is answered by the service, as gRPC's limit allows.
                      QUEUE_METHOD(s.cert, CertService, ImportCRL, data, q),
                      QUEUE_METHOD(s.cert, CertService, DelCRL, small, q),
                      QUEUE_METHOD(s.cert, CertService, ExportCRL, small, q),
                      QUEUE_METHOD(s.cert, CertService, InfoCRL, small, q),
                      QUEUE_METHOD(s.cert, CertService, ListCRL, small, q),
                      QUEUE_METHOD(s.cert, CertService, ImportTrustedCert, cert, q),
                      QUEUE_METHOD(s.cert, CertService, ExportTrustedCert, small, q),
                      QUEUE_METHOD(s.cert, CertService, DelTrustedCert, small, q),
                      QUEUE_METHOD(s.cert, CertService, VerifyCertificateChain,
                                   CHAIN_REQUEST_BYTES, q)}) &&
           allQueued(AuditLogService::service_full_name(),
                     {QUEUE_SLOW_METHOD(s.auditLog, AuditLogService, AuditLog, small, q)}) &&
           allQueued(DataCollectorService::service_full_name(),
                     {QUEUE_METHOD(s.dataCollector, DataCollectorService, Sm2DataCollector, small, q),
                      QUEUE_METHOD(s.dataCollector, DataCollectorService, Sm3DataCollector, small, q),
                      QUEUE_METHOD(s.dataCollector, DataCollectorService, Sm4DataCollector, small,
                                   q)});
}

// The listener's callback keeps a bare pointer to the CallQueue, so calls_ has to be set before
// listener_ and must live until the listener's thread has ended. The thread uses the callback to
// ask whether a connection is busy, under the name gRPC gives it: descriptor 42 becomes "fd:42".
// The queue's third limit is 262144 + 1 = 262145 bytes, so a request of exactly the small bound
// stays below it.
RpcServer::RpcServer(const RpcLimits &limits)
    : services_(std::make_unique<Services>()),
      calls_(std::make_unique<CallQueue>(CallQueue::Limits{
          limits.handlerThreads, limits.queuedRequestBytes, request_limits::SMALL_REQUEST_BYTES + 1,
          limits.largeCallsAtOnce, limits.callsOnReceivingThread})),
      listener_(std::make_unique<RpcListener>(
          RpcListener::Limits{limits.silenceDeadline, limits.evictableAfter, limits.descriptorReserve},
          [calls = calls_.get()](int fd) { return calls->busy(connectionName(fd)); })),
      streamsPerConnection_(limits.streamsPerConnection) {}

RpcServer::~RpcServer() {
    // This joins the listener's thread, which uses both the queue and the gRPC server, so it must
    // precede the two resets.
    shutdown();
    // Every queued call is finished while the server still exists; none comes
    // after the shutdown.
    calls_.reset();
    // The services are destroyed after this body, with the other members; gRPC requires registered
    // services to outlive their server.
    server_.reset();
}

std::unique_ptr<RpcServer> RpcServer::start(const std::string &address, const RpcLimits &limits) {
    // Each early return below destroys this partly built object. Its destructor copes with a
    // server_ that is still null, and stopping the listener closes the sockets already bound.
    std::unique_ptr<RpcServer> server(new RpcServer(limits));
    // The daemon accepts its connections itself (see RpcListener) and hands
    // them to gRPC, which listens on no port of its own.
    if (!server->listener_->listen(address)) return nullptr;
    if (!server->queueMethods()) {
        QLOG(INIT, "rpc server: a method of the schema has no handler.");
        return nullptr;
    }
    grpc::ServerBuilder builder;
    // This bound holds for the whole server and is the same constant as DATA_REQUEST_BYTES, so the
    // methods with data can use all of it; the tighter bounds are given per method in
    // queueMethods().
    builder.SetMaxReceiveMessageSize(payload::MAX_RPC_REQUEST_BYTES);
    builder.SetMaxSendMessageSize(payload::MAX_RPC_MESSAGE_BYTES);
    // Caps the calls one connection may have open at the same time, as an HTTP/2 setting announced
    // to the client.
    builder.AddChannelArgument(GRPC_ARG_MAX_CONCURRENT_STREAMS, server->streamsPerConnection_);
    builder.RegisterService(&server->services_->session);
    builder.RegisterService(&server->services_->auditLog);
    builder.RegisterService(&server->services_->crypto);
    builder.RegisterService(&server->services_->dataCollector);
    builder.RegisterService(&server->services_->manager);
    builder.RegisterService(&server->services_->tlcp);
    builder.RegisterService(&server->services_->cert);
    server->server_ = builder.BuildAndStart();
    // The null test guards the dereference after it. Clients that connect between listen() and
    // this point wait in the socket's backlog, since nothing accepts until the listener's thread
    // runs.
    if (server->server_ == nullptr || !server->listener_->start(server->server_.get())) {
        return nullptr;
    }
    // Taken from the listener rather than from the address, because for port 0 only the bound
    // socket knows the number.
    server->port_ = server->listener_->port();
    return server;
}

// Blocks until the server has been shut down, so shutdown() has to come from another thread or to
// have been called before; without a server it returns at once.
void RpcServer::wait() {
    if (server_ != nullptr) server_->Wait();
}

void RpcServer::shutdown() {
    // No connection is handed over once the server shuts down.
    listener_->stop();
    // Calls in flight get a short while to finish, then are cancelled.
    if (server_ != nullptr) {
        // gRPC takes a point in time here, not a duration. The call blocks until the remaining
        // calls are done, so a caller may be held for the two seconds and for as long as cancelled
        // handlers take to return.
        server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
    }
}

namespace {

// Guards both variables below.
std::mutex runningMutex;
// Does not own the server; it is set only while runRpcServer() holds the object.
RpcServer *running = nullptr;
// Stays true once set, so a stop that arrives while the server is still starting is not lost.
bool stopRequested = false;

}  // namespace

int runRpcServer(const std::string &host, uint16_t port) {
    // Port 0 means the default port here, not a free one as it does for the listener.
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
        // Publishing the pointer and testing the flag under one lock leaves no gap: a stop either
        // came earlier and is seen here, or comes later and finds the pointer. After a shutdown
        // here, wait() below returns without serving.
        if (stopRequested) server->shutdown();
    }
    server->wait();
    {
        // wait() can return while stopRpcServer() is still inside shutdown(). Taking the lock
        // waits for it to finish, and clearing the pointer keeps later stops away from the server,
        // which is destroyed on return.
        std::lock_guard<std::mutex> lock(runningMutex);
        running = nullptr;
    }
    return 0;
}

void stopRpcServer() {
    // Held through the whole shutdown, so that runRpcServer() cannot destroy the server in the
    // middle of it.
    std::lock_guard<std::mutex> lock(runningMutex);
    stopRequested = true;
    if (running != nullptr) running->shutdown();
}

#include "main/RpcServing.h"

#include <condition_variable>
#include <mutex>

#if __has_include("server/RpcServer.h")
#include "Logger/AuditSearch.h"
#include "server/AuditLogServiceImpl.h"
#include "server/RpcServer.h"
#define QELM_HAVE_RPC_SERVER 1
#endif

namespace {
std::mutex servingMutex;
std::condition_variable servingStopped;
bool stopAsked = false;
}  // namespace

void stopServing() {
    {
        std::lock_guard<std::mutex> lock(servingMutex);
        stopAsked = true;
    }
    servingStopped.notify_all();
#ifdef QELM_HAVE_RPC_SERVER
    stopRpcServer();
#endif
}

int serveRpc(const std::string &host, uint16_t port) {
    {
        std::lock_guard<std::mutex> lock(servingMutex);
        if (stopAsked) return 0;
    }
#ifdef QELM_HAVE_RPC_SERVER
    setAuditLogSearch(&searchDaemonAuditLog);
    return runRpcServer(host, port);
#else
    (void)host;
    (void)port;
    std::unique_lock<std::mutex> lock(servingMutex);
    servingStopped.wait(lock, [] { return stopAsked; });
    return 0;
#endif
}

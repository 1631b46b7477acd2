/*
 * Starts and stops the RPC server; the flag under servingMutex lets a stop that comes before
 * serveRpc turn the later start into an immediate return of 0.
 */
#include "main/RpcServing.h"

#include <mutex>

#include "Logger/AuditSearch.h"
#include "server/AuditLogServiceImpl.h"
#include "server/RpcServer.h"

namespace {
std::mutex servingMutex;
bool stopAsked = false;
}  // namespace

void stopServing() {
    {
        std::lock_guard<std::mutex> lock(servingMutex);
        stopAsked = true;
    }
    stopRpcServer();
}

int serveRpc(const std::string &host, uint16_t port) {
    {
        std::lock_guard<std::mutex> lock(servingMutex);
        if (stopAsked) return 0;
    }
    // Installed before the server runs, so that no call it serves meets the default search.
    setAuditLogSearch(&searchDaemonAuditLog);
    return runRpcServer(host, port);
}

/*
 * Runs one RPC server inside the test process and prepares the state its services read. The tests
 * reach the server through its port but set up sessions directly in the manager's session table,
 * so both sides work on the same objects.
 */
#include "ServiceFixture.h"

#include <cstring>
#include <mutex>
#include <stdexcept>

#include "Session/SessionManager.h"
#include "manager/Manager.h"
#include "manager/ModuleState.h"
#include "server/RpcServer.h"

int testServerPort() {
    // Port 0 lets the kernel choose a free one. A start that throws is tried again on the next
    // call.
    static const std::unique_ptr<RpcServer> server = [] {
        std::unique_ptr<RpcServer> started = RpcServer::start("127.0.0.1:0");
        if (started == nullptr) throw std::runtime_error("rpc server did not start");
        return started;
    }();
    return server->port();
}

void openTestSession(uint32_t &sid) {
    Manager::setState(STATE_READY);
    SessionManager *sessions = managerInstance->sessionManager;
    sessions->removeAllSessions();
    // A failed assertion returns from this function only; the calling test goes on.
    ASSERT_EQ(sessions->openSession(nullptr, &sid), 0);
}

void setSessionRole(uint32_t sid, const std::string &token, uint32_t role) {
    std::shared_ptr<Session> s = managerInstance->sessionManager->getSession(sid);
    ASSERT_NE(s, nullptr);
    // Server threads share the session, so its fields are changed under its own lock.
    std::lock_guard<std::mutex> lock(s->fieldMutex);
    s->token = token;
    s->role = role;
}

int fixedSalt(uint32_t length, uint8_t *out) {
    std::memset(out, 0x5A, length);
    return 0;
}

ECCPUBLICKEYBLOB blobOfProto(const EccPublicKeyBlob &proto) {
    ECCPUBLICKEYBLOB blob{};
    blob.BitLen = proto.bitlen();
    // At most 64 entries are copied: 70 are cut to 64, and 32 leave the last 32 bytes zero.
    for (int i = 0; i < proto.xcoordinate_size() && i < 64; ++i) blob.XCoordinate[i] = proto.xcoordinate(i);
    for (int i = 0; i < proto.ycoordinate_size() && i < 64; ++i) blob.YCoordinate[i] = proto.ycoordinate(i);
    return blob;
}

#include "CollectorFixture.h"

#include <cstring>
#include <memory>
#include <stdexcept>

#include "Session/RoleType.h"
#include "Session/SessionManager.h"
#include "manager/Manager.h"
#include "manager/ModuleState.h"
#include "server/RpcServer.h"

namespace {

int fixedSalt(uint32_t length, uint8_t *out) {
    std::memset(out, 0x5A, length);
    return 0;
}

struct TestServer {
    std::unique_ptr<RpcServer> server;
    std::unique_ptr<DataCollectorService::Stub> stub;
};

TestServer &testServer() {
    static TestServer instance = [] {
        TestServer made;
        made.server = RpcServer::start("127.0.0.1:0");
        if (made.server == nullptr) throw std::runtime_error("rpc server did not start");
        made.stub = DataCollectorService::NewStub(
            grpc::CreateChannel("127.0.0.1:" + std::to_string(made.server->port()),
                                grpc::InsecureChannelCredentials()));
        return made;
    }();
    return instance;
}

}  // namespace

DataCollectorService::Stub &collectorStub() { return *testServer().stub; }

void CollectorTest::SetUpTestSuite() {
    tokenKey();  // the key, its handles in deviceHandles
    if (managerInstance == nullptr) managerInstance = Manager::create();
    setSaltSource(&fixedSalt);
    testServer();
}

void CollectorTest::SetUp() {
    Manager::setState(STATE_READY);
    SessionManager *sessions = managerInstance->sessionManager;
    sessions->removeAllSessions();
    ASSERT_EQ(sessions->openSession(nullptr, &sid_), 0);
    setRole(ROLE_USER);
}

void CollectorTest::TearDown() { managerInstance->sessionManager->removeAllSessions(); }

void CollectorTest::setRole(uint32_t role) {
    std::shared_ptr<Session> s = managerInstance->sessionManager->getSession(sid_);
    ASSERT_NE(s, nullptr);
    std::lock_guard<std::mutex> lock(s->fieldMutex);
    s->token = token_;
    s->role = role;
}

#include "CertServiceFixture.h"

#include <memory>
#include <stdexcept>

#include "manager/Manager.h"
#include "manager/ModuleState.h"
#include "server/RpcServer.h"

namespace {

struct TestServer {
    std::unique_ptr<RpcServer> server;
    std::unique_ptr<CertService::Stub> stub;
};

TestServer &testServer() {
    static TestServer instance = [] {
        TestServer made;
        made.server = RpcServer::start("127.0.0.1:0");
        if (made.server == nullptr) throw std::runtime_error("rpc server did not start");
        made.stub = CertService::NewStub(
            grpc::CreateChannel("127.0.0.1:" + std::to_string(made.server->port()),
                                grpc::InsecureChannelCredentials()));
        return made;
    }();
    return instance;
}

}  // namespace

CertService::Stub &certStub() { return *testServer().stub; }

void CertServiceTest::SetUp() {
    certtest::testKey();
    certtest::clearStore();
    if (managerInstance == nullptr) managerInstance = Manager::create();
    testServer();
    Manager::setState(STATE_READY);
    SessionManager *sessions = managerInstance->sessionManager;
    sessions->removeAllSessions();
    ASSERT_EQ(sessions->openSession(nullptr, &sid_), 0);
    setRole(ROLE_ADMIN);
}

void CertServiceTest::TearDown() {
    managerInstance->sessionManager->removeAllSessions();
    certtest::clearStore();
}

void CertServiceTest::setRole(uint32_t role) {
    std::shared_ptr<Session> s = managerInstance->sessionManager->getSession(sid_);
    ASSERT_NE(s, nullptr);
    std::lock_guard<std::mutex> lock(s->fieldMutex);
    s->token = token_;
    s->role = role;
}

#include "CertServiceFixture.h"

#include "manager/Manager.h"

CertService::Stub &certStub() { return serviceStub<CertService>(); }

void CertServiceTest::SetUp() {
    certtest::testKey();
    certtest::clearStore();
    if (managerInstance == nullptr) managerInstance = Manager::create();
    testServerPort();
    ASSERT_NO_FATAL_FAILURE(openTestSession(sid_));
    setRole(ROLE_ADMIN);
}

void CertServiceTest::TearDown() {
    managerInstance->sessionManager->removeAllSessions();
    certtest::clearStore();
}

void CertServiceTest::setRole(uint32_t role) { setSessionRole(sid_, token_, role); }

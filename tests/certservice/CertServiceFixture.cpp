/*
 * Clears the store before and after each test, creates the manager once, opens one administrator
 * session, and ends by removing all sessions.
 */
#include "CertServiceFixture.h"

#include "manager/Manager.h"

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

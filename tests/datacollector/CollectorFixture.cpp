/*
 * Prepares the key, Manager, salt source and server once per suite, then opens a user session
 * before each test and removes the sessions after it.
 */
#include "CollectorFixture.h"

#include "Session/RoleType.h"
#include "Session/SessionManager.h"
#include "manager/Manager.h"

void CollectorTest::SetUpTestSuite() {
    tokenKey();  // the key, its handles in deviceHandles
    if (managerInstance == nullptr) managerInstance = Manager::create();
    setSaltSource(&fixedSalt);
    testServerPort();
}

void CollectorTest::SetUp() {
    ASSERT_NO_FATAL_FAILURE(openTestSession(sid_));
    setRole(ROLE_USER);
}

void CollectorTest::TearDown() { managerInstance->sessionManager->removeAllSessions(); }

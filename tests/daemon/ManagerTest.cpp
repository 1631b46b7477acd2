/*
 * Checks the module state that Manager holds for the whole process, along with the two session
 * managers it owns pointers to. Each test calls create() first, which returns the same object
 * again and puts the state back to faulty and disconnected. The tests then change that state
 * through the static methods and read it back, or follow the pointers until release() clears them.
 * Because the state is shared, values set by one test are visible to the next until create()
 * resets them.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "Session/SessionManager.h"
#include "TLCPSession/TLCPSessionManager.h"
#include "manager/Manager.h"

TEST(ModuleStateHolder, StartsFaultyAndKeepsWhatIsSet) {
    // Before create: other tests of this program set the state, so it is read in
    // a fresh run of the program ("threadsafe" death tests re-execute it).
    const std::string style = GTEST_FLAG_GET(death_test_style);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The re-executed child runs this test up to this statement, so the check must stand before
    // the first create() to see the initial state. The child turns the comparison into exit code 0
    // or 1.
    EXPECT_EXIT(std::exit(Manager::getState() == STATE_FAULT ? 0 : 1), testing::ExitedWithCode(0),
                "")
        << "state before create";
    // The style is a global flag, so it is put back for other death tests.
    GTEST_FLAG_SET(death_test_style, style);

    Manager *manager = Manager::create();
    ASSERT_NE(manager, nullptr);
    EXPECT_EQ(Manager::create(), manager);
    EXPECT_EQ(Manager::getState(), STATE_FAULT);
    EXPECT_EQ(Manager::getDeviceConnected(), 0);
    EXPECT_EQ(Manager::getInitPasswordRetries(), 5);
    EXPECT_NE(manager->sessionManager, nullptr);
    ASSERT_NE(manager->tlcpSessionManager, nullptr);

    Manager::setState(STATE_UNINITIALIZED);
    Manager::setInitPassword("Abc!12345678xyz?");
    EXPECT_EQ(Manager::getState(), STATE_UNINITIALIZED);
    EXPECT_EQ(Manager::getInitPassword(), "Abc!12345678xyz?");

    // A second create starts the module over as faulty.
    Manager::setDeviceConnected(1);
    Manager::create();
    EXPECT_EQ(Manager::getState(), STATE_FAULT);
    EXPECT_EQ(Manager::getDeviceConnected(), 0);
}

TEST(ModuleStateHolder, TlcpTableIsInitialisedOnlyOnRequest) {
    Manager *manager = Manager::create();
    EXPECT_FALSE(manager->tlcpSessionManager->isInitialized());
    Manager::initTlcpSessionManager();
    EXPECT_TRUE(manager->tlcpSessionManager->isInitialized());
}

TEST(ModuleStateHolder, ReleaseEndsSessionsAndIsIdempotent) {
    Manager *manager = Manager::create();
    // This source fills the salt with 0, 1, 2 and so on, and returns 0 for success.
    setSaltSource([](uint32_t length, uint8_t *out) {
        for (uint32_t i = 0; i < length; ++i) out[i] = static_cast<uint8_t>(i);
        return 0;
    });
    std::vector<uint8_t> salt;
    uint32_t id = 0;
    // The pointer is copied before release() sets the manager's field to null. The session count
    // is read through the copy afterwards, so the object has to outlive release().
    SessionManager *sessions = manager->sessionManager;
    ASSERT_EQ(sessions->openSession(&salt, &id), 0);
    EXPECT_EQ(sessions->sessionCount(), 1u);
    Manager::release();
    EXPECT_EQ(sessions->sessionCount(), 0u);
    EXPECT_EQ(manager->sessionManager, nullptr);
    EXPECT_EQ(manager->tlcpSessionManager, nullptr);
    Manager::release();
    Manager::initTlcpSessionManager();  // no table: nothing happens
    EXPECT_EQ(manager->tlcpSessionManager, nullptr);
}

/*
 * Checks how overlapping login scopes share one application login on the key and when that login
 * ends. The tests open scopes with either end rule, release, move or destroy them, and then read a
 * file reserved for the administrator: SAR_OK means the login is open, SAR_USER_NOT_LOGGED_IN that
 * it has ended. The holder count is checked as well.
 */
#include <gtest/gtest.h>

#include "FileManager/ModuleFile.h"
#include "KeyFixture.h"
#include "RoleManager/ApplicationLoginScope.h"

namespace {

using OnEnd = ApplicationLoginScope::OnEnd;

// An administrator-only file shows whether the administrator login is open.
class LoginScopeTest : public ::testing::Test {
protected:
    // The file outlives a single test, so it is created just once, under an administrator login.
    // Clearing the state last matters: otherwise that login would still be open and hide what the
    // scopes do.
    void SetUp() override {
        app = moduleKey().application;
        ASSERT_EQ(rawVerify(ADMIN_TYPE, TEST_ADMIN_PIN), SAR_OK);
        int exists = 0;
        ASSERT_EQ(moduleFileExists("admin-only", exists, app), RESULT_OK);
        if (!exists) {
            ASSERT_EQ(writeModuleFile("admin-only", {'s'}, RIGHTS_ADMIN, RIGHTS_ADMIN, app),
                      RESULT_OK);
        }
        SKF_ClearSecureState(app);
    }
    ULONG readAdminFile() {
        std::vector<uint8_t> content;
        return rawRead("admin-only", content);
    }
    HAPPLICATION app = nullptr;
};

TEST_F(LoginScopeTest, TheLastClearingHolderEndsTheLogin) {
    ASSERT_EQ(readAdminFile(), SAR_USER_NOT_LOGGED_IN);
    {
        // first is released by hand and again goes out of scope at the closing brace. The count
        // must still end at 0, so a released scope may not be counted down twice.
        ApplicationLoginScope first, second;
        ASSERT_EQ(ApplicationLoginScope::open(ROLE_ADMIN, app, OnEnd::ClearState, first), RESULT_OK);
        ASSERT_EQ(ApplicationLoginScope::open(ROLE_ADMIN, app, OnEnd::ClearState, second),
                  RESULT_OK);
        EXPECT_EQ(ApplicationLoginScope::holders(app), 2);
        first.release();
        EXPECT_EQ(readAdminFile(), SAR_OK) << "the second holder still works under the login";
    }
    EXPECT_EQ(ApplicationLoginScope::holders(app), 0);
    EXPECT_EQ(readAdminFile(), SAR_USER_NOT_LOGGED_IN);
}

TEST_F(LoginScopeTest, OpenEndedLoginsStayOpenUnlessAClearingHolderOverlapped) {
    {
        ApplicationLoginScope open;
        ASSERT_EQ(ApplicationLoginScope::open(ROLE_ADMIN, app, OnEnd::LeaveOpen, open), RESULT_OK);
    }
    EXPECT_EQ(readAdminFile(), SAR_OK);

    ApplicationLoginScope longRunning, scoped;
    ASSERT_EQ(ApplicationLoginScope::open(ROLE_ADMIN, app, OnEnd::LeaveOpen, longRunning),
              RESULT_OK);
    ASSERT_EQ(ApplicationLoginScope::open(ROLE_ADMIN, app, OnEnd::ClearState, scoped), RESULT_OK);
    // The clearing holder leaves first, yet its wish is kept: the login ends once the remaining
    // holder goes, although that one was opened with LeaveOpen.
    scoped.release();
    EXPECT_EQ(readAdminFile(), SAR_OK) << "the clearing waits for the open-ended holder";
    // Moving hands over the hold without ending it, so the source no longer holds anything and the
    // release of moved is the one that counts.
    ApplicationLoginScope moved(std::move(longRunning));
    EXPECT_FALSE(longRunning.held());
    moved.release();
    EXPECT_EQ(readAdminFile(), SAR_USER_NOT_LOGGED_IN);
}

// A null application, an unknown role and a wrong PIN fail with different codes, but none of them
// may leave the scope held or the count raised.
TEST_F(LoginScopeTest, FailedLoginsHoldNothing) {
    ApplicationLoginScope login;
    EXPECT_EQ(ApplicationLoginScope::open(ROLE_ADMIN, nullptr, OnEnd::ClearState, login),
              ERR_NO_APPLICATION);
    EXPECT_EQ(ApplicationLoginScope::open(static_cast<ROLETYPE>(2), app, OnEnd::ClearState, login),
              SAR_FAIL);
    EXPECT_EQ(ApplicationLoginScope::openWithPin(ROLE_ADMIN, {'b', 'a', 'd', 'p', 'i', 'n', '1', '2'},
                                                 app, OnEnd::ClearState, login),
              SAR_PIN_INCORRECT);
    EXPECT_FALSE(login.held());
    EXPECT_EQ(ApplicationLoginScope::holders(app), 0);
}

}  // namespace

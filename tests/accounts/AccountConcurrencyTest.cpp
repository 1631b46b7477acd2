#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "FileManager/FileRewrite.h"
#include "FileManager/ModuleFile.h"
#include "KeyFixture.h"
#include "RoleManager/Accounts.h"
#include "RoleManager/UserInfo.h"
#include "RoleManager/AdminStatus.h"
#include "RoleManager/ApplicationLoginScope.h"
#include "util/Constants.h"

namespace {

// Account operations log in and out of the key application for each step,
// while other threads work under administrator logins of their own (as the
// certificate store and the TLCP key reads do). A login ended by one thread
// must never be pulled from under another: no operation may fail.
TEST(AccountConcurrency, NoThreadLosesItsLogin) {
    HAPPLICATION app = moduleKey().application;
    const std::string password = "Us3r#Pwx";
    ASSERT_NO_FATAL_FAILURE(eraseAccountFiles());
    setCurrentUserName(TEST_ADMIN_ACCOUNT);
    setAdminStatus(1);
    ASSERT_EQ(addUser(TEST_ADMIN_ACCOUNT, "Adm!n7Pw", false, app), RESULT_OK);
    ASSERT_EQ(addUser("USER1", password, true, app), RESULT_OK);
    {
        ApplicationLoginScope login;
        ASSERT_EQ(ApplicationLoginScope::open(ROLE_ADMIN, app,
                                              ApplicationLoginScope::OnEnd::ClearState, login),
                  RESULT_OK);
        ASSERT_EQ(writeModuleFile("qelm_tlcp_sign_key", std::vector<uint8_t>(96, 0x5A),
                                  RIGHTS_ADMIN, RIGHTS_ADMIN, app),
                  RESULT_OK);
    }

    std::atomic<int> failures{0};
    std::atomic<int> done{0};
    constexpr int ROUNDS = 30;
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < ROUNDS; ++i) {
                if (decreaseRetryCount("USER1", app) != RESULT_OK) ++failures;
                if (resetRetryCount("USER1", app) != RESULT_OK) ++failures;
                UserInfo info;
                if (getUserInfoByName("USER1", info, app) != 0) ++failures;
            }
            ++done;
        });
    }
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([&, t] {
            auto onEnd = t == 0 ? ApplicationLoginScope::OnEnd::LeaveOpen
                                : ApplicationLoginScope::OnEnd::ClearState;
            for (int i = 0; i < ROUNDS * 2; ++i) {
                ApplicationLoginScope login;
                if (ApplicationLoginScope::open(ROLE_ADMIN, app, onEnd, login) != RESULT_OK) {
                    ++failures;
                    continue;
                }
                // Several reads under one login, with the other threads'
                // logins starting and ending in between.
                for (int r = 0; r < 3; ++r) {
                    std::vector<uint8_t> key;
                    if (readModuleFile("qelm_tlcp_sign_key", key, app) != RESULT_OK) ++failures;
                    std::this_thread::yield();
                }
            }
        });
    }
    for (std::thread &thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(done.load(), 3);
    uint32_t tries = 0;
    EXPECT_EQ(getUserRetryCount("USER1", tries, app), RESULT_OK);
    EXPECT_EQ(tries, 5u);
    EXPECT_EQ(ApplicationLoginScope::holders(app), 0);
}

}  // namespace

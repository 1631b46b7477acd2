// A daemon process killed (SIGKILL) at any moment while it rewrites account
// records and PIN archives never leaves one unreadable: every read finds the
// old or the new version. The writer is this test binary started again in
// writer mode, running the daemon's account and PIN code on the same key.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <set>
#include <thread>

#include "ChildProcess.h"
#include "Initialize/Provisioning.h"
#include "KeyManager/DeviceHandles.h"
#include "RoleManager/Accounts.h"
#include "RoleManager/AdminStatus.h"
#include "RoleManager/ApplicationLoginScope.h"
#include "RoleManager/PinArchive.h"
#include "RoleManager/UserInfo.h"
#include "main/DaemonOptions.h"
#include "manager/Manager.h"
#include "util/Constants.h"

namespace {

const char *const ADMIN = "ADMINKEY00000001";
const char *const USER = "USERKEY000000001";
const char *const SERIAL = "CRASHKEY00000001";
// Every password the writer may leave in a record.
const char *const PASSWORDS[] = {"Qx7#mP2$vL9!", "Ub4&kR8*wN3@"};

// The key's calls take non-const text, so the const is cast away here.
LPSTR text(const char *value) { return reinterpret_cast<LPSTR>(const_cast<char *>(value)); }

// Opens device, application and container in that order, as each call needs the handle before it.
// Each handle is published in deviceHandles as soon as it is obtained, so after a false return the
// earlier ones stay set. Both the writer and the checking process use this.
bool openKey() {
    DEVHANDLE device = nullptr;
    HAPPLICATION application = nullptr;
    HCONTAINER container = nullptr;
    if (SKF_ConnectDev(text(SERIAL), &device) != SAR_OK) return false;
    deviceHandles.hDev = device;
    if (SKF_OpenApplication(device, text(APPLICATION_NAME), &application) != SAR_OK) return false;
    deviceHandles.hApp = application;
    if (SKF_OpenContainer(application, text(USER_CONTAINER), &container) != SAR_OK) return false;
    deviceHandles.hUserCntr = container;
    return true;
}

// Switches between the two passwords, so each update by the writer really changes the record.
const char *otherPassword(const std::string &current) {
    return current == PASSWORDS[0] ? PASSWORDS[1] : PASSWORDS[0];
}

// The writer: rewrites both account files and both PIN archives until killed.
TEST(CrashWriter, RewriteUntilKilled) {
    if (std::getenv("QELM_CRASH_WRITER") == nullptr) GTEST_SKIP() << "run by CrashSafety only";
    adminAccountName = ADMIN;
    setCurrentUserName(ADMIN);
    ASSERT_TRUE(openKey());
    HAPPLICATION application = deviceHandles.hApp.load();
    // Only a failed assertion leaves this loop; the process then exits by itself, which the
    // checking test reports as an error.
    for (;;) {
        for (const char *name : {ADMIN, USER}) {
            std::string password;
            ASSERT_GE(getUserPassword(name, password, application), 0);
            ASSERT_EQ(updatePassword(name, otherPassword(password), application), 0u);
            // Takes one try off and gives it back, so each pass rewrites the record twice more and
            // the count doesn't run down.
            ASSERT_EQ(decreaseRetryCount(name, application), 0u);
            ASSERT_EQ(resetRetryCount(name, application), 0u);
        }
        for (ROLETYPE role : {ROLE_ADMIN, ROLE_USER}) {
            std::vector<uint8_t> pin;
            // The PIN is read and recorded again unchanged. Old and new archive thus hold the same
            // PIN, and the checking test can log in with whichever one a kill leaves.
            ASSERT_EQ(getPinCode(role, pin, application), 0u);
            ApplicationLoginScope login;
            ASSERT_EQ(ApplicationLoginScope::open(ROLE_ADMIN, application,
                                                  ApplicationLoginScope::OnEnd::ClearState, login),
                      0u);
            ASSERT_EQ(recordPinCode(role, std::string(pin.begin(), pin.end()), application), 0u);
        }
    }
}

TEST(CrashSafety, KilledWriterLeavesEveryRecordReadable) {
    if (std::getenv("QELM_CRASH_WRITER") != nullptr) GTEST_SKIP();
    char pattern[] = "/tmp/qelm-crash-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string root = pattern;
    // Must be set before the tool runs, as std::system hands this environment on to it.
    setenv("SKF_TOKEN_ROOT", root.c_str(), 1);
    const std::string create =
        std::string("'") + std::getenv("SKF_TOKEN_TOOL") + "' create " + SERIAL + " >/dev/null";
    ASSERT_EQ(std::system(create.c_str()), 0);

    adminAccountName = ADMIN;
    if (managerInstance == nullptr) managerInstance = Manager::create();
    Manager::setAdminName(ADMIN);
    DEVHANDLE device = nullptr;
    // Only the device is connected at this point; openKey also needs the application and the
    // container, so it follows initializeModule.
    ASSERT_EQ(SKF_ConnectDev(text(SERIAL), &device), SAR_OK);
    deviceHandles.hDev = device;
    const uint8_t *authCode = reinterpret_cast<const uint8_t *>("1234567812345678");
    ASSERT_EQ(initializeModule(INIT, ADMIN, authCode, PASSWORDS[0]), 0u);
    ASSERT_TRUE(openKey());
    HAPPLICATION application = deviceHandles.hApp.load();
    setCurrentUserName(ADMIN);
    // Both accounts start with a password from PASSWORDS, so a kill before the writer's first
    // update still leaves a record that passes the checks.
    ASSERT_EQ(addUser(USER, PASSWORDS[1], true, application), 0u);

    // The fixed seed repeats the same delays in every run, though where a kill lands still depends
    // on scheduling.
    std::mt19937 random(12345);
    std::uniform_int_distribution<int> delayMs(20, 250);
    const std::set<std::string> passwords(std::begin(PASSWORDS), std::end(PASSWORDS));
    ChildPlan writer;
    // Names the running binary itself, and the filter limits the child to the writer test.
    writer.program = "/proc/self/exe";
    writer.arguments = {"crash-writer", "--gtest_filter=CrashWriter.*"};
    writer.environment = environmentWith({{"QELM_CRASH_WRITER", "1"}});
    // The rounds share one key, so each writer starts from whatever the previous kill left behind.
    for (int round = 0; round < 25; ++round) {
        const pid_t child = spawnChild(writer);
        ASSERT_GE(child, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(delayMs(random)));
        kill(child, SIGKILL);
        int status = 0;
        // Waits until the writer is gone, so nothing changes the key during the reads below.
        waitpid(child, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped by itself in round " << round;

        for (const char *name : {ADMIN, USER}) {
            UserInfo info;
            ASSERT_GE(getUserInfoByNameWithPsd(name, info, application), 0)
                << name << " unreadable after round " << round;
            EXPECT_EQ(passwords.count(info.password), 1u) << name << " round " << round;
            // A kill between the decrease and the reset leaves one try less than the maximum, the
            // lowest count the writer produces.
            EXPECT_GE(info.tries, ACCOUNT_MAX_TRIES - 1) << name << " round " << round;
        }
        for (ROLETYPE role : {ROLE_ADMIN, ROLE_USER}) {
            std::vector<uint8_t> pin;
            ASSERT_EQ(getPinCode(role, pin, application), 0u) << "round " << round;
            ApplicationLoginScope login;
            // Logging in with the archived PIN shows that it is the right one for the role, beyond
            // the archive being readable.
            ASSERT_EQ(ApplicationLoginScope::openWithPin(
                          role, pin, application, ApplicationLoginScope::OnEnd::ClearState, login),
                      0u)
                << "PIN archive of role " << role << " wrong after round " << round;
        }
    }
    deviceHandles.clearAll();
    // With an error code passed in, a failed removal doesn't throw and so can't fail the test.
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
}

}  // namespace

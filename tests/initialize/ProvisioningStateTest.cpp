// The module around provisioning: a failed Initialize leaves the state that
// what the key holds calls for, provisioning and self-test runs never see each
// other's half-done work, a key left half-provisioned starts blank, and the
// certificate store follows the key through INIT and RESET.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>
#include <vector>

#include "AutoTest/IntegrityCheck.h"
#include "AutoTest/SelfTest.h"
#include "Initialize/ProvisioningCheck.h"
#include "Initialize/Provisioning.h"
#include "KeyManager/DeviceHandles.h"
#include "KeyManager/DeviceManager.h"
#include "KeyManager/DeviceRandomLock.h"
#include "LoginFixture.h"
#include "RoleManager/AdminStatus.h"
#include "SelfTestRetry.h"
#include "Session/SessionManager.h"
#include "cert/CertCheck.h"
#include "cert/CertStore.h"
#include "cert/CrlManagement.h"
#include "manager/Manager.h"
#include "manager/ModuleState.h"
#include "util/Constants.h"

namespace {

using namespace std::chrono_literals;

const char *const WRONG_AUTH_CODE = "8765432187654321";
const char *const NEW_PASSWORD = "Zt5%hJ6^cB1&";

std::string certFolderText(const std::string &relativePath) {
    std::ifstream in(CERT_DIR + relativePath, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> keysOf(const CertTextMap &map) {
    std::vector<std::string> keys;
    for (const auto &entry : map) keys.push_back(entry.first);
    std::sort(keys.begin(), keys.end());
    return keys;
}

// A self-test run of the real driver, held open by its first item until
// released; the items given run after it.
class HeldRun {
  public:
    explicit HeldRun(std::vector<SelfTestItem> after = {}) {
        std::vector<SelfTestItem> items = {{0x3000, "held", [this] {
                                                entered_.set_value();
                                                released_.get_future().wait();
                                                return ResultCode{0};
                                            }}};
        items.insert(items.end(), after.begin(), after.end());
        run_ = std::async(std::launch::async, [items] { return runSelfTest(items); });
        // A run that ends without starting (a key handle missing) fails the test, not hangs it.
        std::future<void> entered = entered_.get_future();
        while (entered.wait_for(10ms) != std::future_status::ready) {
            if (run_.wait_for(0s) == std::future_status::ready) {
                ADD_FAILURE() << "the run ended before its first item: " << run_.get();
                done_ = true;
                return;
            }
        }
    }
    ~HeldRun() {
        if (!done_) release();
        if (run_.valid()) run_.wait();
    }
    void release() {
        if (!done_) released_.set_value();
        done_ = true;
    }
    ResultCode result() {
        release();
        return run_.valid() ? run_.get() : 0xFFFFFFFF;
    }

  private:
    std::promise<void> entered_;
    std::promise<void> released_;
    bool done_ = false;
    std::future<ResultCode> run_;
};

class ProvisioningStateTest : public DaemonFixture {
  protected:
    void SetUp() override {
        DaemonFixture::SetUp();
        setSelfTestBusyPoll(20ms);
    }
    void TearDown() override {
        setProvisioningWaitLimit(60s);
        setSelfTestBusyPoll(3000ms);
        clearCertStore();
        DaemonFixture::TearDown();
    }
    std::pair<OpenedSession, LoginResult> administrator() {
        return loggedIn(ADMIN_NAME, ADMIN_PASSWORD, true);
    }
    bool sessionOpen(const OpenedSession &session) {
        return managerInstance->sessionManager->getSession(session.sid) != nullptr;
    }
    // The daemon started again on the same key.
    void restart() {
        deviceHandles.clearAll();
        Manager::setState(STATE_FAULT);
        Manager::setInitPassword("");
        setAdminStatus(1);
        loadSKF(serial_);
    }
};

// After INIT the store holds the key's trusted roots at once; after RESET it
// holds nothing of the old key, and after the next INIT exactly the new key's
// files, all without a restart.
TEST_F(ProvisioningStateTest, StoreFollowsTheKeyThroughProvisioningAndReset) {
    const std::string trustedRoot = certFolderText("/trusted-rootca/ROOTCA.cer");
    const std::string device = certFolderText("/integrity/certs/Corvane-DEV-SIGNATURE.pem");
    const std::string vendorRoot = certFolderText("/trusted-certificates/Corvane-ROOT.pem");
    ASSERT_FALSE(trustedRoot.empty());
    provision();
    std::string exported;
    ASSERT_EQ(exportTrustedCert(TRUSTED_CA_FILE, exported), 0u);
    EXPECT_EQ(exported, trustedRoot);
    EXPECT_EQ(verifyCertificateChain(device, {vendorRoot}, false, false, true), 0u);
    ASSERT_EQ(importCRL("old-key", std::vector<uint8_t>(64, 0x30)), 0u);
    ASSERT_EQ(
        addCert("old.example", certStore.whiteList, certStore.whiteListMutex, WHITE_LIST_FILE), 0u);

    auto [session, login] = administrator();
    ASSERT_EQ(initialize(session, login.token, RESET, ADMIN_PASSWORD, DEVICE_AUTH_CODE, ""), 0u);
    EXPECT_EQ(exportTrustedCert(TRUSTED_CA_FILE, exported), ERR_TRUSTED_CERT_NOT_FOUND);
    EXPECT_NE(verifyCertificateChain(device, {vendorRoot}, false, false, true), 0u);
    {
        std::scoped_lock lock(certStore.rootCaMutex, certStore.crlMutex, certStore.whiteListMutex);
        EXPECT_TRUE(certStore.rootCaMap.empty());
        EXPECT_TRUE(certStore.crlMap.empty());
        EXPECT_TRUE(certStore.whiteList.empty());
    }

    provision(NEW_PASSWORD);
    {
        std::scoped_lock lock(certStore.rootCaMutex, certStore.trustedCertMutex, certStore.crlMutex,
                              certStore.whiteListMutex, certStore.trustedListMutex);
        EXPECT_EQ(keysOf(certStore.rootCaMap), std::vector<std::string>{VENDOR_ROOT_CERT_FILE});
        EXPECT_EQ(keysOf(certStore.trustedCertMap),
                  (std::vector<std::string>{CIVIL_ROOT_FILE, DEVICE_ROOT_FILE, TRUSTED_CA_FILE}));
        EXPECT_TRUE(certStore.crlMap.empty());
        EXPECT_TRUE(certStore.whiteList.empty());
        EXPECT_TRUE(certStore.trustedList.empty());
    }
    ASSERT_EQ(exportTrustedCert(TRUSTED_CA_FILE, exported), 0u);
    EXPECT_EQ(exported, trustedRoot);
    EXPECT_EQ(verifyCertificateChain(device, {vendorRoot}, false, false, true), 0u);
}

// A RESET refused while a self-test runs: the run ends while the refused call
// is still in its device authentication (held here by the device's random
// lock). The module must not stay "in test" afterwards.
TEST_F(ProvisioningStateTest, RefusedResetDuringARunLeavesNoTestState) {
    provision();
    auto [session, login] = administrator();
    std::future<uint32_t> reset;
    {
        HeldRun run;
        ASSERT_EQ(Manager::getState(), STATE_SELF_TEST);
        std::unique_lock<std::mutex> random = lockDeviceRandom();
        reset = std::async(std::launch::async, [&, s = session, t = login.token] {
            return initialize(s, t, RESET, ADMIN_PASSWORD, WRONG_AUTH_CODE, "");
        });
        std::this_thread::sleep_for(300ms);
        EXPECT_EQ(run.result(), 0u);
    }
    ASSERT_EQ(reset.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(reset.get(), static_cast<uint32_t>(SAR_FAIL));
    ASSERT_NE(Manager::getState(), STATE_SELF_TEST);
    EXPECT_EQ(Manager::getState(), STATE_READY);
    EXPECT_TRUE(keyHasApplication());
    // Self-tests run again; none waits for a run that is over.
    auto again =
        std::async(std::launch::async, [] { return selfTestPastRandomFlukes(AUTOTEST_SINGLE); });
    ASSERT_EQ(again.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(again.get(), 0u);
}

// From a failed self-test (state 0) a refused RESET leaves a key that still
// holds its application: the administrator stays usable and the state is the
// one a self-test run gives, so the periodic test goes on.
TEST_F(ProvisioningStateTest, RefusedResetAfterAFailedSelfTestKeepsTheAdministrator) {
    provision();
    auto [session, login] = administrator();
    tokenTool("fault " + serial_ + " add SKF_MacFinal --corrupt");
    EXPECT_EQ(selfTestPastRandomFlukes(AUTOTEST_CYCLE), ERR_SELFTEST_SM4);
    ASSERT_EQ(Manager::getState(), STATE_FAULT);
    tokenTool("fault " + serial_ + " clear");

    EXPECT_EQ(initialize(session, login.token, RESET, ADMIN_PASSWORD, WRONG_AUTH_CODE, ""),
              static_cast<uint32_t>(SAR_FAIL));
    EXPECT_EQ(Manager::getState(), STATE_READY);
    EXPECT_EQ(getAdminStatus(), 1);
    EXPECT_TRUE(Manager::getInitPassword().empty());
    EXPECT_TRUE(keyHasApplication());
    auto [check, checked] = administrator();
    closeSession(check, checked.token);
}

// An INIT that finds the key provisioned changes nothing on the key, and the
// administrator's status is what the account says.
TEST_F(ProvisioningStateTest, InitOfAProvisionedKeyRestoresTheAdministratorStatus) {
    provision();
    auto [session, login] = administrator();
    setAdminStatus(-1);
    EXPECT_EQ(initialize(session, login.token, INIT, ADMIN_PASSWORD, WRONG_AUTH_CODE, NEW_PASSWORD),
              0u);
    EXPECT_EQ(Manager::getState(), STATE_READY);
    EXPECT_EQ(getAdminStatus(), 1);
    auto [check, checked] = administrator();
    closeSession(check, checked.token);
}

// A RESET sent while a self-test runs waits for the run: the run checks the
// integrity on the application it started with, then the reset deletes it
// and the new initialisation password provisions the key.
TEST_F(ProvisioningStateTest, ResetWaitsForARunningSelfTest) {
    provision();
    auto [session, login] = administrator();
    std::future<uint32_t> reset;
    ResultCode runResult = 0xFFFFFFFF;
    {
        HeldRun run(
            {{ERR_SELFTEST_INTEGRITY, "integrityVerify", [] { return integrityVerify(); }}});
        reset = std::async(std::launch::async, [&, s = session, t = login.token] {
            return initialize(s, t, RESET, ADMIN_PASSWORD, DEVICE_AUTH_CODE, "");
        });
        std::this_thread::sleep_for(300ms);
        runResult = run.result();
    }
    EXPECT_EQ(runResult, 0u);
    ASSERT_EQ(reset.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(reset.get(), 0u);
    EXPECT_EQ(Manager::getState(), STATE_UNINITIALIZED);
    provision(NEW_PASSWORD);
}

// A periodic run that waited while a RESET emptied the key finds no
// application: the uninitialised state that the reset left stands.
TEST_F(ProvisioningStateTest, PeriodicRunAfterAResetLeavesTheModuleUninitialized) {
    provision();
    auto [session, login] = administrator();
    SelfTestLoopHooks hooks = defaultSelfTestLoopHooks();
    int rounds = 0;
    hooks.runSelfTest = [&, s = session, t = login.token](int type) {
        ++rounds;
        EXPECT_EQ(initialize(s, t, RESET, ADMIN_PASSWORD, DEVICE_AUTH_CODE, ""), 0u);
        return selfTest(type);
    };
    hooks.pause = [](unsigned) {};
    hooks.keepRunning = [&] { return rounds == 0; };
    selfTestLoop(hooks);
    EXPECT_EQ(rounds, 1);
    EXPECT_EQ(Manager::getState(), STATE_UNINITIALIZED);
    provision(NEW_PASSWORD);
}

// A run that outlasts provisioning's wait: the call is refused with "not
// ready", nothing changes, and the same session provisions afterwards.
TEST_F(ProvisioningStateTest, LongRunRefusesProvisioningWithNotReady) {
    provision();
    auto [session, login] = administrator();
    setProvisioningWaitLimit(100ms);
    {
        HeldRun run;
        EXPECT_EQ(initialize(session, login.token, RESET, ADMIN_PASSWORD, DEVICE_AUTH_CODE, ""),
                  ERR_NOT_READY);
        EXPECT_TRUE(sessionOpen(session));
        EXPECT_TRUE(keyHasApplication());
        EXPECT_EQ(Manager::getState(), STATE_SELF_TEST);
        EXPECT_EQ(run.result(), 0u);
    }
    EXPECT_EQ(initialize(session, login.token, RESET, ADMIN_PASSWORD, DEVICE_AUTH_CODE, ""), 0u);
    EXPECT_FALSE(keyHasApplication());
}

// A daemon killed while it provisioned leaves an application without the
// last provisioning steps. Started again on such a key, the module is blank
// with an initialisation password, and that password provisions the key.
TEST_F(ProvisioningStateTest, HalfMadeKeyStartsUninitializedAndProvisions) {
    struct Case {
        const char *what;
        std::vector<std::string> faults;  // a failed INIT whose rollback failed too
        std::vector<std::string> edits;   // token tool changes to a provisioned key
    };
    // What the key holds of a file that was created but never written.
    const std::string zeros = root_ + "/zeros";
    std::ofstream(zeros, std::ios::binary) << std::string(48, '\0');
    const std::vector<Case> cases = {
        {"no container", {"SKF_CreateContainer", "SKF_DeleteApplication"}, {}},
        {"no encryption key pair, no account",
         {"SKF_ImportECCKeyPair", "SKF_DeleteApplication"},
         {}},
        {"no administrator record", {}, {"file rm " + serial_ + " QELMWorkspace QelmShadowAdmin"}},
        {"administrator record never written",
         {},
         {"file rm " + serial_ + " QELMWorkspace QelmShadowAdmin",
          "file put " + serial_ + " QELMWorkspace QelmShadowAdmin --read 1 --write 1 < '" + zeros +
              "'"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.faults.empty()) {
            provision();
        } else {
            for (const std::string &fault : c.faults)
                tokenTool("fault " + serial_ + " add " + fault);
            auto [session, result] = loggedIn(ADMIN_NAME, Manager::getInitPassword(), true);
            EXPECT_NE(initialize(session, result.token, INIT, Manager::getInitPassword(),
                                 DEVICE_AUTH_CODE, ADMIN_PASSWORD),
                      0u);
            tokenTool("fault " + serial_ + " clear");
        }
        for (const std::string &edit : c.edits) tokenTool(edit);
        ASSERT_TRUE(keyHasApplication());

        restart();
        EXPECT_EQ(Manager::getState(), STATE_UNINITIALIZED);
        EXPECT_EQ(getAdminStatus(), -1);
        EXPECT_GE(Manager::getInitPassword().size(), 12u);
        provision();
        auto [check, checked] = administrator();
        closeSession(check, checked.token);
        // Back to blank for the next case.
        auto [session, login] = administrator();
        ASSERT_EQ(initialize(session, login.token, RESET, ADMIN_PASSWORD, DEVICE_AUTH_CODE, ""),
                  0u);
    }
    // A key whose provisioning finished starts ready.
    provision();
    restart();
    EXPECT_EQ(Manager::getState(), STATE_READY);
    EXPECT_EQ(getAdminStatus(), 1);
}

// What the key check answers for keys as provisioning, an administrator's
// work, a kill or a pulled key leave them. Only the administrator's record,
// which provisioning writes last and no client operation removes, tells a
// finished provisioning from one cut off.
TEST_F(ProvisioningStateTest, KeyCheckAnswersWhatTheKeyHolds) {
    struct Case {
        const char *what;
        std::vector<std::string> faults;  // a failed INIT of a blank key whose rollback failed too
        std::vector<std::string> edits;   // token tool changes to a provisioned key
        KeyHolding expected;
    };
    const std::string zeros = root_ + "/zeros";
    std::ofstream(zeros, std::ios::binary) << std::string(48, '\0');
    const std::string app = serial_ + " QELMWorkspace ";
    // The tool once more, behind a pipe from the first.
    const std::string tool =
        std::string("'") + std::getenv("SKF_TOKEN_TOOL") + "' --root '" + root_ + "'";
    const std::vector<Case> cases = {
        {"provisioned: no user file, lists, CRLs or TLCP identity", {}, {}, KeyHolding::COMPLETE},
        {"every trusted-CA slot emptied",
         {},
         {"file rm " + app + "trusted_ca.pem", "file rm " + app + "device_root.pem",
          "file rm " + app + "civil_root.pem"},
         KeyHolding::COMPLETE},
        {"a slot import cut between its deletion and its write",
         {},
         {"file rm " + app + "device_root.pem",
          "file put " + app + "~evice_root.pem --read 255 --write 1 < '" + zeros + "'",
          "file put " + app + "device_root.pem --read 255 --write 1 < '" + zeros + "'"},
         KeyHolding::COMPLETE},
        {"an administrator's account change cut with only the copy left",
         {},
         {"file get " + app + "QelmShadowAdmin | " + tool + " file put " + app +
              "QelmShadowAdmin~ --read 1 --write 1",
          "file rm " + app + "QelmShadowAdmin"},
         KeyHolding::COMPLETE},
        // No client removes an installed file: only damage does, and the accounts stay.
        {"an installed certificate removed by hand",
         {},
         {"file rm " + app + "corvane-device.pem"},
         KeyHolding::COMPLETE},
        {"no administrator record", {}, {"file rm " + app + "QelmShadowAdmin"}, KeyHolding::HALF_MADE},
        {"administrator record created, never written",
         {},
         {"file rm " + app + "QelmShadowAdmin",
          "file put " + app + "QelmShadowAdmin --read 1 --write 1 < '" + zeros + "'"},
         KeyHolding::HALF_MADE},
        {"INIT cut before the account", {"SKF_ImportECCKeyPair", "SKF_DeleteApplication"}, {},
         KeyHolding::HALF_MADE},
        {"INIT cut before the container", {"SKF_CreateContainer", "SKF_DeleteApplication"}, {},
         KeyHolding::HALF_MADE},
        {"no application (reset)", {}, {}, KeyHolding::NO_APPLICATION},
        {"account file unreadable", {}, {"fault " + serial_ + " add SKF_ReadFile"},
         KeyHolding::UNKNOWN},
        {"key pulled", {}, {"pull " + serial_}, KeyHolding::UNREACHABLE},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.faults.empty()) {
            provision();
        } else {
            for (const std::string &fault : c.faults) tokenTool("fault " + serial_ + " add " + fault);
            auto [session, result] = loggedIn(ADMIN_NAME, Manager::getInitPassword(), true);
            EXPECT_NE(initialize(session, result.token, INIT, Manager::getInitPassword(),
                                 DEVICE_AUTH_CODE, ADMIN_PASSWORD),
                      0u);
            tokenTool("fault " + serial_ + " clear");
        }
        if (c.expected == KeyHolding::NO_APPLICATION) {
            auto [session, login] = administrator();
            ASSERT_EQ(initialize(session, login.token, RESET, ADMIN_PASSWORD, DEVICE_AUTH_CODE, ""),
                      0u);
        } else {
            for (const std::string &edit : c.edits) tokenTool(edit);
        }
        EXPECT_EQ(inspectKey(), c.expected) << keyHoldingName(inspectKey());

        // Back to a blank key.
        tokenTool("fault " + serial_ + " clear");
        if (!c.edits.empty() && c.edits.front().rfind("pull ", 0) == 0) tokenTool("insert " + serial_);
        tokenTool("wipe " + serial_ + " --keep-auth");
        restart();
        ASSERT_EQ(Manager::getState(), STATE_UNINITIALIZED);
    }
}

// A periodic run fails while a RESET waits for it, and the RESET, which gets
// the self-test lock the moment the run lets go of it, ends before the loop
// goes on: the module stays blank with the password the RESET printed.
TEST_F(ProvisioningStateTest, FailedPeriodicRunLeavesTheResetThatFollowedIt) {
    provision();
    auto [session, login] = administrator();
    tokenTool("fault " + serial_ + " add SKF_MacFinal --corrupt");
    SelfTestLoopHooks hooks = defaultSelfTestLoopHooks();
    int rounds = 0;
    ResultCode runResult = 0;
    hooks.runSelfTest = [&, s = session, t = login.token](int type) {
        ++rounds;
        runResult = selfTestPastRandomFlukes(type);
        EXPECT_EQ(initialize(s, t, RESET, ADMIN_PASSWORD, DEVICE_AUTH_CODE, ""), 0u);
        return runResult;
    };
    hooks.pause = [](unsigned) {};
    hooks.keepRunning = [&] { return rounds == 0; };
    selfTestLoop(hooks);
    tokenTool("fault " + serial_ + " clear");
    EXPECT_EQ(runResult, ERR_SELFTEST_SM4);
    EXPECT_EQ(Manager::getState(), STATE_UNINITIALIZED);
    EXPECT_EQ(getAdminStatus(), -1);
    provision(NEW_PASSWORD);
}

}  // namespace

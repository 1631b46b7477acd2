// Connecting, authenticating and following the daemon's key, on simulated keys
// made with the token tool in a folder of this test's own.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "KeyManager/DeviceHandles.h"
#include "KeyManager/DeviceManager.h"
#include "RoleManager/AdminStatus.h"
#include "TestSupport.h"
#include "main/DaemonOptions.h"
#include "manager/InitPassword.h"
#include "manager/Manager.h"

namespace {

// The array has 17 bytes with its terminator, so callers pass 16 as the length.
const BYTE kFactoryAuthKey[] = "1234567812345678";

// Gives each test a module without a connected key. Handles and module state are process-wide, so
// they are cleared before and after the test.
class DeviceSupervision : public testing::Test {
protected:
    void SetUp() override {
        if (tokenTool() == nullptr) GTEST_SKIP() << "no token tool in this build";
        tokenRoot();
        Manager::create();
        deviceHandles.clearAll();
    }
    void TearDown() override {
        // TearDown also runs after a skipped SetUp or a failed assertion, when there may be no
        // connection to close.
        if (deviceHandles.hDev.load() != nullptr) disconnectDev();
        deviceHandles.clearAll();
    }
    // A fresh key with a serial of its own; extra arguments go to "create".
    std::string makeKey(const std::string &serial, const std::string &extra = "") {
        EXPECT_EQ(runTokenTool("create " + serial + " " + extra), 0);
        return serial;
    }
    static bool contains(const std::vector<std::string> &lines, const std::string &text) {
        for (const std::string &l : lines) {
            if (l.find(text) != std::string::npos) return true;
        }
        return false;
    }
};

}  // namespace

TEST_F(DeviceSupervision, BlankKeyIsUninitialisedAndItsPasswordStaysOffTheAuditTrail) {
    // The capture has to exist before loadSKF runs, since the records checked below are written
    // during that call.
    AuditCapture audit;
    std::string serial = makeKey("BLANK00000000001");
    testing::internal::CaptureStdout();
    EXPECT_EQ(loadSKF(serial), 0u);
    std::string console = testing::internal::GetCapturedStdout();

    EXPECT_EQ(Manager::getState(), STATE_UNINITIALIZED);
    EXPECT_EQ(Manager::getDeviceConnected(), 1);
    EXPECT_EQ(getAdminStatus(), -1);
    std::string password = Manager::getInitPassword();
    // The size is asserted first because the searches below look for the password as text, and an
    // empty one would be found in any message.
    ASSERT_EQ(password.size(), 16u);  // drawn by the key
    EXPECT_EQ(password.find_first_not_of(INIT_PASSWORD_ALPHABET), std::string::npos);

    // The console line ends with the real password, while the audit record has 16 asterisks in its
    // place. The loop then makes sure that no other audit message contains it either.
    const std::string text = "Device is not initialized, The password used to initialize the module is: ";
    EXPECT_NE(console.find(text + password + "\n"), std::string::npos);
    EXPECT_TRUE(contains(audit.messages(), text + "****************"));
    for (const std::string &m : audit.messages()) EXPECT_EQ(m.find(password), std::string::npos);
}

// The first two rows miss the expected application name by letter case or by one extra character,
// so they show that the name is compared exactly. The third has the right name and is told apart
// by its record, as all three end in the same state.
TEST_F(DeviceSupervision, ApplicationNamesDecideTheState) {
    struct Case {
        const char *serial;
        const char *apps;
        int state;
        const char *record;
    } cases[] = {
        {"APPCASE000000001", "--app qelmworkspace", STATE_UNINITIALIZED, "Device is not initialized"},
        {"APPCASE000000002", "--app QELMWorkspaceX --app Other", STATE_UNINITIALIZED,
         "Device is not initialized"},
        // The application without its container is what a provisioning cut off
        // half way leaves: uninitialised, for the next INIT to replace.
        {"APPCASE000000003", "--app QELMWorkspace", STATE_UNINITIALIZED,
         "was left unfinished by an interrupted initialization"},
    };
    for (const Case &c : cases) {
        // A new capture for each row keeps the records of earlier rows from satisfying this one's
        // check.
        AuditCapture audit;
        makeKey(c.serial, c.apps);
        testing::internal::CaptureStdout();
        loadSKF(c.serial);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(Manager::getState(), c.state) << c.serial;
        EXPECT_EQ(Manager::getDeviceConnected(), 1) << c.serial;
        EXPECT_TRUE(contains(audit.messages(), c.record)) << c.serial;
        // Each row has to start without a connection, so the key is released and the handles are
        // cleared before the next one is loaded.
        disconnectDev();
        deviceHandles.clearAll();
    }
}

TEST_F(DeviceSupervision, MissingKeyLeavesTheModuleFaulty) {
    AuditCapture audit;
    // Starting from READY shows that the failed load itself moves the module to FAULT and does not
    // just leave an older state in place.
    Manager::setState(STATE_READY);
    testing::internal::CaptureStdout();
    ResultCode rv = loadSKF("NOSUCHKEY0000001");
    testing::internal::GetCapturedStdout();
    EXPECT_NE(rv, 0u);
    EXPECT_EQ(Manager::getState(), STATE_FAULT);
    EXPECT_EQ(Manager::getDeviceConnected(), 0);
    EXPECT_EQ(deviceHandles.hDev.load(), nullptr);
    EXPECT_TRUE(contains(audit.messages(), "Connect device failed, error:0x"));
    EXPECT_TRUE(contains(audit.messages(), "device serial number: NOSUCHKEY0000001"));
}

TEST_F(DeviceSupervision, DeviceAuthenticationAndKeyChange) {
    std::string serial = makeKey("DEVAUTH000000001");
    const BYTE wrongKey[] = "8765432187654321";
    const BYTE newKey[] = "abcdefghijklmnop";
    testing::internal::CaptureStdout();
    // Nothing is connected yet, so the call must answer ERR_NO_DEVICE even though the key material
    // is right.
    EXPECT_EQ(devAuth(kFactoryAuthKey, 16), ERR_NO_DEVICE);
    ASSERT_EQ(connectDev(serial), 0u);
    EXPECT_EQ(devAuth(kFactoryAuthKey, 16), 0u);
    // A wrong length and a null key get the same code. They are refused without harm to the
    // connection, as the later calls still authenticate.
    EXPECT_EQ(devAuth(kFactoryAuthKey, 15), 0x0A000001u);
    EXPECT_EQ(devAuth(nullptr, 16), 0x0A000001u);
    // The code is kept so that the change attempt below can be compared with it; its exact value
    // is left to the key.
    ResultCode wrong = devAuth(wrongKey, 16);
    EXPECT_NE(wrong, 0u);
    // A wrong old key answers the key's own code and changes nothing.
    EXPECT_EQ(devAuthAndChange(wrongKey, newKey, 16), wrong);
    // The factory key still works, which shows that the refused change wrote nothing. After the
    // accepted change the roles swap: the new key passes and the factory key fails.
    EXPECT_EQ(devAuth(kFactoryAuthKey, 16), 0u);
    EXPECT_EQ(devAuthAndChange(kFactoryAuthKey, newKey, 16), 0u);
    EXPECT_EQ(devAuth(newKey, 16), 0u);
    EXPECT_NE(devAuth(kFactoryAuthKey, 16), 0u);
    testing::internal::GetCapturedStdout();
}

TEST_F(DeviceSupervision, DeviceInformationAndDisconnection) {
    std::string serial = makeKey("DEVINFO000000001");
    testing::internal::CaptureStdout();
    DEVINFO info;
    EXPECT_EQ(getDevInfo(&info), ERR_NO_DEVICE);
    ASSERT_EQ(connectDev(serial), 0u);
    ASSERT_EQ(getDevInfo(&info), 0u);
    // The serial fills 16 characters, so the string is built with an explicit length and does not
    // rely on a terminator in the field.
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(info.SerialNumber), 16), serial);
    EXPECT_EQ(disconnectDev(), 0u);
    EXPECT_EQ(deviceHandles.hDev.load(), nullptr);
    // The first disconnect reset the handle, so a second one finds no device and says so.
    EXPECT_EQ(disconnectDev(), ERR_NO_DEVICE);
    testing::internal::GetCapturedStdout();
}

TEST_F(DeviceSupervision, EventsOfTheConfiguredKey) {
    AuditCapture audit;
    // This sets the daemon's global option, because handleDeviceEvent compares the serial of each
    // event with it.
    serialNumber = makeKey("EVENTKEY00000001");
    testing::internal::CaptureStdout();
    loadSKF(serialNumber);
    ASSERT_NE(deviceHandles.hDev.load(), nullptr);

    // Event 2 is a removal and event 1 an insertion. The removal names another key, so state and
    // connection must stay as they are.
    handleDeviceEvent("OTHERKEY00000001", 2);  // another key: ignored
    EXPECT_EQ(Manager::getState(), STATE_UNINITIALIZED);
    EXPECT_TRUE(contains(audit.messages(), "does not match the device number used by the process; ignore the event.."));

    handleDeviceEvent(serialNumber, 1);  // still connected: refused
    EXPECT_TRUE(contains(audit.messages(), "A SKF device Connected, new device will not be initial."));

    handleDeviceEvent(serialNumber, 7);
    EXPECT_TRUE(contains(audit.messages(), "SKF_WaitForDevEvent return unknown code: 7"));

    // The simulated key is pulled first and the event is then delivered by hand, as no thread
    // waits for events here. The removal has to drop the handle, or the insertion below would be
    // refused like the one above.
    ASSERT_EQ(runTokenTool("pull " + serialNumber), 0);
    handleDeviceEvent(serialNumber, 2);
    EXPECT_EQ(Manager::getState(), STATE_FAULT);
    EXPECT_EQ(Manager::getDeviceConnected(), 0);
    EXPECT_EQ(deviceHandles.hDev.load(), nullptr);
    EXPECT_TRUE(contains(audit.messages(), "[HARDWARE]: "));
    EXPECT_TRUE(contains(audit.messages(), "dev: " + serialNumber + ", event: pull"));

    // This is the same event that was refused earlier. With the handle gone it connects the key
    // again and brings the module from FAULT to the uninitialised state.
    ASSERT_EQ(runTokenTool("insert " + serialNumber), 0);
    handleDeviceEvent(serialNumber, 1);
    EXPECT_EQ(Manager::getState(), STATE_UNINITIALIZED);
    EXPECT_NE(deviceHandles.hDev.load(), nullptr);
    testing::internal::GetCapturedStdout();
}

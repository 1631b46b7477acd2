// Module information, PIN information, attached keys, the session timeout,
// the on-demand self-test and the change of the device authentication code.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "KeyManager/DeviceHandles.h"
#include "KeyManager/DeviceManager.h"
#include "ManagerFixture.h"
#include "Session/SessionManager.h"
#include "manager/Manager.h"
#include "manager/ModuleState.h"
#include "server/ManagerServiceQueries.h"
#include "util/ResultCode.h"

namespace {

// Exactly the 16 bytes that authenticates() passes on.
const char *const NEW_AUTH_CODE = "8765432187654321";

using ModuleCallsTest = ManagerTest;

// Asks devAuth directly, past the service, and so shows which code the key holds now. It reads 16
// bytes whatever the length of code, so a shorter string must not be passed.
uint32_t authenticates(const std::string &code) {
    return devAuth(reinterpret_cast<const BYTE *>(code.data()), 16);
}

TEST_F(ModuleCallsTest, GetInfoReportsProductAndDevice) {
    GetInfoReply reply = getInfo();
    ASSERT_EQ(reply.ret(), 0u);
    EXPECT_EQ(reply.info().version().name(), "科瓦恩服务器操作系统密码模块");
    EXPECT_EQ(reply.info().version().model(), "CorvaneOS-Server-V6");
    EXPECT_EQ(reply.info().version().version(), "V6");
    EXPECT_EQ(reply.info().version().buildid(), "1.0");
    DEVINFO device{};
    // The expected values are read through the handle the service itself uses, so they follow the
    // key that is attached instead of being fixed here.
    ASSERT_EQ(SKF_GetDevInfo(deviceHandles.hDev.load(), &device), SAR_OK);
    const ModuleInfo::DEVINFO &dev = reply.info().dev();
    EXPECT_EQ(dev.serialnumber(), serial_);
    EXPECT_EQ(dev.manufacturer(), fixedFieldText(device.Manufacturer, sizeof(device.Manufacturer)));
    EXPECT_EQ(dev.totalspace(), ULONG{device.TotalSpace});  // a copy: DEVINFO is packed
    EXPECT_EQ(dev.freespace(), ULONG{device.FreeSpace});  // a copy: DEVINFO is packed
    EXPECT_EQ(dev.maxbuffersize(), ULONG{device.MaxBufferSize});  // a copy: DEVINFO is packed
    EXPECT_EQ(dev.algsymcap(), ULONG{device.AlgSymCap});  // a copy: DEVINFO is packed
    EXPECT_EQ(reply.info().algsymcap(), ULONG{device.AlgSymCap});  // a copy: DEVINFO is packed
    EXPECT_EQ(dev.hwversion().major(), device.HWVersion.major);
    EXPECT_EQ(dev.reserved_size(), 64);
}

// A label of 32 characters fills its field and leaves no room for a terminating zero, so a reader
// that looks for one would run into the next field.
TEST_F(ModuleCallsTest, GetInfoWithAFullLabelAndWithoutAKey) {
    const std::string label(32, 'L');
    tokenTool("create FULLLABELKEY0001 --label " + label);
    DEVHANDLE other = nullptr;
    ASSERT_EQ(SKF_ConnectDev(reinterpret_cast<LPSTR>(const_cast<char *>("FULLLABELKEY0001")), &other),
              SAR_OK);
    // The service follows deviceHandles.hDev, so swapping the handle makes it report the other
    // key, and a null handle stands for no key. Both replies are fetched before anything is
    // asserted: an ASSERT that failed in between would return with the wrong handle still in
    // place.
    DEVHANDLE own = deviceHandles.hDev.exchange(other);
    GetInfoReply full = getInfo();
    deviceHandles.hDev = nullptr;
    GetInfoReply none = getInfo();
    deviceHandles.hDev = own;
    // Disconnected only after the own handle is back, so hDev never holds a closed one.
    SKF_DisConnectDev(other);

    ASSERT_EQ(full.ret(), 0u);
    EXPECT_EQ(full.info().dev().label(), label);
    EXPECT_EQ(none.ret(), ERR_NO_DEVICE);
    // Without a key the info message is absent altogether, not present with empty fields.
    EXPECT_FALSE(none.has_info());

    // A 32-byte serial number without a terminating zero keeps all 32 bytes.
    CHAR field[32];
    std::memset(field, 'S', sizeof field);
    EXPECT_EQ(fixedFieldText(field, sizeof field), std::string(32, 'S'));
    // The text ends at the first zero: with byte 5 cleared, bytes 0 to 4 remain and the S bytes
    // behind it are dropped.
    field[5] = 0;
    EXPECT_EQ(fixedFieldText(field, sizeof field), "SSSSS");
}

TEST_F(ModuleCallsTest, PinInfoOfBothRoles) {
    for (uint32_t type : {0u, 1u}) {
        GetPinReply reply = pinInfo(caller_, type);
        ASSERT_EQ(reply.ret(), 0u) << type;
        EXPECT_EQ(reply.saltlen(), 16u);
        EXPECT_GT(reply.maxnumretry(), 0u);
        // This test gives no wrong password, so the tries left must still equal the maximum for
        // both types.
        EXPECT_EQ(reply.remainnumretry(), reply.maxnumretry());
    }
    // 2 is the first value past the two valid types. 0xFFFFFFFF would be -1 if it were read as a
    // signed number, and a check for "less than 2" would then let it through.
    EXPECT_EQ(pinInfo(caller_, 2).ret(), ERR_GENERIC);
    EXPECT_EQ(pinInfo(caller_, 0xFFFFFFFF).ret(), ERR_GENERIC);
    // The handle is taken away for one call and put back. The check between is an EXPECT, so a
    // failure still reaches the line that restores it.
    HAPPLICATION application = deviceHandles.hApp.exchange(nullptr);
    EXPECT_EQ(pinInfo(caller_, 0).ret(), ERR_NO_APPLICATION);
    deviceHandles.hApp = application;
}

TEST_F(ModuleCallsTest, ListDeviceNamesThePresentKeys) {
    tokenTool("create OTHERKEY00000001");
    ListDevReply two = listDevice(caller_);
    ASSERT_EQ(two.ret(), 0u);
    std::vector<std::string> names(two.device().begin(), two.device().end());
    // Sorting makes the comparison independent of the order in which the keys are listed. The
    // expected list has serial_ first, which holds only while it sorts before OTHERKEY00000001.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{serial_, "OTHERKEY00000001"}));

    tokenTool("pull OTHERKEY00000001");
    tokenTool("pull " + serial_);
    // The session outlives the pulled key: the call is still served, and no key present is a
    // success with an empty list. The own key is inserted again before the checks.
    ListDevReply none = listDevice(caller_);
    tokenTool("insert " + serial_);
    EXPECT_EQ(none.ret(), 0u);
    EXPECT_EQ(none.device_size(), 0);
}

TEST_F(ModuleCallsTest, SessionTimeoutRange) {
    // The daemon's objects live in the test process, so the stored timeout can be read directly
    // next to the answers of the service.
    SessionManager *sessions = managerInstance->sessionManager;
    const uint32_t before = sessions->defaultTimeout;
    // 0 and 28801 lie just outside the accepted range of 1 to 28800 seconds, which is eight hours.
    // A refused value must leave the default as it was.
    EXPECT_EQ(changeTimeout(caller_, 0), ERR_BAD_PARAM);
    EXPECT_EQ(changeTimeout(caller_, 28801), ERR_BAD_PARAM);
    EXPECT_EQ(sessions->defaultTimeout.load(), before);
    EXPECT_EQ(changeTimeout(caller_, 28800), 0u);
    EXPECT_EQ(sessions->defaultTimeout.load(), 28800u);
    // The change reaches the session that is already open, not only the default.
    EXPECT_EQ(sessions->getSession(caller_.session.sid)->timeout, 28800u);
    EXPECT_EQ(changeTimeout(caller_, 1), 0u);
    EXPECT_EQ(sessions->defaultTimeout.load(), 1u);
    // Otherwise the default would stay at 1 second for as long as this SessionManager lives.
    sessions->defaultTimeout = before;
}

// The state must be back at ready when the call returns. The administrator's session and its key
// must survive the test too, since the same caller_ adds a user straight afterwards.
TEST_F(ModuleCallsTest, AutoTestOnDemandKeepsTheModuleReady) {
    EXPECT_EQ(autoTest(caller_), 0u);
    EXPECT_EQ(Manager::getState(), STATE_READY);
    ASSERT_EQ(addUser(caller_, USER_NAME, USER_PASSWORD), 0u);
    caller_ = switchTo(USER_NAME, USER_PASSWORD);
    EXPECT_EQ(autoTest(caller_), 0u);
    EXPECT_EQ(Manager::getState(), STATE_READY);
}

TEST_F(ModuleCallsTest, DevAuthKeyChangeAndItsFailures) {
    struct Case {
        const char *what;
        std::string oldCode;
        std::string newCode;
        // Codes of the key library start at 0x0A000000, so these cases accept any value from there
        // up instead of one exact code.
        bool skfCode;       // answered with the key library's code
        uint32_t expected;  // otherwise
    };
    const std::vector<Case> cases = {
        {"wrong old code", "0000000000000000", NEW_AUTH_CODE, true, 0},
        {"short old code", "12345678", NEW_AUTH_CODE, false, ERR_BAD_PARAM},
        {"short new code", DEVICE_AUTH_CODE, "8765", false, ERR_BAD_PARAM},
        {"empty codes", "", "", false, ERR_BAD_PARAM},
    };
    // Each round needs a new login, because the call ends the session even when it fails on a
    // parameter.
    for (const Case &c : cases) {
        const uint32_t ret = changeDevAuthKey(caller_, c.oldCode, c.newCode);
        if (c.skfCode) {
            EXPECT_GE(ret, 0x0A000000u) << c.what << std::hex << " 0x" << ret;
        } else {
            EXPECT_EQ(ret, c.expected) << c.what;
        }
        // The session ends whatever the outcome.
        EXPECT_EQ(managerInstance->sessionManager->getSession(caller_.session.sid), nullptr)
            << c.what;
        // The right codes sent over the ended session must be refused as well. Had this call gone
        // through, the check of the old code at the end of the round would fail.
        EXPECT_EQ(changeDevAuthKey(caller_, DEVICE_AUTH_CODE, NEW_AUTH_CODE),
                  ERR_SESSION_NOT_FOUND);
        // The session is already gone; with caller_ emptied, switchTo does not try to close it
        // again.
        caller_ = Caller{};
        caller_ = switchTo(ADMIN_NAME, ADMIN_PASSWORD);
        EXPECT_EQ(authenticates(DEVICE_AUTH_CODE), SAR_OK) << c.what << ": code changed";
    }
    // Only the first 16 bytes of a longer code are the key.
    EXPECT_EQ(changeDevAuthKey(caller_, DEVICE_AUTH_CODE, std::string(NEW_AUTH_CODE) + "tail"), 0u);
    // Both directions are needed: the new code working would not show that the old one was
    // replaced.
    EXPECT_NE(authenticates(DEVICE_AUTH_CODE), SAR_OK);
    EXPECT_EQ(authenticates(NEW_AUTH_CODE), SAR_OK);
    const std::string trail = auditTrailText();
    EXPECT_NE(trail.find("change device auth key successful."), std::string::npos);
    // The trail records that the code was changed but must not contain the code itself.
    EXPECT_EQ(trail.find(NEW_AUTH_CODE), std::string::npos);
}

// A blank module: the device code may be changed before provisioning.
using BlankModuleTest = DaemonFixture;

// Uses the plain daemon fixture, which neither provisions the module nor offers the call helpers,
// so the request is filled in by hand.
TEST_F(BlankModuleTest, DevAuthKeyChangeIsServedBeforeProvisioning) {
    auto [session, result] = loggedIn(ADMIN_NAME, Manager::getInitPassword(), true);
    // Asserted after the login and before the change, so the result below does belong to a module
    // that is not yet provisioned.
    ASSERT_EQ(Manager::getState(), STATE_UNINITIALIZED);
    ChangeDevAuthKeyReq request;
    request.set_sid(session.sid);
    request.set_token(result.token);
    request.set_oldauthkey(DEVICE_AUTH_CODE);
    request.set_newauthkey(NEW_AUTH_CODE);
    Ack reply;
    grpc::ClientContext context;
    ASSERT_TRUE(manager_->ChangeDevAuthKey(&context, request, &reply).ok());
    EXPECT_EQ(reply.ret(), 0u);
    EXPECT_EQ(managerInstance->sessionManager->getSession(session.sid), nullptr);
    EXPECT_EQ(authenticates(NEW_AUTH_CODE), SAR_OK);
}

}  // namespace

// A provisioning that fails part way, with the key's own calls failing on
// purpose: the failure is reported, the key is blank again, and a new
// initialisation succeeds once the fault is gone.
#include <vector>

#include "Initialize/Provisioning.h"
#include "KeyManager/DeviceHandles.h"
#include "LoginFixture.h"
#include "manager/Manager.h"
#include "manager/ModuleState.h"
#include "util/ResultCode.h"

namespace {

class RollbackTest : public DaemonFixture {};

TEST_F(RollbackTest, FailedStepLeavesABlankKeyThatProvisionsLater) {
    struct Case {
        const char *fault;  // arguments of the token tool's "fault add"
        uint32_t ret;       // the failed step's own code
    };
    const std::vector<Case> cases = {
        // A PIN archive that cannot be written is answered 1, not the key's code.
        {"SKF_WriteFile --code 0x0A000017", ERR_GENERIC},          // the first PIN archive
        {"SKF_WriteFile --skip 4 --code 0x0A000018", 0x0A000018},  // a certificate copy
        {"SKF_CreateContainer --code 0x0A000019", 0x0A000019},
        {"SKF_GenECCKeyPair --code 0x0A00001A", 0x0A00001A},
        {"SKF_ImportECCKeyPair --code 0x0A00001B", 0x0A00001B},
    };
    for (const Case &c : cases) {
        tokenTool("fault " + serial_ + " add " + c.fault);
        auto [session, result] = loggedIn(ADMIN_NAME, Manager::getInitPassword(), true);
        EXPECT_EQ(initialize(session, result.token, INIT, Manager::getInitPassword(),
                             DEVICE_AUTH_CODE, ADMIN_PASSWORD),
                  c.ret)
            << c.fault;
        EXPECT_EQ(Manager::getState(), STATE_UNINITIALIZED) << c.fault;
        EXPECT_FALSE(keyHasApplication()) << c.fault;
        EXPECT_EQ(deviceHandles.hApp.load(), nullptr) << c.fault;
        EXPECT_EQ(deviceHandles.hUserCntr.load(), nullptr) << c.fault;
        tokenTool("fault " + serial_ + " clear");
    }
    provision();
    EXPECT_TRUE(keyHasApplication());
}

// When even the rollback's deletion fails, the partial application stays; a
// reset removes it and the key provisions again.
TEST_F(RollbackTest, ResetRepairsAFailedRollback) {
    tokenTool("fault " + serial_ + " add SKF_CreateContainer");
    tokenTool("fault " + serial_ + " add SKF_DeleteApplication");
    auto [session, result] = loggedIn(ADMIN_NAME, Manager::getInitPassword(), true);
    EXPECT_NE(initialize(session, result.token, INIT, Manager::getInitPassword(), DEVICE_AUTH_CODE,
                         ADMIN_PASSWORD),
              0u);
    EXPECT_TRUE(keyHasApplication());
    EXPECT_EQ(Manager::getState(), STATE_UNINITIALIZED);
    tokenTool("fault " + serial_ + " clear");

    auto [again, login] = loggedIn(ADMIN_NAME, Manager::getInitPassword(), true);
    EXPECT_EQ(initialize(again, login.token, RESET, Manager::getInitPassword(), DEVICE_AUTH_CODE, ""),
              0u);
    EXPECT_FALSE(keyHasApplication());
    provision();
}

TEST(GeneratedPin, CharactersComeFromTheAlphabetByRemainder) {
    struct Case {
        uint8_t byte;
        char character;
    };
    for (const Case &c : std::vector<Case>{{0, '0'}, {62, '0'}, {61, 'Z'}, {255, '7'}, {10, 'a'}}) {
        EXPECT_EQ(pinFromRandomBytes(&c.byte, 1), std::string(1, c.character)) << int(c.byte);
    }
}

}  // namespace

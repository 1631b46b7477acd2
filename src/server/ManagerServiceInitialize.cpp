#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "AutoTest/SelfTest.h"
#include "FileManager/ApplicationLookup.h"
#include "Initialize/FailedInitialize.h"
#include "Initialize/Provisioning.h"
#include "Initialize/ProvisioningCheck.h"
#include "KeyManager/DeviceHandles.h"
#include "KeyManager/DeviceManager.h"
#include "Logger/Logger.h"
#include "RoleManager/AdminStatus.h"
#include "Session/SessionCrypto.h"
#include "Session/SessionManager.h"
#include "TLCPSession/TLCPSessionManager.h"
#include "cert/CertStore.h"
#include "manager/InitPassword.h"
#include "manager/Manager.h"
#include "manager/ModuleState.h"
#include "server/ManagerServiceImpl.h"
#include "server/SessionCheck.h"
#include "util/Constants.h"
#include "util/WipeGuard.h"

namespace {

// One provisioning at a time, whatever the number of sessions allowed.
std::mutex provisioningMutex;

// A fresh initialisation password, shown on the console for the
// administrator's next login; the audit trail keeps only a mask.
void renewInitPassword(const char *message) {
    std::string password;
    WipeGuard wipePassword(password);
    genRandomPassword(password);
    Manager::setInitPassword(password);
    QLOG_SECRET(INIT, message, password.c_str(), "****************");
}

ResultCode openWorkspace() {
    std::vector<std::string> applications;
    const ResultCode listed = listApplications(applications, deviceHandles.hDev.load());
    // SAR_FAIL: the key answered that it holds no application; any other
    // failure is a key that did not answer.
    if (listed != SAR_OK && listed != SAR_FAIL) return listed;
    if (std::find(applications.begin(), applications.end(), APPLICATION_NAME) ==
        applications.end())
        return SAR_APPLICATION_NOT_EXISTS;
    if (deviceHandles.hApp.load() == nullptr) {
        HAPPLICATION application = nullptr;
        ULONG rv = SKF_OpenApplication(deviceHandles.hDev.load(),
                                       reinterpret_cast<LPSTR>(const_cast<char *>(APPLICATION_NAME)), &application);
        if (rv != SAR_OK) {
            QLOG(INIT, "Open application failed. error: 0x%08x.", rv);
            return rv;
        }
        deviceHandles.hApp = application;
        QLOG(INIT, "Open application successfully.");
    }
    if (deviceHandles.hUserCntr.load() == nullptr) {
        HCONTAINER container = nullptr;
        ULONG rv = SKF_OpenContainer(deviceHandles.hApp.load(), reinterpret_cast<LPSTR>(const_cast<char *>(USER_CONTAINER)),
                                     &container);
        if (rv != SAR_OK) {
            QLOG(INIT, "open UserCntr failed. error: 0x%08x.", rv);
            return rv;
        }
        deviceHandles.hUserCntr = container;
        QLOG(INIT, "Open container UserCntr successfully.");
    }
    return SAR_OK;
}

// The workspace of a provisioned key is open: a self-test run decides the
// state, 3 when it passes and 0 when it fails.
void stateBySelfTest() {
    Manager::setState(STATE_FAULT);
    selfTest(AUTOTEST_CYCLE);
}

// The module after a failed call, as the table of FailedInitialize.h says;
// answers the code for the caller: the failure, or ERR_NO_DEVICE when the key
// no longer answers.
ResultCode settleAfterFailure(int stateBefore, FailedStep step, ResultCode failure) {
    const KeyHolding holding = inspectKey();
    Settlement settlement = settlementAfterFailure(stateBefore, holding, step);
    QLOG(INIT, "The key holds %s.", keyHoldingName(holding));
    if (settlement.state == StateAfter::BY_SELF_TEST && openWorkspace() != SAR_OK) {
        settlement = settlementAfterFailure(stateBefore, holding, FailedStep::OPENING);
    }
    if (settlement.state == StateAfter::FAULT) {
        Manager::setState(STATE_FAULT);
        return ERR_NO_DEVICE;
    }
    if (settlement.state == StateAfter::UNINITIALIZED) {
        Manager::setState(STATE_UNINITIALIZED);
        setAdminStatus(-1);
        if (settlement.initPassword == InitPasswordAfter::NEW ||
            Manager::getInitPassword().empty()) {
            renewInitPassword(
                "Device is not initialized, The password used to initialize the module is: ");
        }
        return failure;
    }
    Manager::setInitPassword("");
    setAdminStatusFromAccount(deviceHandles.hApp.load());
    stateBySelfTest();
    return failure;
}

// The TLCP table looks at the identity files of the key as INIT or RESET left it.
void followTlcpIdentity() {
    Manager *manager = managerInstance;
    if (manager != nullptr && manager->tlcpSessionManager) manager->tlcpSessionManager->followKey();
}

// The secret up to its first zero byte.
std::string textOf(const std::vector<uint8_t> &bytes) {
    size_t length = 0;
    while (length < bytes.size() && bytes[length] != 0) ++length;
    return std::string(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(length));
}

}  // namespace

grpc::Status ManagerServiceImpl::Initialize(grpc::ServerContext *, const InitializeReq *request,
                                            Ack *reply) {
    return guardedCall("Initialize", [&] {
        Manager *manager = managerInstance;
        SessionManager *sessions = manager == nullptr ? nullptr : manager->sessionManager;
        std::shared_ptr<Session> session =
            sessions == nullptr ? nullptr : sessions->getSession(request->sid());
        if (session == nullptr) {
            reply->set_ret(ERR_SESSION_NOT_FOUND);
            return grpc::Status::OK;
        }
        std::string token;
        uint32_t role = ROLE_NONE;
        session->credentials(&token, &role);
        if (token.empty() || token != request->token() || role != ROLE_ADMIN) {
            reply->set_ret(ERR_BAD_TOKEN);
            return grpc::Status::OK;
        }
        std::lock_guard<std::mutex> provisioning(provisioningMutex);
        const int initType = static_cast<int>(request->inittype());
        // Provisioning and self-test runs never see each other's half-done work.
        SelfTestExclusion noSelfTest(provisioningWaitLimit());
        if (!noSelfTest.held()) {
            QLOG(INIT, "A self-test is still running, the %s is refused.",
                 getInitTypeName(initType));
            reply->set_ret(ERR_NOT_READY);
            return grpc::Status::OK;
        }

        std::vector<uint8_t> authCode;
        WipeGuard wipeAuthCode(authCode);
        ResultCode rv = decryptLoginCiphertext(request->devauthnum(), authCode, "");
        if (rv != 0) {
            QLOG(AUTH, "decrypt dev auth num failed: 0x%08x.", rv);
            reply->set_ret(rv);
            return grpc::Status::OK;
        }
        // devAuth reads exactly 16 bytes: a shorter code cannot be one.
        if (authCode.size() < DEVICE_AUTH_KEY_LENGTH) {
            QLOG(AUTH, "The device authentication code is shorter than %d bytes.",
                 static_cast<int>(DEVICE_AUTH_KEY_LENGTH));
            reply->set_ret(ERR_BAD_PARAM);
            return grpc::Status::OK;
        }
        std::string newPassword;
        WipeGuard wipeNewPassword(newPassword);
        if (initType == INIT) {
            std::vector<uint8_t> decrypted;
            WipeGuard wipeDecrypted(decrypted);
            rv = decryptLoginCiphertext(request->password(), decrypted, "");
            if (rv != 0) {
                QLOG(AUTH, "decrypt new password failed: 0x%08x.", rv);
                reply->set_ret(rv);
                return grpc::Status::OK;
            }
            newPassword = textOf(decrypted);
            std::string initPassword = Manager::getInitPassword();
            WipeGuard wipeInitPassword(initPassword);
            if (Manager::getState() == STATE_UNINITIALIZED && newPassword == initPassword) {
                QLOG(INIT, "initialize with init password.");
                reply->set_ret(ERR_GENERIC);
                return grpc::Status::OK;
            }
        }

        // A pull or an insert of the key waits until the module's state
        // follows what the call did: a key pulled meanwhile is met here as one
        // that no longer answers, and the pull event comes after.
        std::lock_guard<std::mutex> noKeyEvent(deviceMutex);
        const int stateBefore = Manager::getState();
        bool skipped = false;
        rv = initializeModule(initType, Manager::getAdminName(), authCode.data(), newPassword,
                              &skipped);
        secureWipe(authCode);
        secureWipe(newPassword);
        if (rv != 0) {
            rv = settleAfterFailure(stateBefore, FailedStep::OPERATION, rv);
            QLOG(INIT, "key module initialize failed: 0x%08x.", rv);
            sessions->removeSession(session.get());
            reply->set_ret(rv);
            return grpc::Status::OK;
        }
        if (initType == RESET) {
            Manager::setDeviceConnected(1);
            Manager::setState(STATE_UNINITIALIZED);
            setAdminStatus(-1);
            renewInitPassword("Device was reset, the password used to initialize the module is: ");
            // The key no longer holds the store's files, nor a TLCP identity.
            clearCertStore();
            followTlcpIdentity();
        } else {
            QLOG(INIT, "key module initialize success.");
            rv = openWorkspace();
            if (rv != 0) {
                rv = settleAfterFailure(stateBefore, FailedStep::OPENING, rv);
                QLOG(INIT, "key module initialize failed: 0x%08x.", rv);
                sessions->removeSession(session.get());
                reply->set_ret(rv);
                return grpc::Status::OK;
            }
            Manager::setDeviceConnected(1);
            // Also when the INIT found a provisioned key and changed nothing.
            setAdminStatusFromAccount(deviceHandles.hApp.load());
            Manager::setInitPassword("");
            followTlcpIdentity();
            initCert();
            if (skipped && stateBefore != STATE_READY) {
                // Nothing changed on the key, and the module was not ready: a
                // failed self-test stands until a run passes.
                stateBySelfTest();
            } else {
                Manager::setState(STATE_READY);
            }
        }
        QLOG(INIT, "Destroy session key and close session.");
        sessions->removeSession(session.get());
        reply->set_ret(0);
        return grpc::Status::OK;
    });
}

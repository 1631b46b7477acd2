// Management calls that act on the module and its key: the session timeout,
// the on-demand self-test and the change of the key's device authentication code.
#include <array>
#include <cstring>
#include <mutex>
#include <string>

#include "AutoTest/SelfTest.h"
#include "KeyManager/DeviceHandles.h"
#include "KeyManager/DeviceManager.h"
#include "Logger/Logger.h"
#include "RoleManager/ApplicationLoginScope.h"
#include "Session/SessionManager.h"
#include "manager/Manager.h"
#include "manager/ModuleState.h"
#include "server/ManagerServiceImpl.h"
#include "server/SessionCheck.h"
#include "util/Constants.h"
#include "util/WipeGuard.h"

namespace {

// Inclusive bound: 28800 is accepted and 28801 refused. The log message in ChangeSessionTimeout
// spells the number out, so change both together.
constexpr uint32_t MAX_SESSION_TIMEOUT = 28800;

// The first 16 bytes of a device authentication code; false when it has fewer,
// since the key library reads exactly 16.
bool authKeyOf(const std::string &code, std::array<BYTE, DEVICE_AUTH_KEY_LENGTH> &key) {
    // A code of 15 bytes returns here with key unchanged; one of 20 bytes passes, and its last 4
    // bytes play no part.
    if (code.size() < DEVICE_AUTH_KEY_LENGTH) return false;
    std::memcpy(key.data(), code.data(), DEVICE_AUTH_KEY_LENGTH);
    return true;
}

}  // namespace

// The session is checked first, then the key application, then the requested value, so a caller
// who is not an administrator learns nothing about the range. Each outcome travels in ret while
// the gRPC status stays OK.
grpc::Status ManagerServiceImpl::ChangeSessionTimeout(grpc::ServerContext *,
                                                      const ChangeSessTimeoutReq *request,
                                                      Ack *reply) {
    return guardedCall("ChangeSessionTimeout", [&] {
        std::shared_ptr<Session> session;
        ResultCode rv = validateSession(request->sid(), request->token(), STATE_SELF_TEST,
                                        RoleRule::ADMIN_ONLY, &session);
        if (rv != 0) {
            reply->set_ret(rv);
            return grpc::Status::OK;
        }
        // The administrator's PIN proves the key application is the module's;
        // the login stays open for the other threads that share it.
        ApplicationLoginScope login;
        rv = ApplicationLoginScope::open(ROLE_ADMIN, deviceHandles.hApp.load(),
                                         ApplicationLoginScope::OnEnd::LeaveOpen, login);
        if (rv != 0) {
            reply->set_ret(rv);
            return grpc::Status::OK;
        }
        const uint32_t timeout = request->timeout();
        // Zero is refused, so it can't be used to ask for a session without a timeout.
        if (timeout == 0 || timeout > MAX_SESSION_TIMEOUT) {
            QLOG(SESSION, "timeout must be in range [1, 28800].");
            reply->set_ret(ERR_BAD_PARAM);
            return grpc::Status::OK;
        }
        SessionManager *sessions = managerInstance->sessionManager;
        {
            // Both values change under one hold of the manager's mutex, so another thread that
            // takes it sees either the old pair or the new one.
            std::lock_guard<std::mutex> lock(sessions->mutex);
            sessions->defaultTimeout = timeout;
            // The default alone would not reach the caller's running session, so it is set here
            // too. Other open sessions are not altered by this call.
            session->timeout = timeout;
        }
        reply->set_ret(0);
        return grpc::Status::OK;
    });
}

// The test starts only once the session check has passed; ret carries whichever of the two results
// came last, so a refused caller gets the session error.
grpc::Status ManagerServiceImpl::AutoTest(grpc::ServerContext *, const GeneralRequest *request,
                                          Ack *reply) {
    return guardedCall("AutoTest", [&] {
        ResultCode rv = validateSession(request->sid(), request->token(), STATE_SELF_TEST,
                                        RoleRule::ANY_LOGGED_IN);
        if (rv == 0) rv = selfTest(AUTOTEST_SINGLE);
        reply->set_ret(rv);
        return grpc::Status::OK;
    });
}

// Both codes are reduced to fixed-size keys before the device is asked for anything. A refused
// session check returns early and removes no session; past that point each path goes through the
// removal at the end.
grpc::Status ManagerServiceImpl::ChangeDevAuthKey(grpc::ServerContext *,
                                                  const ChangeDevAuthKeyReq *request,
                                                  Ack *reply) {
    return guardedCall("ChangeDevAuthKey", [&] {
        std::shared_ptr<Session> session;
        ResultCode rv = validateSession(request->sid(), request->token(), STATE_FAULT,
                                        RoleRule::ANY_LOGGED_IN, &session);
        if (rv != 0) {
            reply->set_ret(rv);
            return grpc::Status::OK;
        }
        std::array<BYTE, DEVICE_AUTH_KEY_LENGTH> oldKey{};
        std::array<BYTE, DEVICE_AUTH_KEY_LENGTH> newKey{};
        // The guards are in place before the keys are filled, so both copies are wiped even when
        // the second code proves too short.
        WipeGuard wipeOld(oldKey.data(), oldKey.size());
        WipeGuard wipeNew(newKey.data(), newKey.size());
        // The old code is tried first; if it is too short, the new one is not copied at all.
        // Either failure skips the device call.
        if (!authKeyOf(request->oldauthkey(), oldKey) || !authKeyOf(request->newauthkey(), newKey)) {
            QLOG(DEVICE, "The device authentication code is shorter than %d bytes.",
                 static_cast<int>(DEVICE_AUTH_KEY_LENGTH));
            rv = ERR_BAD_PARAM;
        } else {
            rv = devAuthAndChange(oldKey.data(), newKey.data(), DEVICE_AUTH_KEY_LENGTH);
        }
        if (rv == 0) {
            QLOG(DEVICE, "change device auth key successful.");
        } else {
            QLOG(DEVICE, "change device auth key failed: 0x%08x.", rv);
        }
        // The device authentication ends the caller's session whatever came of it.
        SessionManager *sessions = managerInstance != nullptr ? managerInstance->sessionManager : nullptr;
        // This also runs after ERR_BAD_PARAM, when the device was not asked. The shared pointer
        // held above keeps the session object alive through the removal.
        if (sessions != nullptr) sessions->removeSession(session.get());
        reply->set_ret(rv);
        return grpc::Status::OK;
    });
}

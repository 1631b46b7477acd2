// Account management of the management service. Passwords arrive wrapped under
// the caller's session key; they are unwrapped while the session's key is held
// and wiped when the call ends. Names are bounded before they are used or
// logged; which names a new account may take is the account code's rule.
#include <string>
#include <vector>

#include "KeyManager/DeviceHandles.h"
#include "Logger/Logger.h"
#include "RoleManager/AccountFile.h"
#include "RoleManager/Accounts.h"
#include "manager/ModuleState.h"
#include "server/CryptoServiceSupport.h"
#include "server/ManagerServiceImpl.h"
#include "server/SessionCheck.h"
#include "util/WipeGuard.h"

namespace {

using crypto_service::SessionKeyUse;

// A wrapped password: the longest password the account rules accept, padded,
// with room to spare. Anything longer is refused before it is decrypted.
constexpr size_t MAX_WRAPPED_PASSWORD = 1024;

// The session check for a management call; session receives the caller's.
ResultCode checkCaller(uint32_t sid, const std::string &token, RoleRule rule,
                       std::shared_ptr<Session> *session) {
    return validateSession(sid, token, STATE_SELF_TEST, rule, session);
}

// Any name an account file could hold is looked up; a longer one is refused
// and not logged.
ResultCode checkName(const std::string &name) {
    if (name.size() <= ACCOUNT_FILE_MAX_SIZE) return 0;
    QLOG(PIN, "Invalid user name, %zu bytes.", name.size());
    return ERR_BAD_PARAM;
}

// A call that did not pass the session check: no account record is touched or logged.
template <class Reply>
grpc::Status refused(Reply *reply, ResultCode rv) {
    reply->set_ret(rv);
    return grpc::Status::OK;
}

template <class Field>
ResultCode unwrapPassword(SessionKeyUse &keyUse, const Field &field, std::string *password) {
    std::vector<uint8_t> plain;
    WipeGuard wipePlain(plain);
    ResultCode rv = keyUse.unwrap(field, &plain, MAX_WRAPPED_PASSWORD);
    if (rv != 0) return rv;
    password->assign(plain.begin(), plain.end());
    return 0;
}

}  // namespace

grpc::Status ManagerServiceImpl::AddUser(grpc::ServerContext *, const AddUserReq *request,
                                         Ack *reply) {
    return guardedCall("AddUser", [&] {
        std::shared_ptr<Session> session;
        ResultCode rv =
            checkCaller(request->sid(), request->token(), RoleRule::ADMIN_ONLY, &session);
        if (rv != 0) return refused(reply, rv);
        rv = checkName(request->newusername());
        std::string password;
        WipeGuard wipePassword(password);
        if (rv == 0) {
            SessionKeyUse keyUse(session);
            rv = unwrapPassword(keyUse, request->blob(), &password);
        }
        if (rv == 0) rv = addUser(request->newusername(), password, true, deviceHandles.hApp.load());
        if (rv == 0) {
            QLOG(PIN, "add user success, new user name: %s.", request->newusername().c_str());
        } else {
            QLOG(PIN, "add user failed: 0x%08x.", rv);
        }
        reply->set_ret(rv);
        return grpc::Status::OK;
    });
}

grpc::Status ManagerServiceImpl::DeleteUser(grpc::ServerContext *, const DeleteUserReq *request,
                                            Ack *reply) {
    return guardedCall("DeleteUser", [&] {
        ResultCode rv =
            checkCaller(request->sid(), request->token(), RoleRule::ADMIN_ONLY, nullptr);
        if (rv != 0) return refused(reply, rv);
        rv = checkName(request->username());
        const bool validName = rv == 0;
        if (rv == 0) rv = deleteUser(request->username(), deviceHandles.hApp.load());
        if (rv == 0) {
            QLOG(PIN, "delete user success, user name: %s.", request->username().c_str());
        } else {
            // A name that failed its check is not written to the trail.
            QLOG(PIN, "delete user failed: 0x%08x, user name: %s.", rv,
                 validName ? request->username().c_str() : "(invalid)");
        }
        reply->set_ret(rv);
        return grpc::Status::OK;
    });
}

grpc::Status ManagerServiceImpl::UnlockUser(grpc::ServerContext *, const UnlockUserReq *request,
                                            Ack *reply) {
    return guardedCall("UnlockUser", [&] {
        std::shared_ptr<Session> session;
        ResultCode rv =
            checkCaller(request->sid(), request->token(), RoleRule::ADMIN_ONLY, &session);
        if (rv != 0) return refused(reply, rv);
        rv = checkName(request->username());
        std::string password;
        WipeGuard wipePassword(password);
        if (rv == 0) {
            SessionKeyUse keyUse(session);
            rv = unwrapPassword(keyUse, request->blob(), &password);
        }
        if (rv == 0) rv = unlockUser(request->username(), password, deviceHandles.hApp.load());
        if (rv == 0) {
            QLOG(PIN, "unlock user success.");
        } else {
            QLOG(PIN, "unlock user failed(0x%08x)", rv);
        }
        reply->set_ret(rv);
        return grpc::Status::OK;
    });
}

grpc::Status ManagerServiceImpl::ChangePassword(grpc::ServerContext *,
                                                const ChangePasswordReq *request,
                                                PinReply *reply) {
    return guardedCall("ChangePassword", [&] {
        std::shared_ptr<Session> session;
        ResultCode rv =
            checkCaller(request->sid(), request->token(), RoleRule::ANY_LOGGED_IN, &session);
        if (rv != 0) return refused(reply, rv);
        rv = checkName(request->username());
        std::string oldPassword;
        std::string newPassword;
        WipeGuard wipeOld(oldPassword);
        WipeGuard wipeNew(newPassword);
        if (rv == 0) {
            SessionKeyUse keyUse(session);
            rv = unwrapPassword(keyUse, request->oldpasswd(), &oldPassword);
            if (rv == 0) rv = unwrapPassword(keyUse, request->newpasswd(), &newPassword);
        }
        uint32_t tries = 0;
        if (rv == 0) {
            rv = changePassword(request->username(), oldPassword, newPassword, &tries,
                                deviceHandles.hApp.load());
        }
        if (rv == 0) {
            QLOG(PIN, "change password success.");
        } else {
            QLOG(PIN, "change password failed: 0x%08x.", rv);
        }
        reply->set_ret(rv);
        reply->set_retrycount(tries);
        return grpc::Status::OK;
    });
}

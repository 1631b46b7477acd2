#include <mutex>
#include <string>

#include "KeyManager/DeviceHandles.h"
#include "Logger/Logger.h"
#include "Payload/ByteArray.h"
#include "RoleManager/AccountFile.h"
#include "RoleManager/Accounts.h"
#include "RoleManager/AdminStatus.h"
#include "RoleManager/UserInfo.h"
#include "Session/SessionCrypto.h"
#include "Session/SessionManager.h"
#include "manager/Manager.h"
#include "manager/ModuleState.h"
#include "server/LoginVerification.h"
#include "server/ManagerServiceImpl.h"
#include "server/SessionCheck.h"
#include "util/WipeGuard.h"

namespace {

int readAccountPassword(const std::string &name, std::string *password) {
    return getUserPassword(name, *password, deviceHandles.hApp.load()) >= 0 ? 0 : -1;
}

// A try spent on a wrong password: the account's in a provisioned module,
// the initialisation password's in a blank one.
void countFailedTry(int state, const std::string &userName, uint32_t &retries) {
    if (retries == 0) return;
    --retries;
    if (state > STATE_UNINITIALIZED) {
        // One the key cannot record still counts (see decreaseRetryCount).
        decreaseRetryCount(userName, deviceHandles.hApp.load());
        return;
    }
    Manager *manager = managerInstance;
    if (manager == nullptr) return;
    std::lock_guard<std::mutex> lock(manager->mutex);
    if (manager->initPasswordRetries > 0) --manager->initPasswordRetries;
}

// True (with the reply filled) when userName has tries the key still cannot record.
bool refuseUnrecordedTries(const std::string &userName, LoginReply *reply) {
    const HAPPLICATION application = deviceHandles.hApp.load();
    const ResultCode rv = recordUnrecordedTries(userName, application);
    if (rv == 0) return false;
    uint32_t retries = 0;
    getUserRetryCount(userName, retries, application);
    QLOG(AUTH, "Login of %s refused: its failed tries could not be recorded (0x%08x).",
         userName.c_str(), rv);
    reply->set_ret(ERR_WRITE_ACCOUNTS);
    reply->set_retrycount(retries);
    return true;
}

void copyCipherBlob(const ECCCIPHERBLOB &blob, EccCipherBlob *out) {
    payload::writeByteArray(blob.XCoordinate, sizeof(blob.XCoordinate),
                            out->mutable_xcoordinate());
    payload::writeByteArray(blob.YCoordinate, sizeof(blob.YCoordinate),
                            out->mutable_ycoordinate());
    payload::writeByteArray(blob.HASH, sizeof(blob.HASH), out->mutable_hash());
    const uint32_t length =
        blob.CipherLen <= SESSION_KEY_CIPHER_ROOM ? blob.CipherLen : SESSION_KEY_CIPHER_ROOM;
    out->set_cipherlen(length);
    payload::writeByteArray(blob.Cipher, length, out->mutable_cipher());
}

}  // namespace

ManagerServiceImpl::ManagerServiceImpl() { setAccountPasswordReader(&readAccountPassword); }

grpc::Status ManagerServiceImpl::Login(grpc::ServerContext *, const LoginReq *request,
                                       LoginReply *reply) {
    return guardedCall("Login", [&] {
        Manager *manager = managerInstance;
        const int state = manager == nullptr ? STATE_FAULT : Manager::getState();
        SessionManager *sessions = manager == nullptr ? nullptr : manager->sessionManager;
        if (state == STATE_FAULT || sessions == nullptr) {
            reply->set_ret(ERR_NOT_READY);
            return grpc::Status::OK;
        }
        std::shared_ptr<Session> session = sessions->getSession(request->sid());
        if (session == nullptr) {
            reply->set_ret(ERR_SESSION_NOT_FOUND);
            return grpc::Status::OK;
        }
        // The name is looked up and logged: one longer than any account file
        // could hold is refused (empty stands for the administrator).
        const std::string &userName = request->username();
        if (userName.size() > ACCOUNT_FILE_MAX_SIZE) {
            QLOG(AUTH, "Login refused: the user name is not a valid account name.");
            reply->set_ret(ERR_BAD_PARAM);
            return grpc::Status::OK;
        }
        // Two logins on one session run one after the other, so the session
        // ends with one token, one role and one session key.
        std::lock_guard<std::mutex> loginLock(session->keyUseMutex);
        std::string currentToken;
        session->credentials(&currentToken, nullptr);
        if (!currentToken.empty()) {
            reply->set_ret(ERR_WRONG_ROLE);
            return grpc::Status::OK;
        }

        // A password is only checked once every try spent on it is recorded:
        // a try the key refused before counts in memory until then, and the
        // account's logins wait for it.
        if (state > STATE_UNINITIALIZED && refuseUnrecordedTries(userName, reply)) {
            return grpc::Status::OK;
        }

        uint32_t retries = 0;
        SessionKeyBlob blob{};
        WipeGuard wipeBlob(blob.bytes);
        ResultCode rv = verifyLoginToken(*session, state, request->nosesskey(), userName,
                                         request->keylen(), request->tokenba().data(),
                                         static_cast<size_t>(request->tokenba().size()), retries,
                                         blob.blob());
        if (rv != 0) {
            if (rv == ERR_AUTH_FAILED) countFailedTry(state, userName, retries);
            QLOG(PIN, "login fail: 0x%08x, retry num:%d", rv, static_cast<int>(retries));
            reply->set_ret(rv);
            reply->set_retrycount(retries);
            return grpc::Status::OK;
        }

        const uint32_t role = userName == Manager::getAdminName() ? ROLE_ADMIN : ROLE_USER;
        {
            // The role first: a token without its role would pass no check.
            std::lock_guard<std::mutex> fields(session->fieldMutex);
            session->role = role;
        }
        std::string token = session->generateToken();
        if (!request->nosesskey()) copyCipherBlob(*blob.blob(), reply->mutable_cipherdata());
        if (state > STATE_UNINITIALIZED && retries < ACCOUNT_MAX_TRIES) {
            resetRetryCount(userName, deviceHandles.hApp.load());
        }
        setCurrentUserName(userName);
        QLOG(PIN, "login success, role type: %d.", static_cast<int>(role));
        reply->set_ret(0);
        reply->set_token(token);
        reply->set_retrycount(retries);
        return grpc::Status::OK;
    });
}

/*
 * Decides whether a login may proceed and, when asked, gives the session a fresh key. The steps
 * run from cheapest refusal to costliest: the remaining tries, decryption of the token, its salt,
 * its time, and last the key export. Each step returns on failure, so the session's key is touched
 * only after the token has passed both checks. The salt compared is the one held in the session,
 * which ties a token to the session it was made for.
 */
#include "server/LoginVerification.h"

#include <memory>
#include <vector>

#include "KeyManager/DeviceHandles.h"
#include "KeyManager/KeyPrimitives.h"
#include "Logger/Logger.h"
#include "Payload/LoginCrypto.h"
#include "RoleManager/AccountFile.h"
#include "RoleManager/Accounts.h"
#include "RoleManager/ApplicationLoginScope.h"
#include "RoleManager/UserInfo.h"
#include "Session/SessionCrypto.h"
#include "manager/Manager.h"
#include "manager/ModuleState.h"
#include "util/WipeGuard.h"

namespace {

ResultCode checkToken(const Session &session, const std::vector<uint8_t> &token) {
    // The salt and the time are read at fixed places below, so a short token is turned away before
    // either read.
    if (token.size() < payload::LOGIN_TOKEN_LENGTH) {
        QLOG(AUTH, "The length of the decrypted login token is too short.");
        return ERR_AUTH_FAILED;
    }
    if (!payload::tokenSaltMatches(token, session.salt)) {
        QLOG(PIN, "The challenge random number is not the expected result.");
        return ERR_AUTH_FAILED;
    }
    QLOG(AUTH, "Verify challenge random number success.");
    // The time field follows the salt directly, so the salt's length is its offset.
    const auto timeStart = token.begin() + payload::SESSION_SALT_LENGTH;
    const std::vector<uint8_t> time(timeStart, timeStart + payload::TOKEN_TIME_LENGTH);
    // The salt has proved the password: a token outside its time window is
    // the session's or the clock's fault, answered as such and not counted
    // as a wrong guess. A wrong password never gets here, so a stale token
    // tells a guesser no more than a fresh one would.
    ResultCode rv = session.verifyTimeVaryingParameter(time);
    if (rv != 0) {
        QLOG(AUTH, "Unreliable time-varying parameters: 0x%08x.", rv);
        return ERR_TIME_PARAM;
    }
    return 0;
}

}  // namespace

ResultCode verifyLoginToken(Session &session, int state, bool noSessKey,
                            const std::string &userName, uint32_t keyLength,
                            const uint32_t *tokenElements, size_t tokenCount, uint32_t &retries,
                            ECCCIPHERBLOB *cipher) {
    if (state > STATE_UNINITIALIZED) {
        const HAPPLICATION application = deviceHandles.hApp.load();
        ResultCode rv = getUserRetryCount(userName, retries, application);
        if (rv != 0) {
            QLOG(AUTH, "verify User exist failed: 0x%08x.", rv);
            return rv;
        }
        // The administrator's lock ends by itself; a user's waits for the administrator.
        if (retries == 0 && isAdminAccount(userName) &&
            liftAdminLockIfOver(application) == RESULT_OK) {
            // retries still holds the 0 read before the lock was lifted; without a second read the
            // test below would refuse the login all the same.
            rv = getUserRetryCount(userName, retries, application);
            if (rv != 0) return rv;
        }
    } else {
        // A negative count becomes 0. Cast directly, -1 would turn into 4294967295 and pass the
        // zero test below.
        const int left = Manager::getInitPasswordRetries();
        retries = left > 0 ? static_cast<uint32_t>(left) : 0;
    }
    if (retries == 0) {
        QLOG(AUTH, "Attempt to authenticate locked user %s.", userName.c_str());
        return ERR_USER_LOCKED;
    }

    std::vector<uint8_t> token;
    // Set up before decryption, so the plain token is wiped on each return below, failures
    // included.
    WipeGuard wipeToken(token);
    ResultCode rv = decryptLoginCiphertext(tokenElements, tokenCount, token, userName);
    if (rv != 0) {
        QLOG(TEST, "decrypt login token failed: 0x%08x.", rv);
        return ERR_AUTH_FAILED;
    }
    rv = checkToken(session, token);
    if (rv != 0) return rv;
    // The password check alone was wanted: the session's key stays as it is and cipher is not
    // written.
    if (noSessKey) return 0;

    // The old key goes first, so a failure in the steps below does not leave it in use.
    session.replaceSessionKey(nullptr);
    // The deleter wipes the blob on each way out, including an early return.
    std::shared_ptr<ECCPUBLICKEYBLOB> peerKey(new ECCPUBLICKEYBLOB(), [](ECCPUBLICKEYBLOB *key) {
        secureWipe(key, sizeof(*key));
        delete key;
    });
    payload::tokenPublicKey(token, keyLength, peerKey.get());

    ApplicationLoginScope login;
    rv = ApplicationLoginScope::open(ROLE_USER, deviceHandles.hApp.load(),
                                     ApplicationLoginScope::OnEnd::LeaveOpen, login);
    if (rv != 0) return rv;

    HANDLE key = nullptr;
    uint32_t role = ROLE_NONE;
    session.credentials(nullptr, &role);
    rv = exportSessionKey(role, SGD_SM4_ECB, peerKey.get(), cipher, &key);
    if (rv != 0) {
        QLOG(CERT, "export session key failed: 0x%08x.", rv);
        return rv;
    }
    session.replaceSessionKey(key);
    QLOG(CERT, "export session key success.");
    return 0;
}

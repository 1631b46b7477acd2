/*
 * Wraps and unwraps payloads under a session's key, decrypts login fields under a key derived from
 * an account name and password, and checks the time in a login token. Session payloads use a key
 * handle supplied by the caller, while a login field gets an SM4 key set on the device just for
 * its decryption. The primitives return allocated buffers, which are copied to the caller's vector
 * and then wiped and freed. Stored passwords arrive through a replaceable function pointer.
 */
#include "Session/SessionCrypto.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>

#include "KeyManager/DeviceHandles.h"
#include "KeyManager/KeyPrimitives.h"
#include "KeyManager/KeyPrimitivesSupport.h"
#include "Logger/Logger.h"
#include "Payload/LoginCrypto.h"
#include "Payload/PayloadLimits.h"
#include "Payload/SkfCipher.h"
#include "manager/Manager.h"
#include "util/WipeGuard.h"

namespace {

// The reader used until one is installed: it fails for each name, so decryption goes on with an
// empty password.
int noAccountPassword(const std::string &, std::string *) { return -1; }

std::atomic<AccountPasswordReader> accountPasswordReader{&noAccountPassword};

// Frees a buffer allocated by the key primitives, wiping it first.
struct PrimitiveOutput {
    BYTE *data = nullptr;
    ULONG length = 0;
    ~PrimitiveOutput() {
        if (data != nullptr) {
            secureWipe(data, length);
            free(data);
        }
    }
};

BLOCKCIPHERPARAM wrapParam() {
    // Value-initialised, so that the fields not set here are zero rather than leftovers from the
    // stack.
    BLOCKCIPHERPARAM param{};
    param.PaddingType = 1;
    return param;
}


// The SM4-CBC key of a login ciphertext on the daemon's key.
ResultCode setLoginKey(const std::string &key, HANDLE *handle) {
    BYTE keyBytes[payload::SM4_BLOCK] = {};
    WipeGuard wipeKey(keyBytes);
    // Reads sizeof keyBytes characters without checking, so key must be at least that long; any
    // further characters are ignored.
    std::copy(key.begin(), key.begin() + static_cast<long>(sizeof keyBytes), keyBytes);
    return SKF_SetSymmKey(deviceHandles.hDev.load(), keyBytes, SGD_SM4_CBC, handle);
}

}  // namespace

void setAccountPasswordReader(AccountPasswordReader reader) {
    accountPasswordReader = reader != nullptr ? reader : &noAccountPassword;
}

ResultCode decryptWithSessionKey(HANDLE sessionKey, const std::vector<uint8_t> &wrapped,
                                 std::vector<uint8_t> &out) {
    if (wrapped.size() > payload::MAX_BYTE_ARRAY_LENGTH) return ERR_BAD_PARAM;
    PrimitiveOutput plain;
    ResultCode rv = sm4Decrypt(sessionKey, wrapParam(), &plain.data, &plain.length, wrapped.data(),
                               static_cast<ULONG>(wrapped.size()), SINGLE, 0);
    if (rv != 0) return rv;
    out.assign(plain.data, plain.data + plain.length);
    return 0;
}

ResultCode encryptWithSessionKey(HANDLE sessionKey, const uint8_t *data, int length,
                                 std::vector<uint8_t> &out) {
    // Null data is accepted only with length 0, which lets an empty payload through to the cipher.
    if (length < 0 || static_cast<size_t>(length) > payload::MAX_BYTE_ARRAY_LENGTH ||
        (data == nullptr && length != 0)) {
        return ERR_BAD_PARAM;
    }
    PrimitiveOutput cipher;
    ResultCode rv = sm4Encrypt(sessionKey, wrapParam(), data, static_cast<ULONG>(length),
                               &cipher.data, &cipher.length, SINGLE, 0);
    if (rv != 0) return rv;
    out.assign(cipher.data, cipher.data + cipher.length);
    return 0;
}

ResultCode decryptLoginCiphertext(const uint32_t *elements, size_t count, std::vector<uint8_t> &out,
                                  const std::string &userName) {
    std::vector<uint8_t> cipher;
    if (payload::bytesFromElements(elements, count, &cipher) != 0) return ERR_BAD_PARAM;
    // The state is read once and picks the password source: the initial password before
    // initialisation, whatever the name, and the account's stored one afterwards.
    const int state = Manager::getState();
    const std::string name = userName.empty() ? Manager::getAdminName() : userName;
    std::string password;
    std::string key;
    std::string iv;
    WipeGuard passwordGuard(password);
    WipeGuard keyGuard(key);
    WipeGuard ivGuard(iv);
    if (state == STATE_UNINITIALIZED) {
        password = Manager::getInitPassword();
    } else if (accountPasswordReader.load()(name, &password) != 0) {
        secureWipe(password);  // go on with an empty password
    }
    if (!payload::deriveKeyIv(name, password, &key, &iv)) {
        throw LoginKeyError("name and password too short to form a key");
    }
    // The key's SM4 primitive does the decryption, with its own records.
    payload::SkfKey loginKey;
    ResultCode rv = setLoginKey(key, loginKey.out());
    if (rv != 0) {
        QLOG(INIT, "set symm key failed: 0x%08x.", rv);
        return rv;
    }
    // The IV is derived from the password: the block is zeroed when released.
    keyprimitives::Zeroed<BLOCKCIPHERPARAM> param;
    // iv.size() gives both the number of bytes copied and IVLen, so it must not exceed the IV
    // array.
    std::copy(iv.begin(), iv.end(), param->IV);
    param->IVLen = static_cast<ULONG>(iv.size());
    param->PaddingType = 1;
    PrimitiveOutput plain;
    rv = sm4Decrypt(loginKey.get(), *param, &plain.data, &plain.length, cipher.data(),
                    static_cast<ULONG>(cipher.size()), SINGLE, 0);
    if (rv != 0) {
        QLOG(TEST, "sm4Decrypt failed, rv=0x%08x.", rv);
        return rv;
    }
    // The old contents are wiped first, because assign may move to a larger buffer and free the
    // old one as it is. This happens only after a successful decryption.
    secureWipe(out);
    out.assign(plain.data, plain.data + plain.length);
    return 0;
}

uint32_t Session::verifyTimeVaryingParameter(const std::vector<uint8_t> &time) const {
    const int64_t wallNow = std::chrono::duration_cast<std::chrono::seconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count();
    // Two clocks are passed in different units: wall time in seconds, and the nanoseconds since
    // the session was last active. The second comes from the steady clock, so setting the system
    // time does not shift it.
    const payload::TokenTimeResult result = payload::checkTokenTime(
        time.data(), time.size(), wallNow, steadyNowNs() - lastActiveTime.load());
    if (result.code != 0) {
        QLOG(AUTH,
             "The time-varying parameter exceeds the acceptable range, steadyTimeDiff = %lld, "
             "eraTimeDiff = %lld.",
             static_cast<long long>(result.steadyDiff), static_cast<long long>(result.eraDiff));
        return ERR_TIME_PARAM;
    }
    QLOG(AUTH, "verify time-varying parameter success.");
    return 0;
}

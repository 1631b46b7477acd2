/*
 * Takes a role's PIN to the key, either as given or after checking a salted digest of it. In the
 * hashed form the stored PIN is read from its archive, digested with the salt on the device and
 * compared with the caller's digest; on a match the stored PIN itself is presented. Both forms end
 * in presentPin, so a success is always the key's own verdict. Local copies of the PIN are wiped
 * by guards when their function returns.
 */
#include "RoleManager/PinVerify.h"

#include <openssl/crypto.h>

#include <cstdlib>
#include <cstring>

#include "KeyManager/DeviceHandles.h"
#include "KeyManager/KeyPrimitives.h"
#include "Logger/Logger.h"
#include "RoleManager/PinArchive.h"
#include "RoleManager/Role.h"
#include "util/WipeGuard.h"

namespace {

// The key takes the PIN as zero-terminated text: a zero byte inside would
// cut it, so such a PIN is refused rather than presented shortened.
ResultCode presentPin(ROLETYPE role, const std::vector<uint8_t> &pin, HAPPLICATION application,
                      ULONG *remainingTries) {
    if (std::memchr(pin.data(), 0, pin.size()) != nullptr) {
        QLOG(PIN, "Failure to verify PIN code.");
        return SAR_INVALIDPARAMERR;
    }
    std::vector<char> text(pin.begin(), pin.end());
    text.push_back('\0');
    WipeGuard wipeText([&text] { secureWipe(text.data(), text.size()); });
    ULONG rv = SKF_VerifyPIN(application, role, reinterpret_cast<LPSTR>(text.data()), remainingTries);
    if (rv != SAR_OK) QLOG(PIN, "Failure to verify PIN code.");
    return rv;
}

}  // namespace

ResultCode calculateSM3Digest(const std::vector<uint8_t> &salt, const std::vector<uint8_t> &pin,
                              std::vector<uint8_t> &digest) {
    if (deviceHandles.hDev.load() == nullptr) {
        QLOG(PIN, "No %s available.", "device");
        return ERR_NO_DEVICE;
    }
    // The order is fixed, salt first: a 16-byte salt and a 6-byte PIN give 22 bytes, hashed in a
    // single call.
    std::vector<uint8_t> input(salt);
    input.insert(input.end(), pin.begin(), pin.end());
    WipeGuard wipeInput(input);
    BYTE *out = nullptr;
    ULONG outLength = 0;
    ResultCode rv = sm3Digest(input.data(), static_cast<ULONG>(input.size()), &out, &outLength,
                              SINGLE, 1, SGD_SM3, nullptr, nullptr, 0);
    if (rv != RESULT_OK) {
        QLOG(AUTH, "sm3Digest error, rv=0x%08x.", rv);
        std::free(out);
        return rv;
    }
    // The result must be copied out before its buffer is wiped and freed.
    digest.assign(out, out + outLength);
    secureWipe(out, outLength);
    std::free(out);
    return RESULT_OK;
}

ResultCode verifyPIN(ROLETYPE role, const std::vector<uint8_t> &pin, HAPPLICATION application,
                     bool hashed, const std::vector<uint8_t> &salt, ULONG *remainingTries) {
    if (application == nullptr) {
        QLOG(PIN, "No %s available.", "application");
        return ERR_NO_APPLICATION;
    }
    if (!hashed) return presentPin(role, pin, application, remainingTries);

    // Without a salt the digest would depend on the PIN alone and be the same at every login.
    if (salt.empty()) {
        QLOG(PIN, "Invalid salt value.");
        return SAR_FAIL;
    }
    std::vector<uint8_t> stored;
    WipeGuard wipeStored(stored);
    ResultCode rv = getPinCode(role, stored, application);
    if (rv != RESULT_OK) {
        QLOG(PIN, "Cannot get the PIN of the %s role.", getRoleName(role));
        return rv;
    }
    std::vector<uint8_t> digest;
    WipeGuard wipeDigest(digest);
    rv = calculateSM3Digest(salt, stored, digest);
    if (rv != RESULT_OK) {
        QLOG(PIN, "calculateSM3Digest failed, rv=0x%08x.", rv);
        return rv;
    }
    // The lengths are compared first because CRYPTO_memcmp reads pin.size() bytes from both sides;
    // its running time does not show where they differ. A mismatch returns before the key is
    // asked, so remainingTries is not written.
    if (digest.size() != pin.size() || CRYPTO_memcmp(digest.data(), pin.data(), pin.size()) != 0) {
        QLOG(PIN, "The original PIN entered is invalid.");
        return SAR_FAIL;
    }
    return presentPin(role, stored, application, remainingTries);
}

/*
 * Drives one USB key through a login session and uses it to wrap payloads. Opening builds a chain
 * of handles (device, application, container) and sets state 1; importing a session key adds a
 * fourth handle and sets state 2. Payload encryption and decryption work on that fourth handle, so
 * an import has to come first. Closing walks the chain backwards and returns to state 0.
 */
#include "USBKey.h"

#include <algorithm>
#include <cstring>
#include <iostream>

#include "ClientKeyConstants.h"
#include "PrintError.h"
#include "SkfText.h"
#include "util/WipeGuard.h"

namespace ClientCommand {

namespace {

// Zeroing first gives the IV and length fields defined values, which ECB does not use. Encryption
// and decryption share these settings because the padding added by one is removed by the other.
BLOCKCIPHERPARAM paddedParameters() {
    BLOCKCIPHERPARAM parameters;
    std::memset(&parameters, 0, sizeof parameters);
    parameters.PaddingType = 1;
    return parameters;
}

}  // namespace

USBKey::~USBKey() {
    close();
    forgetCredentials();
}

// With the device name empty, checkValidity refuses the object even if a handle were still set.
void USBKey::forgetCredentials() {
    secureWipe(pin);
    deviceName.clear();
}

ULONG USBKey::open(const std::string &device, const std::string &userPin) {
    deviceName = device;
    pin = userPin;
    // Prints before closing, so the cause appears ahead of any release errors, and returns the
    // original code rather than the result of close().
    auto fail = [this](const char *message, ULONG code) {
        printErrorCode(message, code);
        close();
        forgetCredentials();
        return code;
    };

    ULONG rv = SKF_ConnectDev(skfText(deviceName), &hDev);
    if (rv != SAR_OK) return fail("Failed to connect USB Key device", rv);
    rv = SKF_OpenApplication(hDev, skfText(kClientApplication), &hApp);
    if (rv != SAR_OK) return fail("Failed to open USB Key application", rv);
    // Receives the retry count from the PIN check; it is not passed on to the caller.
    ULONG tries = 0;
    rv = SKF_VerifyPIN(hApp, USER_TYPE, skfText(pin), &tries);
    if (rv != SAR_OK) return fail("Failed to verify USB Key pin", rv);

    BYTE flag[kClientFlagFileSize] = {0};
    ULONG flagLength = sizeof flag;
    rv = SKF_ReadFile(hApp, skfText(kClientFlagFile), 0, kClientFlagContentLength, flag,
                      &flagLength);
    if (rv != SAR_OK) return fail("Initialization marker file not found", rv);
    // The length is compared first, so a short read cannot pass on the zero bytes already in the
    // buffer.
    if (flagLength != kClientFlagContentLength ||
        std::memcmp(flag, kClientFlagContent, kClientFlagContentLength) != 0) {
        std::cout << "Failed to check USB Key flag file content" << std::endl;
        return SAR_FAIL;
    }

    rv = SKF_OpenContainer(hApp, skfText(kClientContainer), &hContainer);
    if (rv != SAR_OK) return fail("Failed to open container", rv);
    // Set only once all three handles are open and the marker has matched.
    state = 1;
    return SAR_OK;
}

// Releases children before parents: session key, container, application, device. Null handles are
// skipped, so it also works on a half-open object and can be called twice; with nothing open it
// returns SAR_OK. A failed release is printed, and the remaining ones still run.
ULONG USBKey::close() {
    ULONG rv = SAR_OK;
    if (hSessionKey != nullptr) {
        rv = SKF_CloseHandle(hSessionKey);
        if (rv != SAR_OK) printErrorCode("Failed to close session key handle", rv);
        hSessionKey = nullptr;
    }
    if (hContainer != nullptr) {
        rv = SKF_CloseContainer(hContainer);
        if (rv != SAR_OK) printErrorCode("Failed to close usb key container", rv);
        hContainer = nullptr;
    }
    if (hApp != nullptr) {
        // Needs the application handle, so the login is ended before that handle is closed.
        rv = SKF_ClearSecureState(hApp);
        if (rv != SAR_OK) printErrorCode("Failed to clear secure state", rv);
        rv = SKF_CloseApplication(hApp);
        if (rv != SAR_OK) printErrorCode("Failed to close usb key application", rv);
        hApp = nullptr;
    }
    if (hDev != nullptr) {
        rv = SKF_DisConnectDev(hDev);
        if (rv != SAR_OK) printErrorCode("Failed to close usb key device", rv);
        hDev = nullptr;
    }
    state = 0;
    return rv;
}

// State 1 needs the three base handles and both credentials; state 2 needs the session key as
// well.
bool USBKey::checkValidity() const {
    if (state != 1 && state != 2) return false;
    if (state == 2 && hSessionKey == nullptr) {
        std::cout << "session handle empty" << std::endl;
        return false;
    }
    if (deviceName.empty() || pin.empty()) {
        std::cout << "device or pin empty" << std::endl;
        return false;
    }
    if (hDev == nullptr || hApp == nullptr || hContainer == nullptr) {
        std::cout << "dev handle or app handle or container handle empty" << std::endl;
        return false;
    }
    return true;
}

ULONG USBKey::exportEncryptPublicKey(ECCPUBLICKEYBLOB *blob) {
    if (blob == nullptr || !checkValidity()) {
        std::cout << "Failed to check validity" << std::endl;
        // Becomes 0xFFFFFFFF, which is outside the library's own result codes.
        return static_cast<ULONG>(-1);
    }
    ULONG length = sizeof *blob;
    // FALSE selects the encryption key; TRUE would select the signing key.
    ULONG rv = SKF_ExportPublicKey(hContainer, FALSE, reinterpret_cast<BYTE *>(blob), &length);
    if (rv != SAR_OK) printErrorCode("Failed to export public key", rv);
    return rv;
}

ULONG USBKey::importSessionKey(const ECCCIPHERBLOB *cipher) {
    if (cipher == nullptr || !checkValidity()) {
        std::cout << "Failed to check validity" << std::endl;
        return static_cast<ULONG>(-1);
    }
    // Bounds the length before it is used to tell the library how many bytes to read from the
    // blob.
    if (cipher->CipherLen > kMaxSessionKeyCipher) {
        printErrorCode("Failed to import session key", SAR_INDATALENERR);
        return SAR_INDATALENERR;
    }
    if (hSessionKey != nullptr) {
        // A second login replaces the key; the old handle must not leak.
        SKF_CloseHandle(hSessionKey);
        hSessionKey = nullptr;
    }
    // The 164 bytes are the fixed part: two 64-byte coordinates, a 32-byte hash and a 4-byte
    // length. A 16-byte wrapped key therefore passes 180.
    ULONG rv = SKF_ImportSessionKey(hContainer, SGD_SM4_ECB,
                                    reinterpret_cast<BYTE *>(const_cast<ECCCIPHERBLOB *>(cipher)),
                                    cipher->CipherLen + 164, &hSessionKey);
    if (rv != SAR_OK) {
        printErrorCode("Failed to import session key", rv);
        if (hSessionKey != nullptr) SKF_CloseHandle(hSessionKey);
        hSessionKey = nullptr;
        return rv;
    }
    state = 2;
    return rv;
}

int USBKey::sessionKeyEncrypt(const std::vector<uint32_t> &in, std::vector<uint32_t> &out) {
    if (in.size() > kMaxWrappedPayload) {
        std::cout << "Bad data length" << std::endl;
        return -1;
    }
    ULONG rv = SKF_EncryptInit(hSessionKey, paddedParameters());
    if (rv != SAR_OK) {
        printErrorCode("Failed to init sm4 encrypt", rv);
        return -1;
    }
    // Never an empty buffer: a key library may refuse a null pointer even with
    // a length of 0, and an empty payload is a valid one (a padding block).
    std::vector<uint8_t> plain(std::max<std::size_t>(in.size(), 1));
    WipeGuard plainGuard(plain);
    // Only the low byte of each element is kept, so 0x141 is encrypted as 0x41.
    for (std::size_t i = 0; i < in.size(); ++i) plain[i] = static_cast<uint8_t>(in[i] & 0xFF);
    // Padding adds 1 to 16 bytes: 5 bytes become 16, 16 become 32 and none become 16, so 16 spare
    // bytes are enough.
    std::vector<uint8_t> cipher(in.size() + 16);
    ULONG cipherLength = static_cast<ULONG>(cipher.size());
    rv = SKF_Encrypt(hSessionKey, plain.data(), static_cast<ULONG>(in.size()), cipher.data(),
                     &cipherLength);
    // The returned length is checked against the buffer because it sets the end of the copy below.
    if (rv != SAR_OK || cipherLength > cipher.size()) {
        printErrorCode("Failed to do sm4 encrypt", rv != SAR_OK ? rv : SAR_BUFFER_TOO_SMALL);
        return -1;
    }
    out.assign(cipher.begin(), cipher.begin() + cipherLength);
    return 0;
}

int USBKey::sessionKeyDecrypt(const std::vector<uint32_t> &in, std::vector<uint32_t> &out) {
    if (in.size() > kMaxWrappedPayload) {
        std::cout << "Bad data length" << std::endl;
        return -1;
    }
    ULONG rv = SKF_DecryptInit(hSessionKey, paddedParameters());
    if (rv != SAR_OK) {
        printBracketCode("Failed to init sm4 decrypt", rv);
        return -1;
    }
    std::vector<uint8_t> cipher(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) cipher[i] = static_cast<uint8_t>(in[i] & 0xFF);
    // Unpadding cannot lengthen the data and the input is already limited to this size, so the
    // result fits.
    std::vector<uint8_t> plain(kMaxWrappedPayload);
    WipeGuard plainGuard(plain);
    ULONG plainLength = static_cast<ULONG>(plain.size());
    rv = SKF_Decrypt(hSessionKey, cipher.data(), static_cast<ULONG>(cipher.size()), plain.data(),
                     &plainLength);
    if (rv != SAR_OK || plainLength > plain.size()) {
        printBracketCode("Failed to do sm4 decrypt", rv != SAR_OK ? rv : SAR_BUFFER_TOO_SMALL);
        return -1;
    }
    // Replaces the old contents with one byte per element; on the failure paths above, the
    // caller's vector is left as it was.
    out.assign(plain.begin(), plain.begin() + plainLength);
    return 0;
}

}  // namespace ClientCommand

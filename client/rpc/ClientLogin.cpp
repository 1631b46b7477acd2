// Logging in and provisioning: the two calls whose secrets travel as
// LoginCipher, encrypted on the client key under a key derived from the key's
// serial number and a password.
#include <chrono>
#include <cstddef>
#include <cstring>
#include <iostream>

#include "CallResult.h"
#include "Client.h"
#include "ClientKeyConstants.h"
#include "Payload/ByteArray.h"
#include "Payload/LoginCrypto.h"
#include "Payload/PayloadLimits.h"
#include "Payload/SkfCipher.h"
#include "PrintError.h"
#include "util/WipeGuard.h"

namespace ClientCommand {

namespace {

// A login token is the text of a UUID; anything far longer is not one.
constexpr size_t kMaxLoginTokenLength = 128;
// Bytes per coordinate in an ECCCIPHERBLOB, and the least number of elements the daemon's message
// must hold for each.
constexpr size_t kCoordinateLength = 64;
constexpr size_t kHashLength = 32;

// The key and IV for a LoginCipher, wiped when the scope ends.
struct LoginKey {
    // The guards must stay declared after the strings: members are destroyed in reverse order, so
    // each guard wipes its string while that string still exists.
    std::string key;
    std::string iv;
    WipeGuard keyGuard{key};
    WipeGuard ivGuard{iv};
};

// Wall clock time cut to whole seconds, so 1700000000.9 gives 1700000000. The value goes into the
// login token and must mean the same outside this process, which a steady clock would not offer.
int64_t unixSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

// Returns -1 without a key device, otherwise the result of loginCipherEncrypt, where 0 means
// success. It prints its own line on an encryption error, and the callers add another that says
// what was being encrypted.
int Client::innerSM4Encrypt(const std::string &keyBytes, const std::string &iv,
                            const std::vector<uint8_t> &plain, std::vector<uint8_t> &out) {
    if (!key) return -1;
    const int rv = payload::loginCipherEncrypt(key->getDeviceHandle(), keyBytes, iv, plain.data(),
                                               plain.size(), &out);
    if (rv != 0)
        printErrorCode("SM4 encryption of the login secret failed", static_cast<uint32_t>(rv));
    return rv;
}

// The password is not put in the request: it helps to derive the key under which the login token
// is encrypted. Returns 0 only when the daemon has accepted the login and, unless noSessKey is
// set, the session key has been imported.
int Client::login(const std::string &password, bool noSessKey) {
    if (!key) {
        std::cout << "Failed to connect usb key device" << std::endl;
        return -1;
    }
    LoginKey derived;
    if (!payload::deriveKeyIv(key->getDeviceName(), password, &derived.key, &derived.iv)) {
        std::cout << "The password and the device name are too short to form a key" << std::endl;
        return -1;
    }

    ECCPUBLICKEYBLOB publicKey;
    std::memset(&publicKey, 0, sizeof publicKey);
    if (key->exportEncryptPublicKey(&publicKey) != SAR_OK) {
        std::cout << "Failed to generate encrypt key pair of client usb key" << std::endl;
        return -1;
    }
    // The salt is copied because buildLoginToken works on bytes. The copy and the finished token
    // both exist here in plain form, so each has a guard that also covers the early returns.
    std::vector<uint8_t> saltBytes(salt.begin(), salt.end());
    WipeGuard saltGuard(saltBytes);
    std::vector<uint8_t> loginToken = payload::buildLoginToken(saltBytes, unixSeconds(), publicKey);
    WipeGuard tokenGuard(loginToken);
    if (loginToken.empty()) {
        std::cout << "Failed to build the login token" << std::endl;
        return -1;
    }
    std::vector<uint8_t> cipher;
    int rv = innerSM4Encrypt(derived.key, derived.iv, loginToken, cipher);
    if (rv != 0) {
        printErrorCode("Failed to encrypt the login token", static_cast<uint32_t>(rv));
        return rv;
    }

    LoginReq request;
    request.set_username(key->getDeviceName());
    request.set_sid(sid);
    payload::writeByteArray(cipher, request.mutable_tokenba());
    // The length in bits, as the exported blob states it, not a byte count.
    request.set_keylen(publicKey.BitLen);
    request.set_nosesskey(noSessKey);
    LoginReply reply;
    grpc::ClientContext context;
    const grpc::Status status = managerStub->Login(&context, request, &reply);
    // When the call itself failed the reply holds no answer, so its fields are not read.
    if (!status.ok()) return checkCall(status, 0);
    // These branches only tell the user more. The return value comes from checkCall below,
    // whichever branch ran.
    if (reply.ret() == ERR_AUTH_FAILED) {
        std::cout << "密码错误，剩余密码尝试次数: " << reply.retrycount() << std::endl;
    } else if (reply.ret() == ERR_USER_LOCKED) {
        std::cout << "密码错误，用户已锁定" << std::endl;
    } else if (reply.ret() == ERR_TIME_PARAM) {
        std::cout << "The session waited too long for its login: close it and open a new one"
                  << std::endl;
    } else if (reply.ret() == ERR_SESSION_NOT_FOUND) {
        std::cout << "The session has ended (one that does not log in within 30 seconds of "
                     "opening ends): close it and open a new one"
                  << std::endl;
    }
    rv = checkCall(status, reply);
    if (rv != 0) return rv;

    // Lengths 1 to 128 pass, so the 36 characters of a UUID do, while 0 or 129 is refused. The
    // check comes before the member token is touched, so a refused answer leaves the earlier token
    // in place.
    if (reply.token().empty() || reply.token().size() > kMaxLoginTokenLength) {
        std::cout << "The daemon answered a login token of " << reply.token().size() << " bytes"
                  << std::endl;
        return -1;
    }
    // Wiped before the assignment, which by itself may leave old characters behind in memory.
    // Later calls such as init send the new value.
    secureWipe(token);
    token = reply.token();
    if (noSessKey) return 0;
    return importSessionKey(reply.cipherdata());
}

// Rebuilds a binary ECCCIPHERBLOB from a message whose repeated fields carry one byte per element,
// then hands it to the key device. The session key stays encrypted all through this function. Any
// SKF error is returned as -1.
int Client::importSessionKey(const EccCipherBlob &wrapped) {
    const uint32_t cipherLength = wrapped.cipherlen();
    // Every field must hold what the blob takes from it, and the cipher part
    // must fit the room the client key accepts.
    if (static_cast<size_t>(wrapped.xcoordinate_size()) < kCoordinateLength ||
        static_cast<size_t>(wrapped.ycoordinate_size()) < kCoordinateLength ||
        static_cast<size_t>(wrapped.hash_size()) < kHashLength ||
        cipherLength > kMaxSessionKeyCipher ||
        static_cast<size_t>(wrapped.cipher_size()) < cipherLength) {
        std::cout << "The daemon answered a malformed session key" << std::endl;
        std::cout << "Failed to import session key into client usb key" << std::endl;
        return -1;
    }
    // Room for the largest blob accepted, 164 + 256 = 420 bytes. Cipher is the variable tail of
    // the struct, so sizeof would not give the size needed. Bytes after a shorter cipher stay
    // zero.
    std::vector<uint8_t> image(kCipherBlobHeaderBytes + kMaxSessionKeyCipher, 0);
    WipeGuard imageGuard(image);
    // The header is two 64-byte coordinates, a 32-byte hash and a 4-byte length: 64 + 64 + 32 + 4
    // = 164. A different struct packing stops the build here.
    static_assert(offsetof(ECCCIPHERBLOB, Cipher) == kCipherBlobHeaderBytes,
                  "the blob image puts Cipher after its 164-byte header");
    // The size checks above set a minimum, so a field may be longer; elements past the 64th are
    // ignored.
    for (size_t i = 0; i < kCoordinateLength; ++i) {
        image[offsetof(ECCCIPHERBLOB, XCoordinate) + i] =
            static_cast<uint8_t>(wrapped.xcoordinate(static_cast<int>(i)));
        image[offsetof(ECCCIPHERBLOB, YCoordinate) + i] =
            static_cast<uint8_t>(wrapped.ycoordinate(static_cast<int>(i)));
    }
    for (size_t i = 0; i < kHashLength; ++i) {
        image[offsetof(ECCCIPHERBLOB, HASH) + i] =
            static_cast<uint8_t>(wrapped.hash(static_cast<int>(i)));
    }
    // The field is a ULONG, so the value is first converted to that type; copying the uint32_t
    // directly would rely on both having the same width.
    const ULONG lengthField = cipherLength;
    std::memcpy(&image[offsetof(ECCCIPHERBLOB, CipherLen)], &lengthField, sizeof lengthField);
    for (uint32_t i = 0; i < cipherLength; ++i) {
        image[kCipherBlobHeaderBytes + i] =
            static_cast<uint8_t>(wrapped.cipher(static_cast<int>(i)));
    }
    if (key->importSessionKey(reinterpret_cast<const ECCCIPHERBLOB *>(image.data())) != SAR_OK) {
        std::cout << "Failed to import session key into client usb key" << std::endl;
        return -1;
    }
    return 0;
}

// Needs the sid and the token of a session that has logged in. Both secrets are encrypted under
// the key derived from the current password, never from newPassword.
int Client::init(const std::string &password, const std::string &newPassword,
                 const std::vector<uint8_t> &devAuth, int initType) {
    if (initType != INIT && initType != RESET) {
        std::cout << "Invalid init type" << std::endl;
        return -1;
    }
    if (!key) {
        std::cout << "Failed to connect usb key device" << std::endl;
        return -1;
    }
    LoginKey derived;
    if (!payload::deriveKeyIv(key->getDeviceName(), password, &derived.key, &derived.iv)) {
        std::cout << "The password and the device name are too short to form a key" << std::endl;
        return -1;
    }
    std::vector<uint8_t> authCipher;
    int rv = innerSM4Encrypt(derived.key, derived.iv, devAuth, authCipher);
    if (rv != 0) {
        printErrorCode("Failed to encrypt dev auth code", static_cast<uint32_t>(rv));
        return rv;
    }
    std::vector<uint8_t> passwordCipher;
    // For RESET newPassword is ignored and passwordCipher stays empty, so the request carries an
    // empty password field.
    if (initType == INIT) {
        std::vector<uint8_t> plain(newPassword.begin(), newPassword.end());
        WipeGuard plainGuard(plain);
        rv = innerSM4Encrypt(derived.key, derived.iv, plain, passwordCipher);
        if (rv != 0) {
            printErrorCode("Failed to encrypt new password", static_cast<uint32_t>(rv));
            return rv;
        }
    }

    InitializeReq request;
    payload::writeByteArray(authCipher, request.mutable_devauthnum());
    request.set_sid(sid);
    request.set_token(token);
    payload::writeByteArray(passwordCipher, request.mutable_password());
    // The check at the top lets only INIT and RESET reach this cast.
    request.set_inittype(static_cast<InitializeReq::InitType>(initType));
    Ack reply;
    grpc::ClientContext context;
    const grpc::Status status = managerStub->Initialize(&context, request, &reply);
    rv = checkCall(status, reply);
    if (rv == 0) std::cout << "Initialization was successful." << std::endl;
    return rv;
}

}  // namespace ClientCommand

/*
 * Checks that the key pairs in the user container work as pairs, by running one half against the
 * other on fresh random data. keyConsistencyTest makes sure that the device and application
 * handles are set, logs in as user, and then calls one routine per pair. Each routine performs its
 * operation twice, keeps both turns in self-wiping buffers, rejects turns that came out alike, and
 * only then undoes the results. The handles are shared through deviceHandles, and the login comes
 * before the container is used.
 */
#include "AutoTest/KeyConsistency.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "AutoTest/AppLogin.h"
#include "AutoTest/KnownAnswerTests.h"
#include "KeyManager/DeviceHandles.h"
#include "KeyManager/KeyPrimitives.h"
#include "Logger/Logger.h"
#include "util/WipeGuard.h"

namespace {

constexpr ULONG SIGN_DATA_LENGTH = 256;
constexpr ULONG PLAIN_DATA_LENGTH = 128;
// Must hold the whole ciphertext blob: a 164-byte head (64 + 64 + 32 + 4) plus as many bytes as
// the plain data, so 164 + 128 = 292 of the 1024.
constexpr size_t CIPHER_AREA = 1024;
constexpr ULONG DECRYPT_AREA = 512;
constexpr const char *SIGNING_CHECK_ID = "1.2.156.10197.1.501";
constexpr ULONG SIGNING_CHECK_ID_LENGTH = 19;
constexpr int TURNS = 2;

// A zero-filled byte area wiped when released.
struct Area {
    std::vector<uint8_t> bytes;
    explicit Area(size_t size) : bytes(size, 0) {}
    // The body runs before the vector frees its memory, so the bytes are still there to overwrite.
    ~Area() { secureWipe(bytes); }
    uint8_t *data() { return bytes.data(); }
};

// One signing run: random input, digest and signature. sm3Digest allocates the digest and this
// struct frees it, so a turn must not be copied, or two owners would free the same block; the
// loops below take turns by reference.
struct SignTurn {
    Area raw{SIGN_DATA_LENGTH};
    Area signature{sizeof(ECCSIGNATUREBLOB)};
    BYTE *digest = nullptr;
    ULONG digestLength = 0;
    ~SignTurn() {
        if (digest != nullptr) {
            secureWipe(digest, digestLength);
            std::free(digest);
        }
    }
    ECCSIGNATUREBLOB *blob() { return reinterpret_cast<ECCSIGNATUREBLOB *>(signature.data()); }
};

// Length 0 counts as equal and leaves the pointers unread. Where a caller demands a difference,
// empty results therefore fail the check instead of passing it.
bool sameBytes(const uint8_t *a, const uint8_t *b, size_t length) {
    return length == 0 || std::memcmp(a, b, length) == 0;
}

// Signs two random inputs with the container's private key and verifies both signatures. A failed
// public key export has its own code, ERR_NO_SIGN_PUBKEY; the later failures return
// ERR_SIGN_KEYPAIR_CHECK.
ResultCode verifySignatureKeyPair() {
    ECCPUBLICKEYBLOB publicKey{};
    WipeGuard publicKeyWipe(&publicKey, sizeof publicKey);
    ULONG keyLength = sizeof publicKey;
    // TRUE selects the signing key rather than the encryption key. It is needed here because the
    // SM2 digest covers the signer's ID and public key besides the data.
    if (SKF_ExportPublicKey(deviceHandles.hUserCntr.load(), TRUE,
                            reinterpret_cast<BYTE *>(&publicKey), &keyLength) != SAR_OK) {
        QLOG(TEST, "Failed to get signature public key.");
        return ERR_NO_SIGN_PUBKEY;
    }
    SignTurn turns[TURNS];
    for (SignTurn &turn : turns) {
        if (genRandom(SIGN_DATA_LENGTH, turn.raw.data()) != 0) {
            QLOG(TEST, "Failed to get raw data to be signed.");
            return ERR_SIGN_KEYPAIR_CHECK;
        }
        ResultCode rv = sm3Digest(turn.raw.data(), SIGN_DATA_LENGTH, &turn.digest,
                                  &turn.digestLength, SINGLE, 1, SGD_SM3, &publicKey,
                                  reinterpret_cast<const BYTE *>(SIGNING_CHECK_ID),
                                  SIGNING_CHECK_ID_LENGTH);
        if (rv != 0 || turn.digest == nullptr || turn.digestLength == 0) {
            QLOG(TEST, "SM3 digital summary interface not returning data correctly.");
            QLOG(TEST, "Failed to perform data signing.");
            return ERR_SIGN_KEYPAIR_CHECK;
        }
        rv = sm2SignData(ROLE_USER, turn.digest, turn.digestLength, turn.blob());
        if (rv != 0) {
            QLOG(TEST, "Failed to execute SM2 signature data. rv=0x%08x.", rv);
            QLOG(TEST, "Failed to perform data signing.");
            return ERR_SIGN_KEYPAIR_CHECK;
        }
    }
    if (sameBytes(turns[0].raw.data(), turns[1].raw.data(), SIGN_DATA_LENGTH)) {
        QLOG(TEST,
             "The original data is the same, and there is no way to verify signature key "
             "consistency.");
        return ERR_SIGN_KEYPAIR_CHECK;
    }
    // Lengths come first: memcmp reads digestLength bytes from both digests, which stays within
    // bounds only when the two agree.
    if (turns[0].digestLength != turns[1].digestLength ||
        sameBytes(turns[0].digest, turns[1].digest, turns[0].digestLength)) {
        QLOG(TEST, "Hash results are the same and cannot verify signing key consistency.");
        return ERR_SIGN_KEYPAIR_CHECK;
    }
    // Both areas began as zeros, so bytes that signing leaves unwritten match, and only real
    // output can make the blobs differ.
    if (sameBytes(turns[0].signature.data(), turns[1].signature.data(),
                  sizeof(ECCSIGNATUREBLOB))) {
        QLOG(TEST, "Signature data is the same, signing key consistency check fails.");
        return ERR_SIGN_KEYPAIR_CHECK;
    }
    for (SignTurn &turn : turns) {
        if (sm2VerifyData(ROLE_USER, turn.digest, turn.digestLength, turn.blob()) != 0) {
            QLOG(TEST,
                 "Signature result verification failed, signing key consistency check fails.");
            return ERR_SIGN_KEYPAIR_CHECK;
        }
    }
    return 0;
}

// Encrypts two random inputs, then decrypts both and compares. The plain and cipher areas live
// until the function returns, because the turns are compared with each other before either is
// decrypted.
ResultCode verifyEncryptionKeyPair() {
    struct EncryptTurn {
        Area plain{PLAIN_DATA_LENGTH};
        Area cipher{CIPHER_AREA};
    } turns[TURNS];
    for (EncryptTurn &turn : turns) {
        if (genRandom(PLAIN_DATA_LENGTH, turn.plain.data()) != 0) {
            QLOG(TEST, "Failed to get raw data to be signed.");
            return ERR_ENC_KEYPAIR_CHECK;
        }
        ResultCode rv = sm2EncryptData(turn.plain.data(), PLAIN_DATA_LENGTH,
                                       reinterpret_cast<ECCCIPHERBLOB *>(turn.cipher.data()));
        if (rv != 0) {
            QLOG(TEST, "Encrypt data failed, rv=0x%08x.", rv);
            return ERR_ENC_KEYPAIR_CHECK;
        }
    }
    if (sameBytes(turns[0].plain.data(), turns[1].plain.data(), PLAIN_DATA_LENGTH)) {
        QLOG(TEST,
             "The original data is the same, and there is no way to verify encryption key "
             "consistency.");
        return ERR_ENC_KEYPAIR_CHECK;
    }
    for (EncryptTurn &turn : turns) {
        const size_t shown = PLAIN_DATA_LENGTH;  // the smaller of plain data and cipher area
        if (sameBytes(turn.plain.data(), turn.cipher.data(), shown)) {
            QLOG(TEST, "The first %d bytes of the original and encrypted data are identical.",
                 static_cast<int>(shown));
            return ERR_ENC_KEYPAIR_CHECK;
        }
    }
    if (sameBytes(turns[0].cipher.data(), turns[1].cipher.data(), CIPHER_AREA)) {
        QLOG(TEST,
             "Cipher data is the same, and there is no way to verify encryption key consistency.");
        return ERR_ENC_KEYPAIR_CHECK;
    }
    for (EncryptTurn &turn : turns) {
        // The area is larger than the 128 bytes expected, which leaves room for a result that is
        // too long to be reported through outLength and refused below.
        Area out(DECRYPT_AREA);
        ULONG outLength = DECRYPT_AREA;
        ResultCode rv = sm2DecryptData(reinterpret_cast<const ECCCIPHERBLOB *>(turn.cipher.data()),
                                       out.data(), &outLength);
        if (rv != 0) {
            QLOG(TEST, "Decrypt data failed, rv=0x%08x.", rv);
            return ERR_ENC_KEYPAIR_CHECK;
        }
        if (outLength != PLAIN_DATA_LENGTH ||
            std::memcmp(out.data(), turn.plain.data(), PLAIN_DATA_LENGTH) != 0) {
            QLOG(TEST, "Decrypted data is inconsistent with the original data. plainDataLen=%d.",
                 static_cast<int>(outLength));
            return ERR_ENC_KEYPAIR_CHECK;
        }
    }
    return 0;
}

}  // namespace

ResultCode keyConsistencyTest(const int &keyCheckType) {
    if (deviceHandles.hDev.load() == nullptr) {
        QLOG(TEST, "No %s available.", "device");
        return ERR_NO_DEVICE;
    }
    if (deviceHandles.hApp.load() == nullptr) {
        QLOG(TEST, "No %s available.", "application");
        return ERR_NO_APPLICATION;
    }
    // Declared at function level so that the login scope lasts through both pair checks.
    ApplicationLoginScope login;
    ResultCode rv = loginApplication(ROLE_USER, login);
    if (rv != 0) return rv;
    if (deviceHandles.hUserCntr.load() == nullptr) {
        QLOG(TEST, "No %s available.", "container");
        return ERR_NO_CONTAINER;
    }
    if (keyCheckType == KEY_CHECK_SIGN || keyCheckType == KEY_CHECK_BOTH) {
        rv = verifySignatureKeyPair();
        if (rv != 0) {
            QLOG(TEST, "Signing key pair consistency check failed.");
            return rv;
        }
        QLOG(TEST, "Signing key pair consistency check passed.");
    }
    if (keyCheckType == KEY_CHECK_ENCRYPT || keyCheckType == KEY_CHECK_BOTH) {
        rv = verifyEncryptionKeyPair();
        if (rv != 0) {
            QLOG(TEST, "Encryption key pair consistency check failed.");
            return ERR_ENC_KEYPAIR_CHECK;
        }
        QLOG(TEST, "Encryption key pair consistency check passed.");
    }
    return 0;
}

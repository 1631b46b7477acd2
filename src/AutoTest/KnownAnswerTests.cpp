/*
 * Runs the SM2, SM3 and SM4 primitives on built-in data and compares what comes back with preset
 * results. checkSM2, checkSM3 and checkSM4 are the entry points, and each stops at its first
 * failure. SM3 and SM4 are deterministic, so their output is matched byte for byte; SM2 signing
 * and encryption are randomised, so there the preset results are verified or decrypted and new
 * ones are taken through a round trip. Symmetric keys are set on the device held in deviceHandles,
 * and scope objects release buffers and key handles on each return path.
 */
#include "AutoTest/KnownAnswerTests.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "AutoTest/KnownAnswerData.h"
#include "KeyManager/DeviceHandles.h"
#include "KeyManager/KeyPrimitives.h"
#include "Logger/Logger.h"
#include "util/WipeGuard.h"

namespace {

// An output that a primitive allocated with malloc: wiped and freed at scope end.
struct Allocated {
    // Passed by address to the primitive, which stores its malloc block here; null means there is
    // nothing to free.
    BYTE *data = nullptr;
    ULONG length = 0;
    Allocated() = default;
    Allocated(const Allocated &) = delete;
    Allocated &operator=(const Allocated &) = delete;
    ~Allocated() {
        if (data != nullptr) {
            secureWipe(data, length);
            std::free(data);
        }
    }
    // Null data equals nothing, not even an empty expected value, and the length is compared first
    // so that memcmp stays inside both buffers.
    bool equals(const kat::Bytes &expected) const {
        return data != nullptr && length == expected.size() &&
               std::memcmp(data, expected.data(), length) == 0;
    }
};

// A symmetric key made from built-in bytes, closed at scope end.
class SymmetricKey {
  public:
    // A constructor cannot return a code, so the outcome is kept in rv_; callers must look at
    // result() before they use get().
    SymmetricKey(const kat::Bytes &key, ULONG algId) {
        DEVHANDLE device = deviceHandles.hDev.load();
        rv_ = SKF_SetSymmKey(device, const_cast<BYTE *>(key.data()), algId, &handle_);
        // Success without a handle is turned into a failure, so a caller that has seen SAR_OK from
        // result() can use get() without a null check.
        if (rv_ == SAR_OK && handle_ == nullptr) rv_ = SAR_FAIL;
        if (rv_ != SAR_OK) QLOG(TEST, "SKF_SetSymmKey Error, rv=0x%08x.", rv_);
    }
    ~SymmetricKey() {
        if (handle_ != nullptr) SKF_CloseHandle(handle_);
    }
    SymmetricKey(const SymmetricKey &) = delete;
    SymmetricKey &operator=(const SymmetricKey &) = delete;
    ULONG result() const { return rv_; }
    HANDLE get() const { return handle_; }

  private:
    HANDLE handle_ = nullptr;
    ULONG rv_ = SAR_OK;
};

// Builds the parameters for both modes: ECB passes an empty IV, which leaves IV zeroed and IVLen
// 0, while CBC passes 16 bytes. IVLen takes the vector's full size, so an IV must not be longer
// than the IV field.
BLOCKCIPHERPARAM paddedParam(const kat::Bytes &iv) {
    BLOCKCIPHERPARAM param{};
    // An empty IV (ECB) has no data pointer to copy from.
    if (!iv.empty()) std::memcpy(param.IV, iv.data(), std::min(iv.size(), sizeof param.IV));
    param.IVLen = static_cast<ULONG>(iv.size());
    // Asks for PKCS#7 padding, which the preset ciphertexts contain; without it, 64 bytes would
    // give 64 instead of 80.
    param.PaddingType = 1;
    return param;
}

enum class EcbTest { EncryptSingle, EncryptMulti, DecryptSingle, DecryptMulti };

// Runs one of the four ECB cases with the same key and preset pair. Feeding the data in groups
// must not change the result, so SINGLE and MULTI are held to identical expected bytes. The
// failures share ERR_SELFTEST_SM4; the log tells them apart.
ResultCode runEcbTest(EcbTest which) {
    SymmetricKey key(kat::sm4Key(), SGD_SM4_ECB);
    if (key.result() != SAR_OK) return ERR_SELFTEST_SM4;
    BLOCKCIPHERPARAM param = paddedParam({});
    WipeGuard paramWipe(&param, sizeof param);

    const bool multi = which == EcbTest::EncryptMulti || which == EcbTest::DecryptMulti;
    const PGROUPTYPE type = multi ? MULTI : SINGLE;
    const ULONG groups = multi ? 2 : 0;
    Allocated out;
    if (which == EcbTest::EncryptSingle || which == EcbTest::EncryptMulti) {
        const kat::Bytes &plain = kat::sm4Plaintext();
        ResultCode rv = sm4Encrypt(key.get(), param, plain.data(), static_cast<ULONG>(plain.size()),
                                   &out.data, &out.length, type, groups);
        if (rv != 0) {
            QLOG(TEST, "sm4Encrypt failed, rv=0x%08x.", rv);
            return ERR_SELFTEST_SM4;
        }
        if (!out.equals(kat::sm4EcbCipher())) {
            if (multi) {
                QLOG(TEST,
                     "Inconsistency between pre-set original data and recalculated results, "
                     "encryptedLen=%d.",
                     static_cast<int>(out.length));
            } else {
                QLOG(TEST,
                     "Inconsistency between pre-set SM4 encrypted data and recalculated results, "
                     "encryptedLen=%d.",
                     static_cast<int>(out.length));
            }
            return ERR_SELFTEST_SM4;
        }
        return 0;
    }
    // Decryption starts from the preset ciphertext, not from the output of an encryption, so a
    // fault shared by both directions cannot cancel out.
    const kat::Bytes &cipher = kat::sm4EcbCipher();
    ResultCode rv = sm4Decrypt(key.get(), param, &out.data, &out.length, cipher.data(),
                               static_cast<ULONG>(cipher.size()), type, groups);
    if (rv != 0) {
        QLOG(TEST, "sm4Decrypt failed, rv=0x%08x.", rv);
        return ERR_SELFTEST_SM4;
    }
    // 80 bytes go in and 64 must come out, so this also proves that the padding block was removed.
    if (!out.equals(kat::sm4Plaintext())) {
        if (multi) {
            QLOG(TEST,
                 "Inconsistency between pre-set plain data and recalculated results, dataLen=%d.",
                 static_cast<int>(out.length));
        } else {
            QLOG(TEST,
                 "Inconsistency between pre-set original data and recalculated results, "
                 "dataLen=%d.",
                 static_cast<int>(out.length));
        }
        return ERR_SELFTEST_SM4;
    }
    return 0;
}

bool sameBytes(const BYTE *data, ULONG length, const BYTE *expected, ULONG expectedLength) {
    return data != nullptr && length == expectedLength &&
           std::memcmp(data, expected, length) == 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// SM2

ResultCode testSM2SignVerify(const ECCPRIVATEKEYBLOB &privateKey, const ECCPUBLICKEYBLOB &publicKey,
                             const BYTE *message, int length) {
    // The message must be the one the preset signature was made for, and the keys its pair, since
    // the first step verifies that signature. A new signature depends on a random number and
    // differs from run to run, so it cannot be compared with the preset; it is verified with the
    // public key instead.
    const ULONG size = static_cast<ULONG>(length);
    // Using the preset first tests verification on its own, so the later round trip cannot pass
    // merely because signing and verifying are wrong in the same way.
    ResultCode rv = sm2ExtVerifyData(&publicKey, message, size, &kat::sm2PresetSignature());
    if (rv != 0) {
        QLOG(TEST, "Preset signature verification failed, rv=0x%08x.", rv);
        return ERR_SELFTEST_SM2;
    }
    ECCSIGNATUREBLOB signature{};
    WipeGuard signatureWipe(&signature, sizeof signature);
    rv = sm2ExtSignData(&privateKey, message, size, &signature);
    if (rv != 0) {
        QLOG(TEST, "sm2ExtSignData failed, rv=0x%08x.", rv);
        return ERR_SELFTEST_SM2;
    }
    rv = sm2ExtVerifyData(&publicKey, message, size, &signature);
    if (rv != 0) {
        QLOG(TEST, "Real-time signature verification failed, rv=0x%08x.", rv);
        return ERR_SELFTEST_SM2;
    }
    QLOG(TEST, "Signature-Verification, PASS!");
    return 0;
}

// Decrypts two ciphertexts: the preset one, which must match the message and keys passed in, and
// one made just now. SM2 encryption is randomised, so the new ciphertext is judged by decrypting
// it, not by its bytes.
ResultCode testSM2EncryptDecrypt(const ECCPRIVATEKEYBLOB &privateKey,
                                 const ECCPUBLICKEYBLOB &publicKey, const BYTE *message,
                                 int length) {
    const ULONG size = static_cast<ULONG>(length);
    // Room for the blob's 164-byte head and the ciphertext of the message.
    std::vector<BYTE> fresh(std::max<size_t>(512, 164 + size + 1), 0);
    // For the 65-byte test message, 164 + 65 + 1 = 230, so the buffer keeps its minimum of 512;
    // from 348 bytes on, the message sets the size. It must not be resized afterwards, because
    // freshCipher points into it.
    WipeGuard freshWipe(fresh);
    auto *freshCipher = reinterpret_cast<ECCCIPHERBLOB *>(fresh.data());
    ResultCode rv = sm2ExtEncryptData(&publicKey, message, size, freshCipher);
    if (rv != 0) {
        QLOG(TEST, "sm2ExtEncryptData failed, rv=0x%08x.", rv);
        return ERR_SELFTEST_SM2;
    }
    const struct {
        const char *label;
        const ECCCIPHERBLOB *cipher;
    } turns[] = {
        {"preset", reinterpret_cast<const ECCCIPHERBLOB *>(kat::sm2PresetCipherImage().data())},
        {"real-time", freshCipher},
    };
    for (const auto &turn : turns) {
        Allocated out;
        rv = sm2ExtDecryptData(&privateKey, &out.data, &out.length, turn.cipher);
        if (rv != 0) {
            QLOG(TEST, "Failure to decrypt %s encrypted data, rv=0x%08x.", turn.label, rv);
            return ERR_SELFTEST_SM2;
        }
        if (!sameBytes(out.data, out.length, message, size)) {
            QLOG(TEST,
                 "Inconsistency between the original data and the encrypted and re-decrypted "
                 "results. decryptDataLen=%d, type=%s.",
                 static_cast<int>(out.length), turn.label);
            return ERR_SELFTEST_SM2;
        }
    }
    QLOG(TEST, "Encrypt-Decrypt, PASS!");
    return 0;
}

// KEY_CHECK_BOTH satisfies both conditions, signing first, and a signing failure ends the check
// before encryption is tried. A value matching none of the three constants runs no test and
// returns 0.
ResultCode checkSM2(const int &keyCheckType) {
    if (keyCheckType == KEY_CHECK_SIGN || keyCheckType == KEY_CHECK_BOTH) {
        const kat::Bytes &message = kat::sm2SignMessage();
        ResultCode rv = testSM2SignVerify(kat::sm2PrivateKey(), kat::sm2PublicKey(), message.data(),
                                          static_cast<int>(message.size()));
        if (rv != 0) {
            QLOG(TEST, "SM2 signature check failed.");
            return rv;
        }
    }
    if (keyCheckType == KEY_CHECK_ENCRYPT || keyCheckType == KEY_CHECK_BOTH) {
        const kat::Bytes &message = kat::sm2EncryptMessage();
        ResultCode rv = testSM2EncryptDecrypt(kat::sm2PrivateKey(), kat::sm2PublicKey(),
                                              message.data(), static_cast<int>(message.size()));
        if (rv != 0) {
            QLOG(TEST, "SM2 encryption check failed.");
            return rv;
        }
    }
    QLOG(TEST, "PASS!");
    return 0;
}

// ---------------------------------------------------------------------------
// SM3

ResultCode testSM3Digest() {
    // The same 8-byte message is hashed in SINGLE and in MULTI mode; both must give the preset
    // digest, since SM3 does not depend on how its input is divided.
    struct Turn {
        PGROUPTYPE type;
        ULONG groups;
    };
    const Turn turns[] = {{SINGLE, 0}, {MULTI, 2}};
    const kat::Sm3Vector &vector = kat::sm3Vector();
    for (const Turn &turn : turns) {
        Allocated digest;
        // No public key and no ID are passed: with them the digest would cover the signer's data
        // too and could not match the plain SM3 value.
        ResultCode rv = sm3Digest(vector.message.data(), static_cast<ULONG>(vector.message.size()),
                                  &digest.data, &digest.length, turn.type, turn.groups, SGD_SM3,
                                  nullptr, nullptr, 0);
        if (rv != 0) {
            if (turn.type == SINGLE) {
                QLOG(TEST, "sm3Digest(SINGLE) failed, rv=0x%08x.", rv);
            } else {
                QLOG(TEST, "sm3Digest(MULTI) failed, rv=0x%08x.", rv);
            }
            return ERR_SELFTEST_SM3;
        }
        if (!digest.equals(vector.digest)) {
            QLOG(TEST,
                 "Inconsistency between pre-set SM3 Digest and recalculated results, "
                 "hashLen=%d.",
                 static_cast<int>(digest.length));
            return ERR_SELFTEST_SM3;
        }
    }
    QLOG(TEST, "SM3-Digest, PASS!");
    return 0;
}

ResultCode checkSM3() {
    ResultCode rv = testSM3Digest();
    if (rv != 0) {
        QLOG(TEST, "testSM3Digest failed!");
        return rv;
    }
    QLOG(TEST, "PASS!");
    return 0;
}

// ---------------------------------------------------------------------------
// SM4

ResultCode testSM4EncryptSingle() { return runEcbTest(EcbTest::EncryptSingle); }
ResultCode testSM4EncryptMulti() { return runEcbTest(EcbTest::EncryptMulti); }
ResultCode testSM4DecryptSingle() { return runEcbTest(EcbTest::DecryptSingle); }
ResultCode testSM4DecryptMulti() { return runEcbTest(EcbTest::DecryptMulti); }

// MULTI runs only after SINGLE has passed, so a failure there points to the handling of groups
// rather than to the key or the cipher.
ResultCode testsm4Encrypt() {
    ResultCode rv = testSM4EncryptSingle();
    if (rv != 0) {
        QLOG(TEST, "testSM4EncryptSingle failed, rv=0x%08x.", rv);
        return rv;
    }
    rv = testSM4EncryptMulti();
    if (rv != 0) {
        QLOG(TEST, "testSM4EncryptMulti failed, rv=0x%08x.", rv);
        return rv;
    }
    QLOG(TEST, "SM4-ECB-Encrypt, PASS!");
    return 0;
}

ResultCode testsm4Decrypt() {
    ResultCode rv = testSM4DecryptSingle();
    if (rv != 0) {
        QLOG(TEST, "testsm4DecryptSingle failed.");
        return rv;
    }
    rv = testSM4DecryptMulti();
    if (rv != 0) {
        QLOG(TEST, "testsm4DecryptMulti failed.");
        return rv;
    }
    QLOG(TEST, "SM4-ECB-Decrypt, PASS!");
    return 0;
}

// Checks encryption against the preset ciphertext, then decrypts the bytes just produced. By then
// they are known to equal the preset, so the second half is a known-answer test as well.
ResultCode testSM4CBC() {
    SymmetricKey key(kat::sm4Key(), SGD_SM4_CBC);
    if (key.result() != SAR_OK) return ERR_SELFTEST_SM4;
    BLOCKCIPHERPARAM param = paddedParam(kat::sm4CbcIv());
    WipeGuard paramWipe(&param, sizeof param);

    const kat::Bytes &plain = kat::sm4Plaintext();
    Allocated cipher;
    ResultCode rv = sm4Encrypt(key.get(), param, plain.data(), static_cast<ULONG>(plain.size()),
                               &cipher.data, &cipher.length, SINGLE, 0);
    if (rv != 0) {
        QLOG(TEST, "sm4Encrypt failed, rv=0x%08x.", rv);
        return ERR_SELFTEST_SM4;
    }
    if (!cipher.equals(kat::sm4CbcCipher())) {
        QLOG(TEST,
             "Inconsistency between pre-set SM4 CBC encrypted data and recalculated results, "
             "encryptedLen=%d.",
             static_cast<int>(cipher.length));
        return ERR_SELFTEST_SM4;
    }
    Allocated decrypted;
    // CBC decryption needs the IV that was used for encryption, so the same param goes to both
    // calls.
    rv = sm4Decrypt(key.get(), param, &decrypted.data, &decrypted.length, cipher.data,
                    cipher.length, SINGLE, 0);
    if (rv != 0) {
        QLOG(TEST, "sm4Decrypt failed, rv=0x%08x.", rv);
        return ERR_SELFTEST_SM4;
    }
    if (!decrypted.equals(plain)) {
        QLOG(TEST,
             "Inconsistency between pre-set SM4 CBC plain data and recalculated results, "
             "dataLen=%d.",
             static_cast<int>(decrypted.length));
        return ERR_SELFTEST_SM4;
    }
    QLOG(TEST, "SM4-CBC-Encrypt-Decrypt, PASS!");
    return 0;
}

// A CBC-MAC is the last cipher block of a CBC run, hence the CBC key. The 32-byte message fills
// two blocks exactly, and SINGLE and MULTI must both end in the same 16-byte value.
ResultCode testSM4Mac() {
    SymmetricKey key(kat::macKey(), SGD_SM4_CBC);
    if (key.result() != SAR_OK) return ERR_SELFTEST_SM4;
    const std::vector<BYTE> iv(kat::macKey().begin(), kat::macKey().end());
    const kat::Bytes &message = kat::macMessage();
    const struct {
        PGROUPTYPE type;
        ULONG groups;
    } turns[] = {{SINGLE, 0}, {MULTI, 2}};
    for (const auto &turn : turns) {
        Allocated mac;
        ResultCode rv = sm4Mac(key.get(), iv, message.data(), static_cast<ULONG>(message.size()),
                               &mac.data, &mac.length, turn.type, turn.groups);
        if (rv != 0) {
            if (turn.type == SINGLE) {
                QLOG(TEST, "sm4Mac(SINGLE) failed, rv=0x%08x.", rv);
            } else {
                QLOG(TEST, "sm4Mac(MULTI) failed, rv=0x%08x.", rv);
            }
            return ERR_SELFTEST_SM4;
        }
        if (!mac.equals(kat::macValue())) {
            QLOG(TEST,
                 "Inconsistency between pre-set SM3 MAC and recalculated results, hMacLen=%d.",
                 static_cast<int>(mac.length));
            return ERR_SELFTEST_SM4;
        }
    }
    QLOG(TEST, "SM4MAC, PASS!");
    return 0;
}

// Runs the steps in table order and stops at the first failure. The steps share the code
// ERR_SELFTEST_SM4, so the text logged from the table is what tells which one failed.
ResultCode checkSM4() {
    const struct {
        ResultCode (*test)();
        const char *failure;
    } steps[] = {
        {&testSM4Mac, "testSM4Mac failed!"},
        {&testsm4Encrypt, "testsm4Encrypt failed."},
        {&testsm4Decrypt, "testsm4Decrypt failed."},
        {&testSM4CBC, "testSM4CBC failed."},
    };
    for (const auto &step : steps) {
        ResultCode rv = step.test();
        if (rv != 0) {
            QLOG(TEST, "%s", step.failure);
            return rv;
        }
    }
    QLOG(TEST, "PASS!");
    return 0;
}

/*
 * Encrypts and decrypts byte strings on an SKF device with one shared sequence of init, a single
 * update and final. Payload calls borrow the caller's key handle and leave the IV zero. Login
 * calls first load a temporary key and IV through makeLoginKey, and SkfKey closes that key on
 * return. Results are built in a private buffer and reach the caller's vector only after the whole
 * sequence succeeds, so a failed call leaves that vector as it was.
 */
#include "Payload/SkfCipher.h"

#include <openssl/crypto.h>

#include <cstring>

#include "Payload/PayloadLimits.h"

namespace payload {

namespace {

// A block-cipher parameter record that is zeroed when it goes out of scope:
// it may hold an IV derived from a password.
struct CipherParam {
    BLOCKCIPHERPARAM value{};
    CipherParam() { std::memset(&value, 0, sizeof(value)); }
    ~CipherParam() { OPENSSL_cleanse(&value, sizeof(value)); }
};

// Runs init + one update + final and leaves the output in out on success.
template <class Init, class Update, class Final>
int runCipher(Init init, Update update, Final finish, const BLOCKCIPHERPARAM &param,
              const uint8_t *data, size_t length, std::vector<uint8_t> *out) {
    // The upper bound keeps length plus two blocks well inside a ULONG, so the casts below lose
    // nothing. A null pointer is accepted only with length 0.
    if (length > MAX_BYTE_ARRAY_LENGTH || (data == nullptr && length != 0)) {
        return SAR_INVALIDPARAMERR;
    }
    ULONG rv = init(param);
    if (rv != SAR_OK) return static_cast<int>(rv);
    // Padding adds at most one block, so two spare blocks leave room beyond the result: 20 input
    // bytes get a 52-byte buffer and encrypt to 32.
    std::vector<uint8_t> buffer(length + 2 * SM4_BLOCK);
    ULONG done = static_cast<ULONG>(buffer.size());
    // The SKF calls take non-const input pointers; they never write through them.
    rv = update(const_cast<uint8_t *>(data), static_cast<ULONG>(length), buffer.data(), &done);
    // The length is tested before the subtraction below, which would otherwise wrap around and
    // offer the final call far more room than the buffer has.
    if (rv == SAR_OK && done <= buffer.size()) {
        ULONG last = static_cast<ULONG>(buffer.size() - done);
        rv = finish(buffer.data() + done, &last);
        if (rv == SAR_OK) done += last;
    }
    // Covers the update's count as well as the sum after the final call; resize would otherwise
    // grow the buffer and present bytes the device never wrote.
    if (rv == SAR_OK && done > buffer.size()) rv = SAR_FAIL;
    if (rv != SAR_OK) {
        wipeBytes(&buffer);
        return static_cast<int>(rv);
    }
    buffer.resize(done);
    // The input has been fully read by now, so data may point into out itself. The old contents
    // are zeroed before the swap hands over the result.
    wipeBytes(out);
    out->swap(buffer);
    return 0;
}

int encryptWith(HANDLE key, const BLOCKCIPHERPARAM &param, const uint8_t *data, size_t length,
                std::vector<uint8_t> *out) {
    return runCipher([key](const BLOCKCIPHERPARAM &p) { return SKF_EncryptInit(key, p); },
                     [key](BYTE *in, ULONG n, BYTE *o, ULONG *len) {
                         return SKF_EncryptUpdate(key, in, n, o, len);
                     },
                     [key](BYTE *o, ULONG *len) { return SKF_EncryptFinal(key, o, len); }, param,
                     data, length, out);
}

int decryptWith(HANDLE key, const BLOCKCIPHERPARAM &param, const uint8_t *data, size_t length,
                std::vector<uint8_t> *out) {
    return runCipher([key](const BLOCKCIPHERPARAM &p) { return SKF_DecryptInit(key, p); },
                     [key](BYTE *in, ULONG n, BYTE *o, ULONG *len) {
                         return SKF_DecryptUpdate(key, in, n, o, len);
                     },
                     [key](BYTE *o, ULONG *len) { return SKF_DecryptFinal(key, o, len); }, param,
                     data, length, out);
}

int makeLoginKey(DEVHANDLE dev, const std::string &key, const std::string &iv, SkfKey *handle,
                 CipherParam *param) {
    if (dev == nullptr || key.size() != SM4_BLOCK || iv.size() != SM4_BLOCK) {
        return SAR_INVALIDPARAMERR;
    }
    uint8_t keyBytes[SM4_BLOCK];
    std::memcpy(keyBytes, key.data(), SM4_BLOCK);
    // The handle lands directly in the SkfKey, which closes it when the caller's scope ends. The
    // local key copy is wiped before the result is looked at, so a failure leaves no copy either.
    ULONG rv = SKF_SetSymmKey(dev, keyBytes, SGD_SM4_CBC, handle->out());
    OPENSSL_cleanse(keyBytes, sizeof(keyBytes));
    if (rv != SAR_OK) return static_cast<int>(rv);
    std::memcpy(param->value.IV, iv.data(), SM4_BLOCK);
    param->value.IVLen = SM4_BLOCK;
    param->value.PaddingType = 1;
    return 0;
}

}  // namespace

void SkfKey::reset() {
    if (handle_ != nullptr) {
        SKF_CloseHandle(handle_);
        handle_ = nullptr;
    }
}

int wrapPayload(HANDLE key, const uint8_t *data, size_t length, std::vector<uint8_t> *out) {
    if (key == nullptr) return SAR_INVALIDPARAMERR;
    CipherParam param;
    // IV and IVLen stay zero from the CipherParam constructor; only the padding has to be set.
    param.value.PaddingType = 1;
    return encryptWith(key, param.value, data, length, out);
}

int unwrapPayload(HANDLE key, const uint8_t *data, size_t length, std::vector<uint8_t> *out) {
    if (key == nullptr) return SAR_INVALIDPARAMERR;
    CipherParam param;
    param.value.PaddingType = 1;
    return decryptWith(key, param.value, data, length, out);
}

int loginCipherEncrypt(DEVHANDLE dev, const std::string &key, const std::string &iv,
                       const uint8_t *plain, size_t length, std::vector<uint8_t> *out) {
    // The limit is 1024 - 16 = 1008 bytes, which pads to exactly 1024 and so still fills the login
    // output area without exceeding it.
    if (length > MAX_LOGIN_PLAINTEXT) return SAR_INVALIDPARAMERR;
    SkfKey handle;
    CipherParam param;
    int rv = makeLoginKey(dev, key, iv, &handle, &param);
    if (rv != 0) return rv;
    return encryptWith(handle.get(), param.value, plain, length, out);
}

int loginCipherDecrypt(DEVHANDLE dev, const std::string &key, const std::string &iv,
                       const uint8_t *cipher, size_t length, std::vector<uint8_t> *out) {
    SkfKey handle;
    CipherParam param;
    int rv = makeLoginKey(dev, key, iv, &handle, &param);
    if (rv != 0) return rv;
    return decryptWith(handle.get(), param.value, cipher, length, out);
}

void wipeBytes(std::vector<uint8_t> *bytes) {
    // Zeroing has to precede clear(), after which size() is 0 and nothing would be overwritten.
    if (!bytes->empty()) OPENSSL_cleanse(bytes->data(), bytes->size());
    bytes->clear();
}

void wipeString(std::string *text) {
    if (!text->empty()) OPENSSL_cleanse(&(*text)[0], text->size());
    text->clear();
}

}  // namespace payload

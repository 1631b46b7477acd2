// Pieces that only the cryptographic service uses: the user PIN login before a
// container key is used, key blobs taken from requests, the byte images that
// travel inside wrapped fields, and the holder of a session's key during a call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "Session/SessionManager.h"
#include "qelm.pb.h"
#include "skf/skf.h"
#include "util/ResultCode.h"

namespace crypto_service {

// Byte images carried inside wrapped fields (integers little-endian, as the
// structures lie in memory).
constexpr size_t SM4_PARAM_IMAGE = 44;        // IV[32], IVLen, PaddingType, FeedBitLen
constexpr size_t SIGNATURE_IMAGE = 128;       // r[64], s[64]
constexpr size_t CIPHER_IMAGE_HEADER = 164;   // X[64], Y[64], HASH[32], CipherLen
constexpr size_t MAX_SM2_CIPHER = 256;        // room of the daemon's cipher buffer
constexpr size_t MAX_SM2_PLAINTEXT = MAX_SM2_CIPHER;
constexpr size_t ECC_COORDINATE = 64;
constexpr size_t ECC_PRIVATE_KEY = 64;
constexpr size_t SM4_KEY = 16;
// The signer id's bit length travels in two bytes of the SM2 signer value.
constexpr size_t MAX_SIGNER_ID = 0xFFFF / 8;
// Bound for wrapped fields that hold a short value (parameters, keys, IVs,
// signatures, ids): a few blocks above the largest legitimate value.
constexpr size_t MAX_SHORT_WRAPPED = 16 * 1024;

// An ECCCIPHERBLOB with room for MAX_SM2_CIPHER cipher bytes, wiped when released.
class CipherBlobArea {
  public:
    CipherBlobArea() : bytes_(CIPHER_IMAGE_HEADER + MAX_SM2_CIPHER, 0) {}
    ~CipherBlobArea();
    CipherBlobArea(const CipherBlobArea &) = delete;
    CipherBlobArea &operator=(const CipherBlobArea &) = delete;
    ECCCIPHERBLOB *blob() { return reinterpret_cast<ECCCIPHERBLOB *>(bytes_.data()); }
    // The 164 + CipherLen image; empty when CipherLen exceeds the room.
    std::vector<uint8_t> image();
    // Takes an image of at least 165 bytes whose CipherLen fits the room and
    // the bytes that follow the header; false (nothing taken) otherwise.
    bool take(const std::vector<uint8_t> &image);

  private:
    std::vector<uint8_t> bytes_;
};

// ERR_BAD_PARAM when a coordinate has more than 64 elements; otherwise the
// blob gets BitLen and the low byte of each element from byte 0 on (the caller
// zeroes the blob first).
ResultCode eccPublicKeyFromProto(const EccPublicKeyBlob &proto, ECCPUBLICKEYBLOB *blob);
void eccPublicKeyToProto(const ECCPUBLICKEYBLOB &blob, EccPublicKeyBlob *proto);

// A session's key as one call uses it: taken once, when the call starts, and
// used for every unwrap and wrap of the call, so that a reply is always
// wrapped under the key its request was read with, whatever replaces the
// session's key meanwhile. The key object keeps its cipher state between the
// steps of one use, so each unwrap and each wrap holds the session's key lock
// for just that use; calls of one session otherwise run side by side. A
// replacement of the key holds the lock too (holdKey).
class SessionKeyUse {
  public:
    explicit SessionKeyUse(std::shared_ptr<Session> session);
    ~SessionKeyUse();
    SessionKeyUse(const SessionKeyUse &) = delete;
    SessionKeyUse &operator=(const SessionKeyUse &) = delete;
    Session &session() { return *session_; }
    uint32_t role() const;

    // The low bytes of a wrapped field, decrypted. A field longer than limit,
    // or one that cannot be decrypted, logs "failed to decrypt data." (unless
    // quiet: the call logs its own record) and answers its code; out holds the
    // payload otherwise.
    template <class RepeatedField>
    ResultCode unwrap(const RepeatedField &field, std::vector<uint8_t> *out,
                      size_t limit = payloadLimit(), bool quiet = false) {
        return unwrapElements(field.data(), static_cast<size_t>(field.size()), out, limit, quiet);
    }
    ResultCode unwrapElements(const uint32_t *elements, size_t count, std::vector<uint8_t> *out,
                              size_t limit, bool quiet = false);
    // Encrypts data under the call's key into field; on failure logs
    // "failed to encrypt data." unless quiet, and answers the code.
    template <class RepeatedField>
    ResultCode wrap(const uint8_t *data, size_t length, RepeatedField *field, bool quiet = false) {
        std::vector<uint8_t> wrapped;
        ResultCode rv = wrapBytes(data, length, &wrapped, quiet);
        if (rv != 0) return rv;
        field->Clear();
        field->Reserve(static_cast<int>(wrapped.size()));
        for (uint8_t byte : wrapped) field->Add(byte);
        return 0;
    }
    ResultCode wrapBytes(const uint8_t *data, size_t length, std::vector<uint8_t> *out, bool quiet);

    // An SM4 key object (CBC when cbc is non-zero, else ECB) from the first 16
    // bytes of a key wrapped under the call's key; the caller closes it.
    ResultCode setSymmKey(int cbc, HANDLE *key, const uint32_t *wrappedKey, size_t count);

    // The session's key lock, held while the key is replaced.
    std::unique_lock<std::mutex> holdKey() {
        return std::unique_lock<std::mutex>(session_->keyUseMutex);
    }
    // Closes the session's key and leaves the session without one; the
    // caller holds holdKey(). This call keeps the key it started with.
    void dropKey();
    // Installs a new key, closing the one it replaces; the caller holds holdKey().
    void installKey(HANDLE key);

  private:
    static size_t payloadLimit();
    std::shared_ptr<Session> session_;
    HANDLE key_;
};

}  // namespace crypto_service

/*
 * Moves keys, ciphertexts and payloads between protobuf fields, which carry one byte in each
 * 32-bit element, and the structures of the SKF key library. A SessionKeyUse takes the session's
 * key when built and releases it when destroyed; between the two, incoming fields are reduced to
 * bytes and decrypted, and outgoing bytes are encrypted. The session's key lock is held for the
 * cipher step alone. Building an SM4 key object rests on the same unwrap.
 */
#include "server/CryptoServiceSupport.h"

#include <cstring>

#include "KeyManager/DeviceHandles.h"
#include "Logger/Logger.h"
#include "Payload/PayloadLimits.h"
#include "Session/SessionCrypto.h"
#include "util/WipeGuard.h"

namespace crypto_service {

namespace {

// Writes field.size() bytes with no bound of its own, so the caller must have checked the count
// against out. Higher bits are dropped (0x1FF is stored as 0xFF), and a short field leaves the
// rest of out as it was.
void copyLowBytes(const google::protobuf::RepeatedField<uint32_t> &field, BYTE *out) {
    for (int i = 0; i < field.size(); ++i) out[i] = static_cast<BYTE>(field.Get(i) & 0xFF);
}

void addBytes(const BYTE *data, size_t length, google::protobuf::RepeatedField<uint32_t> *field) {
    field->Clear();
    field->Reserve(static_cast<int>(length));
    for (size_t i = 0; i < length; ++i) field->Add(data[i]);
}

}  // namespace

CipherBlobArea::~CipherBlobArea() { secureWipe(bytes_); }

std::vector<uint8_t> CipherBlobArea::image() {
    const ULONG cipherLength = blob()->CipherLen;
    // Tested before the length is used to form the end iterator: the area holds 164 + 256 = 420
    // bytes, and a larger CipherLen would run past them. A CipherLen of 96 gives an image of 260
    // bytes.
    if (cipherLength > MAX_SM2_CIPHER) return {};
    return std::vector<uint8_t>(bytes_.begin(),
                                bytes_.begin() + static_cast<long>(CIPHER_IMAGE_HEADER + cipherLength));
}

bool CipherBlobArea::take(const std::vector<uint8_t> &image) {
    if (image.size() <= CIPHER_IMAGE_HEADER) return false;
    ULONG cipherLength = 0;
    // CipherLen is the last member of the header, at offset 164 - 4 = 160. It is copied out with
    // memcpy because the image is a plain byte vector, not a structure.
    std::memcpy(&cipherLength, image.data() + CIPHER_IMAGE_HEADER - sizeof(ULONG), sizeof(ULONG));
    // The subtraction cannot wrap, since the size is already known to exceed 164. An image of 300
    // bytes has 136 after the header, so a CipherLen up to 136 passes; bytes beyond CipherLen are
    // ignored.
    if (cipherLength > MAX_SM2_CIPHER || cipherLength > image.size() - CIPHER_IMAGE_HEADER) {
        return false;
    }
    std::memcpy(bytes_.data(), image.data(), CIPHER_IMAGE_HEADER + cipherLength);
    return true;
}

ResultCode eccPublicKeyFromProto(const EccPublicKeyBlob &proto, ECCPUBLICKEYBLOB *blob) {
    // Both coordinates are checked before the first write, so a refused key leaves the blob
    // untouched and copyLowBytes stays within its 64 bytes.
    if (proto.xcoordinate_size() > static_cast<int>(ECC_COORDINATE) ||
        proto.ycoordinate_size() > static_cast<int>(ECC_COORDINATE)) {
        return ERR_BAD_PARAM;
    }
    blob->BitLen = proto.bitlen();
    copyLowBytes(proto.xcoordinate(), blob->XCoordinate);
    copyLowBytes(proto.ycoordinate(), blob->YCoordinate);
    return 0;
}

void eccPublicKeyToProto(const ECCPUBLICKEYBLOB &blob, EccPublicKeyBlob *proto) {
    proto->set_bitlen(blob.BitLen);
    addBytes(blob.XCoordinate, ECC_COORDINATE, proto->mutable_xcoordinate());
    addBytes(blob.YCoordinate, ECC_COORDINATE, proto->mutable_ycoordinate());
}

// key_ is read through session_, which works because session_ is declared first and so initialised
// first; swapping the two fields would break it. The session must not be null.
SessionKeyUse::SessionKeyUse(std::shared_ptr<Session> session)
    : session_(std::move(session)), key_(session_->holdSessionKey()) {}

SessionKeyUse::~SessionKeyUse() { session_->releaseSessionKey(key_); }

uint32_t SessionKeyUse::role() const {
    uint32_t role = ROLE_NONE;
    session_->credentials(nullptr, &role);
    return role;
}

size_t SessionKeyUse::payloadLimit() { return payload::MAX_BYTE_ARRAY_LENGTH; }

// Decrypts into a local vector so that a failure leaves out unchanged. On success the old bytes of
// out are wiped before the swap hands their buffer to plain, which frees it.
ResultCode SessionKeyUse::unwrapElements(const uint32_t *elements, size_t count,
                                         std::vector<uint8_t> *out, size_t limit, bool quiet) {
    std::vector<uint8_t> wrapped;
    ResultCode rv = payload::bytesFromElements(elements, count, &wrapped, limit);
    if (rv == 0) {
        std::vector<uint8_t> plain;
        {
            std::lock_guard<std::mutex> use(session_->keyUseMutex);
            rv = decryptWithSessionKey(key_, wrapped, plain);
        }
        if (rv == 0) {
            secureWipe(*out);
            out->swap(plain);
            return 0;
        }
    }
    if (!quiet) writeLog(LogCategory::INIT, "failed to decrypt data.\n");
    return rv;
}

ResultCode SessionKeyUse::wrapBytes(const uint8_t *data, size_t length, std::vector<uint8_t> *out,
                                    bool quiet) {
    ResultCode rv = ERR_BAD_PARAM;
    if (length <= payload::MAX_BYTE_ARRAY_LENGTH) {
        std::lock_guard<std::mutex> use(session_->keyUseMutex);
        rv = encryptWithSessionKey(key_, data, static_cast<int>(length), *out);
    }
    if (rv != 0 && !quiet) QLOG(INIT, "failed to encrypt data.");
    return rv;
}

void SessionKeyUse::dropKey() { session_->replaceSessionKey(nullptr); }

void SessionKeyUse::installKey(HANDLE key) { session_->replaceSessionKey(key); }

ResultCode SessionKeyUse::setSymmKey(int cbc, HANDLE *key, const uint32_t *wrappedKey,
                                     size_t count) {
    std::vector<uint8_t> plain;
    // Declared after plain and so destroyed before it: the guard acts while the vector still owns
    // the key bytes, on each return below.
    WipeGuard plainGuard(plain);
    // Quiet, because this method writes its own record for the failure and a second one would only
    // repeat it.
    ResultCode rv = unwrapElements(wrappedKey, count, &plain, MAX_SHORT_WRAPPED, true);
    if (rv != 0) {
        QLOG(CRYPTO, "failed to decrypt encryptkey.");
        return rv;
    }
    // Fewer than 16 key bytes would make the key library read past the key.
    if (plain.size() < SM4_KEY) {
        QLOG(CRYPTO, "SM4 key too short: %d bytes.", static_cast<int>(plain.size()));
        return ERR_BAD_PARAM;
    }
    rv = SKF_SetSymmKey(deviceHandles.hDev.load(), plain.data(), cbc != 0 ? SGD_SM4_CBC : SGD_SM4_ECB,
                        key);
    if (rv != SAR_OK) {
        QLOG(CRYPTO, "SKF_SetSymmKey Error, rv=0x%08x.", rv);
        return rv;
    }
    return 0;
}

}  // namespace crypto_service

/*
 * Produces sample data for SM2, SM3 and SM4: fresh keys and random input from the key device,
 * together with the ciphertext, signature, digest or MAC computed from them. Each handler checks
 * the session, runs the collect function for its algorithm and stores the resulting code in ret.
 * The collect functions fill the reply as they go, so after a failure it may already hold fields
 * from earlier steps, and only a ret of 0 marks a complete set. Keys, inputs and results also live
 * in local holders that wipe or close them when the function is left.
 */
#include "server/DataCollectorServiceImpl.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "KeyManager/DeviceHandles.h"
#include "KeyManager/DeviceRandomLock.h"
#include "KeyManager/KeyPrimitives.h"
#include "Logger/Logger.h"
#include "Payload/ByteArray.h"
#include "manager/ModuleState.h"
#include "server/SessionCheck.h"
#include "util/ResultCode.h"
#include "util/WipeGuard.h"

namespace {

constexpr ULONG SM2_BITS = 256;
constexpr size_t ECC_FIELD = 64;   // a 256-bit value lies in bytes 32-63 of its field
constexpr size_t ECC_VALUE = 32;
constexpr size_t SM4_KEY_LENGTH = 16;
constexpr size_t SM4_IV_LENGTH = 16;
constexpr size_t SIGNER_ID_LENGTH = 16;
constexpr size_t CIPHER_BLOB_HEADER = 164;  // X, Y, HASH, CipherLen
constexpr ULONG PADDING_PKCS7 = 1;

// Bytes made for one call: wiped when released, on every path.
class Secret {
  public:
    // The length is fixed here for the object's whole life, so a pointer from data() stays valid
    // as long as the Secret does. The bytes start as zero.
    explicit Secret(size_t length) : bytes_(length, 0) {}
    ~Secret() { secureWipe(bytes_); }
    // A copy would be a second buffer holding the same secret, so helpers take a Secret by pointer
    // instead.
    Secret(const Secret &) = delete;
    Secret &operator=(const Secret &) = delete;
    BYTE *data() { return bytes_.data(); }
    size_t size() const { return bytes_.size(); }
    const std::vector<uint8_t> &bytes() const { return bytes_; }

  private:
    std::vector<uint8_t> bytes_;
};

// An output allocated by a key primitive, wiped and freed when released.
struct PrimitiveOutput {
    BYTE *data = nullptr;
    ULONG length = 0;
    PrimitiveOutput() = default;
    PrimitiveOutput(const PrimitiveOutput &) = delete;
    PrimitiveOutput &operator=(const PrimitiveOutput &) = delete;
    // The buffer is given back with std::free, so data may only be set to memory from the malloc
    // family. The wipe covers length bytes, so length has to match the allocation. A primitive
    // that failed without allocating leaves data null, and nothing is done.
    ~PrimitiveOutput() {
        if (data != nullptr) {
            secureWipe(data, length);
            std::free(data);
        }
    }
};

// Owns one SKF key handle and closes it on every way out of the function. The handle stays null
// until SKF_SetSymmKey has filled it in, so an early return closes nothing. Copying is deleted
// because two owners would close the same handle twice.
struct KeyObject {
    HANDLE handle = nullptr;
    KeyObject() = default;
    KeyObject(const KeyObject &) = delete;
    KeyObject &operator=(const KeyObject &) = delete;
    ~KeyObject() {
        if (handle != nullptr) SKF_CloseHandle(handle);
    }
};

// A generated key pair, wiped when released.
struct KeyPair {
    // Both blobs start zeroed, so a pair that is declared but never generated, as in a digest
    // without a signer id, holds no stray memory.
    ECCPRIVATEKEYBLOB privateKey{};
    ECCPUBLICKEYBLOB publicKey{};
    KeyPair() = default;
    KeyPair(const KeyPair &) = delete;
    KeyPair &operator=(const KeyPair &) = delete;
    ~KeyPair() {
        secureWipe(&privateKey, sizeof(privateKey));
        secureWipe(&publicKey, sizeof(publicKey));
    }
};

// Adds one element per byte after whatever the field already holds. Callers rely on this to build
// one value from several parts, such as r followed by s, so the order of their calls is the order
// in the reply.
template <class Field>
void appendBytes(const BYTE *data, size_t length, Field *field) {
    for (size_t i = 0; i < length; ++i) field->Add(data[i]);
}

// Fills pair for the later steps and copies it to the reply. The reply fields are touched only
// after the device succeeds. Coordinates and private key go out as whole 64-byte fields, with the
// value in the last 32 bytes, whereas sm2Encrypt and sm2Sign send just the 32 value bytes.
ResultCode generateKeyPair(KeyPair *pair, EccPublicKeyBlob *publicField,
                           EccPrivateKeyBlob *privateField) {
    const ULONG rv =
        SKF_GenExtECCKey(deviceHandles.hDev.load(), SM2_BITS, &pair->privateKey, &pair->publicKey);
    if (rv != SAR_OK) {
        QLOG(INFO, "SKF_GenExtECCKey failed, ret = 0x%08x.", static_cast<unsigned>(rv));
        return rv;
    }
    publicField->set_bitlen(pair->publicKey.BitLen);
    appendBytes(pair->publicKey.XCoordinate, ECC_FIELD, publicField->mutable_xcoordinate());
    appendBytes(pair->publicKey.YCoordinate, ECC_FIELD, publicField->mutable_ycoordinate());
    privateField->set_bitlen(pair->privateKey.BitLen);
    appendBytes(pair->privateKey.PrivateKey, ECC_FIELD, privateField->mutable_privatekey());
    return 0;
}

// Fills out completely, its size being the number of bytes drawn, and then copies the same bytes
// to field, so the value used in the computation is the one reported. A failed draw leaves field
// unwritten.
template <class Field>
ResultCode drawRandom(Secret *out, Field *field) {
    ULONG rv;
    {
        // No draw may come between device authentication's challenge and its answer.
        auto lock = lockDeviceRandom();
        rv = SKF_GenRandom(deviceHandles.hDev.load(), out->data(), static_cast<ULONG>(out->size()));
    }
    if (rv != SAR_OK) {
        QLOG(INFO, "SKF_GenRandom failed, ret = 0x%08x.", static_cast<unsigned>(rv));
        return rv;
    }
    payload::writeByteArray(out->bytes(), field);
    return 0;
}

// Every collection draws dataLen random bytes from the key, which takes no
// draw of none: a length of 0 is refused here rather than by the key.
ResultCode checkDataLength(uint32_t dataLen) {
    if (dataLen == 0) {
        QLOG(INFO, "dataLen 0 gives no data to collect.");
        return ERR_BAD_PARAM;
    }
    // The limit itself is accepted. The collect functions run this check before they create a
    // buffer of dataLen bytes, so it also bounds what one request can make the daemon allocate.
    if (dataLen <= MAX_COLLECT_DATA_LENGTH) return 0;
    QLOG(INFO, "dataLen %u is above the limit %u.", dataLen, MAX_COLLECT_DATA_LENGTH);
    return ERR_BAD_PARAM;
}

// C1 C3 C2 without the point prefix: X, Y, HASH, then the cipher bytes.
ResultCode sm2Encrypt(const KeyPair &pair, Secret *plain, Sm2DataCollectorReply *reply) {
    // Room for the header and twice the plaintext, plus one byte. For 100 bytes of plaintext that
    // is 200 + 164 + 1 = 365 bytes, which leaves 201 for the cipher bytes.
    Secret area(2 * plain->size() + CIPHER_BLOB_HEADER + 1);
    auto *cipher = reinterpret_cast<ECCCIPHERBLOB *>(area.data());
    // The library takes a non-const pointer to the public key while pair is const here, so it gets
    // a local copy.
    ECCPUBLICKEYBLOB publicKey = pair.publicKey;
    const ULONG rv = SKF_ExtECCEncrypt(deviceHandles.hDev.load(), &publicKey, plain->data(),
                                       static_cast<ULONG>(plain->size()), cipher);
    if (rv != SAR_OK) {
        QLOG(INFO, "SKF_ExtECCEncrypt failed, ret = 0x%08x.", static_cast<unsigned>(rv));
        return rv;
    }
    // The key library's length is trusted no further than the buffer it was given.
    if (cipher->CipherLen > area.size() - CIPHER_BLOB_HEADER) {
        QLOG(INFO, "SKF_ExtECCEncrypt failed, ret = 0x%08x.", static_cast<unsigned>(SAR_FAIL));
        return SAR_FAIL;
    }
    auto *out = reply->mutable_cipherdata();
    // Skips the 32 leading bytes of each 64-byte coordinate. With a CipherLen of 100 the reply
    // gets 32 + 32 + 32 + 100 = 196 elements, and a reader can split them by these fixed sizes.
    appendBytes(cipher->XCoordinate + ECC_VALUE, ECC_VALUE, out);
    appendBytes(cipher->YCoordinate + ECC_VALUE, ECC_VALUE, out);
    appendBytes(cipher->HASH, sizeof(cipher->HASH), out);
    appendBytes(cipher->Cipher, cipher->CipherLen, out);
    return 0;
}

ResultCode sm2Sign(KeyPair *pair, Secret *data, Sm2DataCollectorReply *reply) {
    ECCSIGNATUREBLOB signature{};
    WipeGuard wipeSignature(&signature, sizeof(signature));
    // The drawn bytes are handed to the signing call as they are; no digest is computed here, so
    // dataLen is the length that gets signed.
    const ULONG rv = SKF_ExtECCSign(deviceHandles.hDev.load(), &pair->privateKey, data->data(),
                                    static_cast<ULONG>(data->size()), &signature);
    if (rv != SAR_OK) {
        QLOG(INFO, "SKF_ExtECCSign failed, ret = 0x%08x.", static_cast<unsigned>(rv));
        return rv;
    }
    // r comes first, then s, each without its 32 leading bytes: 64 elements in all.
    appendBytes(signature.r + ECC_VALUE, ECC_VALUE, reply->mutable_cipherdata());
    appendBytes(signature.s + ECC_VALUE, ECC_VALUE, reply->mutable_cipherdata());
    return 0;
}

ResultCode sm2Collect(uint32_t type, uint32_t dataLen, Sm2DataCollectorReply *reply) {
    // The range test relies on the SM2 collect types having consecutive values from key pair to
    // verify. A type added between them would pass it and, unless handled below, end up in
    // sm2Sign.
    if (type < COLLECT_SM2_KEY_PAIR || type > COLLECT_SM2_VERIFY) {
        QLOG(INFO, "DataCollectorType is invalid.");
        return SAR_FAIL;
    }
    // A bare key pair draws no data, so dataLen is not looked at and may be 0 for that type.
    if (type != COLLECT_SM2_KEY_PAIR) {
        if (ResultCode rv = checkDataLength(dataLen)) return rv;
    }
    KeyPair pair;
    if (ResultCode rv = generateKeyPair(&pair, reply->mutable_pubkey(), reply->mutable_privkey())) {
        return rv;
    }
    if (type == COLLECT_SM2_KEY_PAIR) return 0;
    Secret data(dataLen);
    if (ResultCode rv = drawRandom(&data, reply->mutable_plaindata())) return rv;
    // Encryption and decryption samples are made the same way: both need a plaintext with its
    // matching ciphertext, and only the direction in which the client uses them differs. The same
    // holds for the signature types below.
    if (type == COLLECT_SM2_ENCRYPT || type == COLLECT_SM2_DECRYPT) {
        return sm2Encrypt(pair, &data, reply);
    }
    return sm2Sign(&pair, &data, reply);
}

ResultCode sm3Collect(uint32_t type, uint32_t dataLen, Sm3DataCollectorReply *reply) {
    if (ResultCode rv = checkDataLength(dataLen)) return rv;
    Secret message(dataLen);
    if (ResultCode rv = drawRandom(&message, reply->mutable_message())) return rv;
    // Only this type brings in a key pair and a signer id; each other value of type gives the
    // digest of the message alone.
    const bool withId = type == COLLECT_SM3_DIGEST_WITH_ID;
    // Declared outside the if because the digest call below takes pointers to them, which must
    // outlive the block that fills them.
    KeyPair pair;
    Secret signerId(SIGNER_ID_LENGTH);
    if (withId) {
        if (ResultCode rv =
                generateKeyPair(&pair, reply->mutable_pubkey(), reply->mutable_privkey())) {
            return rv;
        }
        if (ResultCode rv = drawRandom(&signerId, reply->mutable_pubid())) return rv;
    }
    PrimitiveOutput digest;
    // Without an id, the key and id pointers are null and the id length is 0, so the zeroed
    // placeholders never reach the digest. With one, the digest gets the public key and the 16 id
    // bytes that were just put in the reply.
    const ResultCode rv = sm3Digest(message.data(), static_cast<ULONG>(message.size()),
                                    &digest.data, &digest.length, SINGLE, 1, SGD_SM3,
                                    withId ? &pair.publicKey : nullptr,
                                    withId ? signerId.data() : nullptr,
                                    withId ? static_cast<ULONG>(signerId.size()) : 0);
    // A success code with no buffer counts as a failure too and is turned into SAR_FAIL, so that
    // ret is not 0 while the digest is absent.
    if (rv != 0 || digest.data == nullptr) {
        QLOG(TEST, "SM3 digital summary interface not returning data correctly.");
        return rv != 0 ? rv : SAR_FAIL;
    }
    payload::writeByteArray(digest.data, digest.length, reply->mutable_digest());
    return 0;
}

ResultCode sm4Collect(uint32_t type, uint32_t dataLen, Sm4DataCollectorReply *reply) {
    const bool ecb = type == COLLECT_SM4_ECB_ENCRYPT || type == COLLECT_SM4_ECB_DECRYPT;
    const bool cbc = type == COLLECT_SM4_CBC_ENCRYPT || type == COLLECT_SM4_CBC_DECRYPT;
    // The MAC type is neither ecb nor cbc, so it has to be named here. An unknown type is refused
    // before any random bytes are drawn.
    if (!ecb && !cbc && type != COLLECT_SM4_MAC) {
        QLOG(INFO, "DataCollectorType is invalid.");
        return SAR_FAIL;
    }
    if (ResultCode rv = checkDataLength(dataLen)) return rv;
    Secret key(SM4_KEY_LENGTH);
    Secret iv(SM4_IV_LENGTH);
    Secret data(dataLen);
    if (ResultCode rv = drawRandom(&key, reply->mutable_key())) return rv;
    // An IV is drawn and reported for ECB as well, although the ECB branch below does not use it.
    if (ResultCode rv = drawRandom(&iv, reply->mutable_iv())) return rv;
    if (ResultCode rv = drawRandom(&data, reply->mutable_plaindata())) return rv;

    KeyObject keyObject;
    // The MAC shares the CBC key object with the CBC types; only the two ECB types ask for the ECB
    // algorithm.
    const ULONG rv = SKF_SetSymmKey(deviceHandles.hDev.load(), key.data(),
                                    ecb ? SGD_SM4_ECB : SGD_SM4_CBC, &keyObject.handle);
    if (rv != SAR_OK) {
        QLOG(INFO, "SKF_SetSymmKey failed, ret = 0x%08x.", static_cast<unsigned>(rv));
        return rv;
    }
    PrimitiveOutput output;
    if (type == COLLECT_SM4_MAC) {
        // sm4Mac gets a copy because Secret hands out its vector only as const. The copy is a
        // separate buffer, outside the care of iv, and so needs its own guard.
        std::vector<BYTE> macIv(iv.bytes());
        WipeGuard wipeIv(macIv);
        const ResultCode macRv = sm4Mac(keyObject.handle, macIv, data.data(),
                                        static_cast<ULONG>(data.size()), &output.data,
                                        &output.length, SINGLE, 1);
        if (macRv != 0) {
            QLOG(INFO, "sm4Mac failed, ret = 0x%08x.", static_cast<unsigned>(macRv));
            return macRv;
        }
    } else {
        // Zeroed at the start, which is what ECB relies on: it leaves IV and IVLen at 0, and only
        // CBC fills them in.
        BLOCKCIPHERPARAM param{};
        WipeGuard wipeParam(&param, sizeof(param));
        if (cbc) {
            std::memcpy(param.IV, iv.data(), SM4_IV_LENGTH);
            param.IVLen = SM4_IV_LENGTH;
        }
        // PKCS#7 lets dataLen be other than a multiple of 16. It adds 1 to 16 bytes, so 100 bytes
        // of data become 112, and 32 become 48 because a full block is added when the data already
        // fits.
        param.PaddingType = PADDING_PKCS7;
        const ResultCode encryptRv = sm4Encrypt(keyObject.handle, param, data.data(),
                                                static_cast<ULONG>(data.size()), &output.data,
                                                &output.length, SINGLE, 0);
        if (encryptRv != 0) {
            QLOG(INFO, "sm4Encrypt failed, ret = 0x%08x.", static_cast<unsigned>(encryptRv));
            return encryptRv;
        }
    }
    // Both branches meet here with their result in output, which still owns the buffer while it is
    // copied and releases it on return.
    payload::writeByteArray(output.data, output.length, reply->mutable_cipherdata());
    return 0;
}

// The common check: a ready module and a user's session.
template <class Request>
uint32_t checkRequest(const Request &request) {
    return validateSession(request.sid(), request.token(), STATE_SELF_TEST, RoleRule::USER_ONLY);
}

}  // namespace

grpc::Status DataCollectorServiceImpl::Sm2DataCollector(grpc::ServerContext *,
                                                        const Sm2DataCollectorReq *request,
                                                        Sm2DataCollectorReply *reply) {
    // The lambda captures by reference and reports each refusal or device error through ret, with
    // a gRPC status of OK. A client therefore has to look at ret, not just at the status.
    return guardedCall("Sm2DataCollector", [&] {
        uint32_t rv = checkRequest(*request);
        if (rv == 0) rv = sm2Collect(request->collecttype(), request->datalen(), reply);
        reply->set_ret(rv);
        return grpc::Status::OK;
    });
}

grpc::Status DataCollectorServiceImpl::Sm3DataCollector(grpc::ServerContext *,
                                                        const Sm3DataCollectorReq *request,
                                                        Sm3DataCollectorReply *reply) {
    return guardedCall("Sm3DataCollector", [&] {
        uint32_t rv = checkRequest(*request);
        // Runs only when the session check gave 0; otherwise its code goes straight to ret and the
        // device is not asked for anything.
        if (rv == 0) rv = sm3Collect(request->collecttype(), request->datalen(), reply);
        reply->set_ret(rv);
        return grpc::Status::OK;
    });
}

grpc::Status DataCollectorServiceImpl::Sm4DataCollector(grpc::ServerContext *,
                                                        const Sm4DataCollectorReq *request,
                                                        Sm4DataCollectorReply *reply) {
    return guardedCall("Sm4DataCollector", [&] {
        uint32_t rv = checkRequest(*request);
        // An unknown type or a dataLen out of range is turned down before the first draw, so such
        // a reply carries nothing but ret.
        if (rv == 0) rv = sm4Collect(request->collecttype(), request->datalen(), reply);
        reply->set_ret(rv);
        return grpc::Status::OK;
    });
}

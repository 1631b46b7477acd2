/*
 * Carries out the SM2, SM3, SM4, random and session-key calls. All but GenRandomNum run through
 * userCall, which admits a user's session and hands the body a SessionKeyUse: request data is
 * mostly unwrapped with it, given to a key primitive, and the result wrapped again for the reply.
 * Calls on the user container log in first, and those that check a key pair hold KeyPairUse from
 * before the check until the pair has been used. The two session-key calls replace the key the
 * others wrap with, under holdKey. Buffers and handles are released by scope, so an early return
 * needs no clean-up.
 */
#include "server/CryptoServiceImpl.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "KeyManager/DeviceHandles.h"
#include "KeyManager/KeyPrimitives.h"
#include "Logger/Logger.h"
#include "Payload/ByteArray.h"
#include "Payload/PayloadLimits.h"
#include "manager/Manager.h"
#include "manager/ModuleState.h"
#include "server/CryptoKeyRights.h"
#include "server/CryptoServiceSupport.h"
#include "server/SessionCheck.h"
#include "util/ResultCode.h"
#include "util/WipeGuard.h"

using namespace crypto_service;

namespace {

// Passed through keyPairCheck to keyConsistencyTest as its KeyCheckType, so the numbers must stay
// those that test knows. checkAndLogin also picks its log text by them.
constexpr int KEY_CHECK_SIGN = 1;
constexpr int KEY_CHECK_ENCRYPT = 2;

// A buffer allocated by a key primitive: wiped and freed when released.
struct PrimitiveBuffer {
    // Filled by a primitive through &data and &length. Both start empty, so a primitive that fails
    // before allocating leaves nothing to release. The length must stay the allocated content's,
    // since the wipe goes by it, and the memory is returned with free, not delete.
    BYTE *data = nullptr;
    ULONG length = 0;
    PrimitiveBuffer() = default;
    PrimitiveBuffer(const PrimitiveBuffer &) = delete;
    PrimitiveBuffer &operator=(const PrimitiveBuffer &) = delete;
    ~PrimitiveBuffer() {
        if (data != nullptr) {
            secureWipe(data, length);
            std::free(data);
        }
    }
};

// A key object made for one call, closed on every path.
struct CallKey {
    // Whoever passes the handle on to the session must set it to nullptr here afterwards, as the
    // two session-key calls do; otherwise the destructor would close a key the session still uses.
    HANDLE handle = nullptr;
    CallKey() = default;
    CallKey(const CallKey &) = delete;
    CallKey &operator=(const CallKey &) = delete;
    ~CallKey() {
        if (handle != nullptr) SKF_CloseHandle(handle);
    }
};

// Holds a key or signature structure that starts as zeros and is wiped when its scope ends, on
// early returns too. The wipe overwrites the raw bytes, so T must be a plain structure without
// members that own memory. Copying is ruled out so that no second instance appears unnoticed.
template <class T>
struct ZeroedValue {
    T value{};
    ZeroedValue() = default;
    ZeroedValue(const ZeroedValue &) = delete;
    ZeroedValue &operator=(const ZeroedValue &) = delete;
    ~ZeroedValue() { secureWipe(&value, sizeof value); }
};

// A value the service does not know is not refused: whatever is not SINGLE is treated as MULTI.
PGROUPTYPE groupTypeOf(uint32_t wire) { return wire == SINGLE ? SINGLE : MULTI; }

// Runs a user-only handler: the session check, then body with the session's
// key at hand; any failure leaves only ret in the reply.
template <class Request, class Reply, class Body>
grpc::Status userCall(const char *method, const Request &request, Reply *reply, Body &&body) {
    return guardedCall(method, [&] {
        std::shared_ptr<Session> session;
        ResultCode rv = validateSession(request.sid(), request.token(), STATE_SELF_TEST,
                                        RoleRule::USER_ONLY, &session);
        if (rv == 0) {
            // The session is moved into use, which lives until body has returned, so the body can
            // rely on it throughout. A refused session does not get this far and body is not run.
            SessionKeyUse use(std::move(session));
            rv = body(use);
        }
        // A body may have filled part of the reply before it failed. Clear removes that part but
        // resets ret as well, so the code has to be set after it.
        if (rv != 0) reply->Clear();
        reply->set_ret(rv);
        return grpc::Status::OK;
    });
}

// The key-pair check, then the user PIN login; the caller holds KeyPairUse
// until it has used the pair. The login registry keeps the logins of calls
// side by side apart: the check's own login ends when it returns, and no other
// call's end can clear the state while login is held.
ResultCode checkAndLogin(int keyCheckType, ApplicationLoginScope &login) {
    ResultCode rv = keyPairCheck(keyCheckType);
    if (rv != 0) {
        if (keyCheckType == KEY_CHECK_SIGN) {
            QLOG(CRYPTO, "sm2 key consistency test failed: 0x%08x.", rv);
        } else {
            QLOG(CRYPTO, "sm2 ENC key consistency test failed: 0x%08x.", rv);
        }
        return rv;
    }
    return keyChangeUser(login);
}

// Reads r and then s, back to back, the layout Sm2SignData sends. With halves of 64 bytes, s would
// start at offset 64. A shorter image is refused because the copies would read past its end; bytes
// beyond SIGNATURE_IMAGE are ignored.
ResultCode signatureFromImage(const std::vector<uint8_t> &image, ECCSIGNATUREBLOB *signature) {
    if (image.size() < SIGNATURE_IMAGE) return ERR_BAD_PARAM;
    std::memcpy(signature->r, image.data(), sizeof signature->r);
    std::memcpy(signature->s, image.data() + sizeof signature->r, sizeof signature->s);
    return 0;
}

// Sm4Encrypt and Sm4Decrypt differ only in direction and field names.
template <class Request>
ResultCode sm4Cipher(SessionKeyUse &use, const Request &request,
                     const google::protobuf::RepeatedField<uint32_t> &paramField,
                     const google::protobuf::RepeatedField<uint32_t> &dataField, bool encrypt,
                     DataReply *reply) {
    std::vector<uint8_t> paramImage;
    std::vector<uint8_t> data;
    WipeGuard paramGuard(paramImage);
    WipeGuard dataGuard(data);
    // The parameters are short, so their wrapped form is limited to MAX_SHORT_WRAPPED, while the
    // data goes by the default limit of unwrap. If the parameters fail, the data is not unwrapped
    // at all.
    ResultCode rv = use.unwrap(paramField, &paramImage, MAX_SHORT_WRAPPED);
    if (rv == 0) rv = use.unwrap(dataField, &data);
    if (rv != 0) return rv;
    // The size is tested before the copy below, which takes SM4_PARAM_IMAGE bytes whatever
    // arrived. A longer image is accepted and its tail ignored; empty data is refused.
    if (paramImage.size() < SM4_PARAM_IMAGE || data.empty()) return ERR_BAD_PARAM;
    ZeroedValue<BLOCKCIPHERPARAM> param;
    std::memcpy(&param.value, paramImage.data(), SM4_PARAM_IMAGE);
    // IVLen is a number from inside the client's image and says nothing about the image's size, so
    // it needs a bound of its own before a primitive uses it.
    if (param.value.IVLen > MAX_IV_LEN) return ERR_BAD_PARAM;

    // Declared before the key and the output, so it is destroyed after them: the key object is
    // closed while the login is still held.
    ApplicationLoginScope login;

    rv = keyChangeUser(login);
    if (rv != 0) return rv;
    CallKey key;
    // The algorithm is reduced to two cases: algid 0 passes 0, and every other value passes 1. The
    // key itself comes from the request's encryptkey field and its handle is closed by key when
    // the call ends.
    rv = use.setSymmKey(request.algid() != 0 ? 1 : 0, &key.handle,
                                  request.encryptkey().data(),
                                  static_cast<size_t>(request.encryptkey_size()));
    if (rv != 0) return rv;

    PrimitiveBuffer out;
    const int role = static_cast<int>(use.role());
    if (encrypt) {
        rv = sm4Encrypt(key.handle, param.value, data.data(), static_cast<ULONG>(data.size()),
                        &out.data, &out.length, groupTypeOf(request.grouptype()),
                        request.groupnum());
        if (rv != 0) QLOG(CRYPTO, "sm4 encrypt failed: 0x%08x, role type: %d.", rv, role);
    } else {
        // The argument order differs from sm4Encrypt: here the output pointers come before the
        // input. Swapping them by analogy would mix up the two buffers.
        rv = sm4Decrypt(key.handle, param.value, &out.data, &out.length, data.data(),
                        static_cast<ULONG>(data.size()), groupTypeOf(request.grouptype()),
                        request.groupnum());
        if (rv != 0) QLOG(CRYPTO, "sm4 decrypt failed: 0x%08x, role type: %d.", rv, role);
    }
    if (rv != 0) return rv;
    // Success is logged only after the result has been wrapped, so a success record means the
    // reply holds the data.
    rv = use.wrap(out.data, out.length, reply->mutable_replydata());
    if (rv != 0) return rv;
    if (encrypt) {
        QLOG(CRYPTO, "sm4 encrypt success, role type: %d.", role);
    } else {
        QLOG(CRYPTO, "sm4 decrypt success, role type: %d.", role);
    }
    return 0;
}

}  // namespace

grpc::Status CryptoServiceImpl::GenRandomNum(grpc::ServerContext *, const GenRandomRequest *request,
                                             GenRandomReply *reply) {
    return guardedCall("GenRandomNum", [&] {
        // This handler does not use userCall: it looks the caller up by token alone and asks for
        // no particular role. The tests run from left to right, so the manager is known to exist
        // before its sessionManager is read, and that before a session is searched for.
        Manager *manager = managerInstance;
        ResultCode rv = 0;
        if (manager == nullptr || Manager::getState() <= STATE_SELF_TEST ||
            manager->sessionManager == nullptr) {
            rv = ERR_NOT_READY;
        } else if (manager->sessionManager->findLoggedInSession(request->token()) == nullptr) {
            rv = ERR_BAD_TOKEN;
        } else if (request->randomlen() > payload::MAX_BYTE_ARRAY_LENGTH) {
            // The length comes from the wire: refuse it before allocating.
            rv = ERR_BAD_PARAM;
        }
        std::vector<uint8_t> random;
        if (rv == 0) {
            try {
                // The limit above keeps the size reasonable, but the memory may still be lacking;
                // that is answered with ENOMEM in ret instead of letting the exception leave the
                // handler's body.
                random.assign(request->randomlen(), 0);
            } catch (const std::bad_alloc &) {
                rv = ENOMEM;
            }
        }
        if (rv == 0) rv = genValidRandom(request->randomlen(), random.data());
        // The reply is written only once the random bytes are there, so a failure carries nothing
        // but ret and no Clear is needed.
        if (rv == 0) payload::writeByteArray(random, reply->mutable_random());
        reply->set_ret(rv);
        return grpc::Status::OK;
    });
}

grpc::Status CryptoServiceImpl::GenEccKeypair(grpc::ServerContext *, const GeneralRequest *request,
                                              GenEccKeypairReply *reply) {
    // The pair is made for the caller and not stored in the user container. That is why there is
    // no PIN login and no KeyPairUse here: the pairs other calls share are not touched.
    return userCall("GenEccKeypair", *request, reply, [&](SessionKeyUse &) -> ResultCode {
        ZeroedValue<ECCPRIVATEKEYBLOB> privateKey;
        ZeroedValue<ECCPUBLICKEYBLOB> publicKey;
        ResultCode rv =
            SKF_GenExtECCKey(deviceHandles.hDev.load(), 256, &privateKey.value, &publicKey.value);
        if (rv != SAR_OK) {
            QLOG(INFO, "SKF_GenExtECCKey failed, ret = 0x%08x.", rv);
            return rv;
        }
        eccPublicKeyToProto(publicKey.value, reply->mutable_pubkey());
        reply->mutable_privkey()->set_bitlen(privateKey.value.BitLen);
        payload::writeByteArray(privateKey.value.PrivateKey, ECC_PRIVATE_KEY,
                                reply->mutable_privkey()->mutable_privatekey());
        return 0;
    });
}

grpc::Status CryptoServiceImpl::Sm2SignData(grpc::ServerContext *, const Sm2SignDataReq *request,
                                            Sm2SignDataReply *reply) {
    return userCall("Sm2SignData", *request, reply, [&](SessionKeyUse &use) -> ResultCode {
        // An empty field is refused before the unwrapping, the key-pair check and the login, which
        // cost far more. The unwrapped data is tested again below, since a field with content may
        // still unwrap to nothing.
        if (request->origdata_size() == 0) return ERR_BAD_PARAM;
        std::vector<uint8_t> data;
        WipeGuard dataGuard(data);
        ResultCode rv = use.unwrap(request->origdata(), &data);
        if (rv != 0) return rv;
        if (data.empty()) return ERR_BAD_PARAM;
        ZeroedValue<ECCSIGNATUREBLOB> signature;
        {
            // The block limits how long the pairs and the login are held: both end before the
            // signature is wrapped, so a waiting replacement is not kept back by that work. The
            // login is declared second and thus ends first, while the pairs are still held.
            KeyPairUse pairs(KeyPairUse::Mode::Use);
            ApplicationLoginScope login;
            rv = checkAndLogin(KEY_CHECK_SIGN, login);
            if (rv != 0) return rv;
            rv = sm2SignData(ROLE_USER, data.data(), static_cast<ULONG>(data.size()),
                             &signature.value);
        }
        if (rv != 0) {
            QLOG(CRYPTO, "sm2 sign data failed: 0x%08x.", rv);
            return rv;
        }
        // Sends the first SIGNATURE_IMAGE bytes of the structure as they lie in memory, r and then
        // s, which signatureFromImage reads back. The last argument is true for SM2 signatures and
        // cipher blobs in both directions; wrapping and unwrapping should keep it the same.
        rv = use.wrap(reinterpret_cast<const uint8_t *>(&signature.value), SIGNATURE_IMAGE,
                      reply->mutable_signdata(), true);
        if (rv != 0) {
            QLOG(CRYPTO, "encrypt signature blob failed: 0x%08x.", rv);
            return rv;
        }
        QLOG(CRYPTO, "sm2 sign data success.");
        return 0;
    });
}

grpc::Status CryptoServiceImpl::Sm2VerifyData(grpc::ServerContext *,
                                              const Sm2VerifyDataReq *request, Ack *reply) {
    return userCall("Sm2VerifyData", *request, reply, [&](SessionKeyUse &use) -> ResultCode {
        if (request->origdata_size() == 0) return ERR_BAD_PARAM;
        std::vector<uint8_t> image;
        // The signature is unwrapped and tested before the data, so a malformed one is refused
        // without unwrapping what may be a much larger field.
        ZeroedValue<ECCSIGNATUREBLOB> signature;
        // An image that cannot be unwrapped is a bad parameter, without a record.
        if (use.unwrap(request->signdata(), &image, MAX_SHORT_WRAPPED, true) != 0 ||
            signatureFromImage(image, &signature.value) != 0) {
            return ERR_BAD_PARAM;
        }
        std::vector<uint8_t> data;
        WipeGuard dataGuard(data);
        ResultCode rv = use.unwrap(request->origdata(), &data);
        if (rv != 0) return rv;
        if (data.empty()) return ERR_BAD_PARAM;
        // Unlike in Sm2SignData there is no inner block: after the verification nothing is left to
        // wrap, so the pairs and the login are simply held to the end of the body.
        KeyPairUse pairs(KeyPairUse::Mode::Use);
        ApplicationLoginScope login;
        rv = checkAndLogin(KEY_CHECK_SIGN, login);
        if (rv != 0) return rv;
        rv = sm2VerifyData(ROLE_USER, data.data(), static_cast<ULONG>(data.size()),
                           &signature.value);
        if (rv != 0) {
            QLOG(CRYPTO, "sm2 verify data failed: 0x%08x.", rv);
        } else {
            QLOG(CRYPTO, "sm2 verify data success.");
        }
        // A signature that does not match is not a separate field in the reply: its code comes
        // back in ret like any other failure, and 0 means it was verified.
        return rv;
    });
}

grpc::Status CryptoServiceImpl::Sm2EncryptData(grpc::ServerContext *,
                                               const Sm2EncryptDataReq *request,
                                               Sm2EncryptDataReply *reply) {
    return userCall("Sm2EncryptData", *request, reply, [&](SessionKeyUse &use) -> ResultCode {
        std::vector<uint8_t> data;
        WipeGuard dataGuard(data);
        ResultCode rv = use.unwrap(request->origdata(), &data);
        if (rv != 0) return rv;
        // The cipher buffer has room for MAX_SM2_CIPHER bytes.
        if (data.empty() || data.size() > MAX_SM2_PLAINTEXT) return ERR_BAD_PARAM;
        CipherBlobArea cipher;
        {
            KeyPairUse pairs(KeyPairUse::Mode::Use);
            ApplicationLoginScope login;
            rv = checkAndLogin(KEY_CHECK_ENCRYPT, login);
            if (rv != 0) return rv;
            // The encryption uses the container's own pair, so the check is the one for
            // KEY_CHECK_ENCRYPT, and the pair must not be replaced between the check and this
            // line.
            rv = sm2EncryptData(data.data(), static_cast<ULONG>(data.size()), cipher.blob());
        }
        if (rv != 0) {
            QLOG(CRYPTO, "sm2 encrypt failed: 0x%08x.", rv);
            return rv;
        }
        std::vector<uint8_t> image = cipher.image();
        // An empty image stands for a blob that could not be turned into one. It becomes
        // ERR_BAD_PARAM here, so the call cannot report success without a cipher.
        rv = image.empty() ? ERR_BAD_PARAM
                           : use.wrap(image.data(), image.size(), reply->mutable_cipherdata(), true);
        if (rv != 0) {
            QLOG(CRYPTO, "encrypt cipher blob failed: 0x%08x.", rv);
            QLOG(CRYPTO, "encrypt ECC cipher failed: 0x%08x.", rv);
            return rv;
        }
        QLOG(CRYPTO, "sm2 encrypt success.");
        return 0;
    });
}

grpc::Status CryptoServiceImpl::Sm2DecryptData(grpc::ServerContext *,
                                               const Sm2DecryptDataReq *request, DataReply *reply) {
    return userCall("Sm2DecryptData", *request, reply, [&](SessionKeyUse &use) -> ResultCode {
        std::vector<uint8_t> image;
        ResultCode rv = use.unwrap(request->cipherdata(), &image, MAX_SHORT_WRAPPED, true);
        if (rv != 0) {
            // The record keeps the code of the failed unwrapping, while the client is told only
            // ERR_BAD_PARAM.
            QLOG(CRYPTO, "sm4 decrypt failed: 0x%08x", rv);
            return ERR_BAD_PARAM;
        }
        CipherBlobArea cipher;
        if (!cipher.take(image)) return ERR_BAD_PARAM;
        std::vector<uint8_t> plain(MAX_SM2_CIPHER, 0);
        WipeGuard plainGuard(plain);
        // Goes in as the room in plain and comes back as the length of the plaintext. plain stays
        // at its full size, so only the first plainLength bytes are meant for the reply.
        ULONG plainLength = static_cast<ULONG>(plain.size());
        {
            KeyPairUse pairs(KeyPairUse::Mode::Use);
            ApplicationLoginScope login;
            rv = checkAndLogin(KEY_CHECK_ENCRYPT, login);
            if (rv != 0) return rv;
            rv = sm2DecryptData(cipher.blob(), plain.data(), &plainLength);
        }
        if (rv != 0) {
            QLOG(CRYPTO, "sm2 decrypt failed: 0x%08x.", rv);
            return rv;
        }
        // The returned length is compared with the buffer before wrap reads that many bytes; a
        // larger one would make it read past the end.
        if (plainLength > plain.size()) return ERR_BAD_PARAM;
        rv = use.wrap(plain.data(), plainLength, reply->mutable_replydata());
        if (rv != 0) return rv;
        QLOG(CRYPTO, "sm2 decrypt success.");
        return 0;
    });
}

grpc::Status CryptoServiceImpl::Sm2ExportPubkey(grpc::ServerContext *,
                                                const Sm2ExportPubkeyReq *request,
                                                Sm2ExportPubkeyReply *reply) {
    return userCall("Sm2ExportPubkey", *request, reply, [&](SessionKeyUse &) -> ResultCode {
        PrimitiveBuffer exported;
        ResultCode rv;
        {
            // Reading a public key needs the login but neither the key-pair check nor KeyPairUse,
            // since nothing here depends on the two halves matching. The login ends before the
            // result is converted.
            ApplicationLoginScope login;
            rv = keyChangeUser(login);
            if (rv != 0) return rv;
            rv = exportPublicKey(ROLE_USER, request->signflag() ? TRUE : FALSE, &exported.data,
                                 &exported.length);
        }
        // Two failures meet here: a code from the primitive, which is returned as it is, and a
        // result too short for the structure. If the primitive answers 0 with 10 bytes, the client
        // gets ERR_NO_SIGN_PUBKEY, whichever of the two keys it asked for.
        if (rv != 0 || exported.length < sizeof(ECCPUBLICKEYBLOB)) {
            QLOG(CRYPTO, "sm2 export public key failed.");
            return rv != 0 ? rv : ERR_NO_SIGN_PUBKEY;
        }
        // Copied into a structure instead of casting the byte pointer, so the fields are read from
        // properly aligned memory.
        ECCPUBLICKEYBLOB blob{};
        std::memcpy(&blob, exported.data, sizeof blob);
        eccPublicKeyToProto(blob, reply->mutable_pubkey());
        QLOG(CRYPTO, "sm2 export public key success.");
        return 0;
    });
}

grpc::Status CryptoServiceImpl::Sm3Digest(grpc::ServerContext *, const Sm3DigestReq *request,
                                          DataReply *reply) {
    return userCall("Sm3Digest", *request, reply, [&](SessionKeyUse &use) -> ResultCode {
        // Both conditions are needed: withpubkey set but pubid empty gives a plain digest of the
        // data, and so does a pubid sent without withpubkey. In that case the key and id in the
        // request are not looked at.
        const bool idMode = request->withpubkey() && request->pubid_size() != 0;
        if (request->origdata_size() == 0) return ERR_BAD_PARAM;
        ECCPUBLICKEYBLOB publicKey{};
        if (idMode && request->has_pubkey()) {
            ResultCode rv = eccPublicKeyFromProto(request->pubkey(), &publicKey);
            if (rv != 0) return rv;
        }
        std::vector<uint8_t> data;
        WipeGuard dataGuard(data);
        ResultCode rv = use.unwrap(request->origdata(), &data);
        if (rv != 0) return rv;
        if (data.empty()) return ERR_BAD_PARAM;
        std::vector<uint8_t> signerId;
        if (idMode) {
            rv = use.unwrap(request->pubid(), &signerId, MAX_SHORT_WRAPPED);
            // Two bytes hold at most 65535 bits, so no id above 8191 bytes could be expressed:
            // 8191 * 8 is 65528 and fits, 8192 * 8 is 65536 and does not.
            if (rv != 0) return rv;
            // The signer value carries the id's length in bits in two bytes.
            if (signerId.size() > MAX_SIGNER_ID) return ERR_BAD_PARAM;
            QLOG(CRYPTO, "sm3 digest with pubkey.");
        }
        PrimitiveBuffer digest;
        // A plain digest passes null, null and 0 for the key, the id and its length. No key of the
        // user container takes part either way, so the call does without the PIN login and
        // KeyPairUse.
        rv = sm3Digest(data.data(), static_cast<ULONG>(data.size()), &digest.data, &digest.length,
                       groupTypeOf(request->grouptype()), request->groupnum(), SGD_SM3,
                       idMode ? &publicKey : nullptr, idMode ? signerId.data() : nullptr,
                       idMode ? static_cast<ULONG>(signerId.size()) : 0);
        if (rv != 0) {
            QLOG(CRYPTO, "sm3 hash failed: 0x%8x.", rv);
            return rv;
        }
        rv = use.wrap(digest.data, digest.length, reply->mutable_replydata());
        if (rv != 0) return rv;
        QLOG(CRYPTO, "sm3 hash success.");
        return 0;
    });
}

grpc::Status CryptoServiceImpl::Sm2ImportKeyPair(grpc::ServerContext *,
                                                 const Sm2ImpKpRequest *request, Ack *reply) {
    return userCall("Sm2ImportKeyPair", *request, reply, [&](SessionKeyUse &use) -> ResultCode {
        if (!request->has_pubkey()) return ERR_BAD_PARAM;
        std::vector<uint8_t> scalar;
        WipeGuard scalarGuard(scalar);
        ResultCode rv = use.unwrap(request->privkey(), &scalar, MAX_SHORT_WRAPPED);
        if (rv != 0) return rv;
        // The upper bound protects the copy below, which writes as many bytes as were unwrapped
        // into a field of ECC_PRIVATE_KEY bytes.
        if (scalar.empty() || scalar.size() > ECC_PRIVATE_KEY) return ERR_BAD_PARAM;
        ZeroedValue<ECCPUBLICKEYBLOB> publicKey;
        rv = eccPublicKeyFromProto(request->pubkey(), &publicKey.value);
        if (rv != 0) return rv;
        ZeroedValue<ECCPRIVATEKEYBLOB> privateKey;
        privateKey.value.BitLen = 256;
        std::memcpy(privateKey.value.PrivateKey, scalar.data(), scalar.size());
        // Taken only after the request has been read and checked, because from the moment a
        // replacement waits, new calls on the pairs wait too; a malformed request should not cause
        // that. There is no key-pair check, as the present pair is about to be replaced.
        KeyPairUse pairs(KeyPairUse::Mode::Replace);
        ApplicationLoginScope login;
        rv = keyChangeUser(login);
        if (rv != 0) return rv;
        rv = sm2ImportKeyPair(ROLE_USER, &privateKey.value, &publicKey.value);
        if (rv != 0) {
            QLOG(CRYPTO, "import key pair failed: 0x%08x.", rv);
        } else {
            QLOG(CRYPTO, "import key pair success.");
        }
        return rv;
    });
}

grpc::Status CryptoServiceImpl::Sm4Mac(grpc::ServerContext *, const Sm4MacReq *request,
                                       DataReply *reply) {
    return userCall("Sm4Mac", *request, reply, [&](SessionKeyUse &use) -> ResultCode {
        if (request->origdata_size() == 0) return ERR_BAD_PARAM;
        // The MAC key comes wrapped in the request and serves this call only; the session's key is
        // used just to unwrap the fields and wrap the result.
        std::vector<uint8_t> iv;
        std::vector<uint8_t> keyBytes;
        WipeGuard ivGuard(iv);
        WipeGuard keyGuard(keyBytes);
        ResultCode rv = use.unwrap(request->iv(), &iv, MAX_SHORT_WRAPPED);
        if (rv == 0) rv = use.unwrap(request->key(), &keyBytes, MAX_SHORT_WRAPPED);
        if (rv != 0) return rv;
        // The IV's length is the key primitive's to refuse, with the key's code.
        if (keyBytes.size() < SM4_KEY) return ERR_BAD_PARAM;
        CallKey key;
        // SKF_SetSymmKey takes no length and reads a whole key from the pointer, so the test for
        // SM4_KEY bytes must come before it. Bytes after the first SM4_KEY are not used. This
        // works on the device without the user container, so no login is opened.
        rv = SKF_SetSymmKey(deviceHandles.hDev.load(), keyBytes.data(), SGD_SM4_CBC, &key.handle);
        if (rv != SAR_OK) {
            QLOG(TEST, "SKF_SetSymmKey Error, rv=0x%08x.", rv);
            return rv;
        }
        std::vector<uint8_t> data;
        WipeGuard dataGuard(data);
        rv = use.unwrap(request->origdata(), &data);
        if (rv != 0) return rv;
        if (data.empty()) return ERR_BAD_PARAM;
        PrimitiveBuffer mac;
        // The IV is handed over as a vector, so its length travels with it for the primitive to
        // judge.
        rv = sm4Mac(key.handle, iv, data.data(), static_cast<ULONG>(data.size()), &mac.data,
                    &mac.length, groupTypeOf(request->grouptype()), request->groupnum());
        if (rv != 0) {
            QLOG(CRYPTO, "sm3 mac failed: 0x%08x", rv);
            return rv;
        }
        rv = use.wrap(mac.data, mac.length, reply->mutable_replydata());
        if (rv != 0) return rv;
        QLOG(CRYPTO, "sm3 mac success");
        return 0;
    });
}

grpc::Status CryptoServiceImpl::Sm4Encrypt(grpc::ServerContext *, const Sm4EncryptReq *request,
                                           DataReply *reply) {
    return userCall("Sm4Encrypt", *request, reply, [&](SessionKeyUse &use) {
        // Only the field names and the direction are chosen here; true selects encryption, with
        // the parameters before the data.
        return sm4Cipher(use, *request, request->encryptparam(), request->origdata(), true, reply);
    });
}

grpc::Status CryptoServiceImpl::Sm4Decrypt(grpc::ServerContext *, const Sm4DecryptReq *request,
                                           DataReply *reply) {
    return userCall("Sm4Decrypt", *request, reply, [&](SessionKeyUse &use) {
        // The two fields are of the same type, so the compiler would not notice if they were
        // swapped or if the direction did not fit them.
        return sm4Cipher(use, *request, request->decryptparam(), request->encrypteddata(), false,
                         reply);
    });
}

grpc::Status CryptoServiceImpl::ExportSessionKey(grpc::ServerContext *,
                                                 const ExportSessKeyReq *request,
                                                 ExportSessKeyReply *reply) {
    return userCall("ExportSessionKey", *request, reply, [&](SessionKeyUse &use) -> ResultCode {
        if (!request->has_pubkey()) return ERR_BAD_PARAM;
        ECCPUBLICKEYBLOB peerKey{};
        ResultCode rv = eccPublicKeyFromProto(request->pubkey(), &peerKey);
        if (rv != 0) return rv;
        // The swap holds the session's key from the closing of the old key to
        // the installing of the new one: the session's other calls use one or the other.
        auto held = use.holdKey();
        // The failure returns from here on come after the drop and install nothing; only the last
        // step gives the session its new key. What can be refused from the request alone, the
        // peer's public key, is therefore tested before this point.
        use.dropKey();
        const int role = static_cast<int>(use.role());
        CipherBlobArea cipher;
        CallKey key;
        {
            // The login covers the export only and ends with this block, while held stays in force
            // to the end of the body, past installKey.
            ApplicationLoginScope login;
            rv = keyChangeUser(login);
            if (rv != 0) return rv;
            rv = exportSessionKey(ROLE_USER, static_cast<ULONG>(request->algid()), &peerKey,
                                  cipher.blob(), &key.handle);
        }
        if (rv != 0) {
            QLOG(CRYPTO, "export session key failed: 0x%08x, role type: %d.", rv, role);
            return rv;
        }
        const ECCCIPHERBLOB &blob = *cipher.blob();
        // The length is tested before it is used to read from Cipher, which has room for
        // MAX_SM2_CIPHER bytes.
        if (blob.CipherLen > MAX_SM2_CIPHER) return ERR_BAD_PARAM;
        EccCipherBlob *out = reply->mutable_cipherdata();
        // The blob is already encrypted for the peer's public key, so its fields go out as they
        // are and are not wrapped with the session's key, which has just been dropped.
        payload::writeByteArray(blob.XCoordinate, ECC_COORDINATE, out->mutable_xcoordinate());
        payload::writeByteArray(blob.YCoordinate, ECC_COORDINATE, out->mutable_ycoordinate());
        payload::writeByteArray(blob.HASH, sizeof blob.HASH, out->mutable_hash());
        out->set_cipherlen(blob.CipherLen);
        payload::writeByteArray(blob.Cipher, blob.CipherLen, out->mutable_cipher());
        // Installing comes after the reply is filled, so until then key still owns the handle and
        // closes it if anything fails. Setting it to nullptr afterwards completes the hand-over;
        // without that the session would be left with a closed key.
        use.installKey(key.handle);
        key.handle = nullptr;
        QLOG(CRYPTO, "export session key success, role type: %d.", role);
        return 0;
    });
}

grpc::Status CryptoServiceImpl::ImportSessionKey(grpc::ServerContext *,
                                                 const ImportSessKeyReq *request, Ack *reply) {
    return userCall("ImportSessionKey", *request, reply, [&](SessionKeyUse &use) -> ResultCode {
        if (request->wrapeddata_size() == 0) return ERR_BAD_PARAM;
        std::vector<uint8_t> image;
        // The blob was encrypted with SM2 for the user's key, so it is read as plain bytes, not
        // unwrapped. The limit is the largest image there can be: the header and MAX_SM2_CIPHER
        // bytes of cipher.
        if (payload::readByteArray(request->wrapeddata(), &image,
                                   CIPHER_IMAGE_HEADER + MAX_SM2_CIPHER) != 0) {
            return ERR_BAD_PARAM;
        }
        CipherBlobArea cipher;
        if (!cipher.take(image)) return ERR_BAD_PARAM;
        const int role = static_cast<int>(use.role());
        CallKey key;
        ResultCode rv;
        {
            ApplicationLoginScope login;
            rv = keyChangeUser(login);
            if (rv != 0) return rv;
            // The length passed is the used part of the blob, not the size of the area: with a
            // CipherLen of 16 it is CIPHER_IMAGE_HEADER + 16. It may be relied on because take has
            // accepted the image before.
            rv = importSessionKey(ROLE_USER, static_cast<ULONG>(request->algid()),
                                  reinterpret_cast<const BYTE *>(cipher.blob()),
                                  static_cast<ULONG>(CIPHER_IMAGE_HEADER + cipher.blob()->CipherLen),
                                  &key.handle);
        }
        if (rv != 0) {
            QLOG(CRYPTO, "import session key failed: 0x%08x, role type: %d.", rv, role);
            return rv;
        }
        {
            // The session's key is held only for the exchange itself, since the new key already
            // exists by now. A failed import returns before this block and leaves the session's
            // key as it was, unlike the export, which drops the old key first.
            auto held = use.holdKey();
            use.installKey(key.handle);
            key.handle = nullptr;
        }
        QLOG(CRYPTO, "import session key successful, role type: %d.", role);
        return 0;
    });
}

// The client's calls for random numbers, SM3 digests, SM4 MACs and SM4
// encryption: each file call reads its input, checks it against what the
// daemon can take back and forth wrapped, calls, and writes the result only
// when everything before succeeded.
#include <cstring>
#include <iostream>
#include <type_traits>

#include "CallResult.h"
#include "Client.h"
#include "ClientFiles.h"
#include "Payload/PayloadLimits.h"
#include "Sm2Files.h"
#include "command/CryptoPayload.h"
#include "util/WipeGuard.h"

namespace ClientCommand {

using namespace CryptoPayload;

namespace {

// The 44-byte block-cipher parameter image: IV (32 bytes), IVLen, PaddingType 1
// (PKCS#7), FeedBitLen 0, integers little-endian as the daemon reads them.
std::vector<uint32_t> sm4ParameterImage(const std::string &iv) {
    // Starting from zeros settles the fields that are not set below: the rest of a short IV and
    // FeedBitLen.
    std::vector<uint32_t> image(kSm4ParamImage, 0);
    // The clip keeps the copy inside the IV field; an element written past it would land in the
    // IVLen field that starts at index 32.
    const std::size_t used = iv.size() < kMaxIvBytes ? iv.size() : kMaxIvBytes;
    for (std::size_t i = 0; i < used; ++i) image[i] = static_cast<unsigned char>(iv[i]);
    const uint32_t ivLength = static_cast<uint32_t>(iv.size());
    const uint32_t padding = 1;
    // Spreads each integer over four elements, lowest byte first. With a 16-byte IV, image[32]
    // becomes 16 and image[33] to image[35] stay 0; image[36] becomes 1 for the padding type.
    for (int i = 0; i < 4; ++i) {
        image[32 + i] = (ivLength >> (8 * i)) & 0xFFu;
        image[36 + i] = (padding >> (8 * i)) & 0xFFu;
    }
    return image;
}

// Taking the array by reference fixes its length in the type, so a plain pointer or an array of
// another size does not compile.
void setCoordinate(const BYTE (&field)[ECC_MAX_XCOORDINATE_BITS_LEN / 8],
                   google::protobuf::RepeatedField<uint32_t> *out) {
    // Clearing first makes the field hold exactly kCoordinateElements entries, even if it was
    // filled before.
    out->Clear();
    for (std::size_t i = 0; i < kCoordinateElements; ++i) out->Add(field[i]);
}

// Reads the input file and checks that it fits what can travel wrapped;
// prints the reason on failure. Whether the daemon can use the data (an
// empty file, a partial block) is the daemon's to answer.
bool readInput(const std::string &path, std::vector<uint32_t> &data, std::size_t maxBytes) {
    if (readByteFile(path, data) != 0) {
        std::cout << "Failed to read input file" << std::endl;
        return false;
    }
    return checkInputLength(data.size(), maxBytes);
}

// After a call that answered `rv`: its result written to the output file only
// when the call succeeded; the call's code, or -1 when the file was not written.
int writeResult(int rv, const std::string &out, const std::vector<uint32_t> &result,
                NewFileMode mode) {
    // Passing the code on unchanged lets a caller tell a daemon's refusal from a local failure,
    // and leaves an existing output file alone.
    if (rv != 0) return rv;
    if (writeByteFile(out, result, mode) != 0) {
        std::cout << "Failed to write output file" << std::endl;
        return -1;
    }
    return 0;
}

}  // namespace

int Client::genRandomNum(int length, std::vector<uint32_t> &out) {
    // Zero and negative lengths are sorted out first, so the cast to an unsigned size only sees
    // positive values.
    if (length <= 0 || static_cast<std::size_t>(length) > payload::MAX_BYTE_ARRAY_LENGTH) {
        std::cout << "The length of random must be 1 to " << payload::MAX_BYTE_ARRAY_LENGTH
                  << " bytes." << std::endl;
        return -1;
    }
    GenRandomRequest request;
    request.set_token(token);
    request.set_randomlen(static_cast<uint32_t>(length));
    GenRandomReply reply;
    grpc::ClientContext context;
    const int rv = checkCall(cryptoStub->GenRandomNum(&context, request, &reply), reply);
    if (rv != 0) return rv;
    // An answer of the wrong length counts as a failure, and out is assigned only after this test,
    // so a caller's vector is unchanged on each error path.
    if (reply.random_size() != length) {
        std::cout << "The module answered " << reply.random_size() << " random bytes instead of "
                  << length << std::endl;
        return -1;
    }
    out.assign(reply.random().begin(), reply.random().end());
    return 0;
}

// Reads the file and the optional public key, then leaves the request to sm3Digest. With no key
// path the blob stays zeroed.
int Client::sm3DigestFile(const std::string &in, const std::string &out,
                          const std::string &pubkeyPath, const std::string &id, int groupType,
                          int groupCount) {
    std::vector<uint32_t> data;
    if (!readInput(in, data, kMaxWrappedInput)) return -1;
    ECCPUBLICKEYBLOB publicKey{};
    if (!pubkeyPath.empty()) {
        Sm2Key key;
        // The conversion to a blob is tried only when the file gave a key; both failures share one
        // message.
        if (readPublicKeyFile(pubkeyPath, key) != 0 || !blobFromSm2Key(key.get(), publicKey)) {
            std::cout << "Failed to read public key file" << std::endl;
            return -1;
        }
    }
    std::vector<uint32_t> digest;
    // The digest call runs as an argument, but its result vector is passed by reference, so it is
    // already filled when the body of writeResult reads it.
    return writeResult(sm3Digest(data, digest, publicKey, id, groupType, groupCount), out, digest,
                       NewFileMode::Umask);
}

// Works on data in memory, one element for each byte. A non-empty id, not the presence of a key,
// decides whether the id and public key are sent with the data; with an empty id the publicKey
// argument is ignored.
int Client::sm3Digest(const std::vector<uint32_t> &data, std::vector<uint32_t> &digest,
                      const ECCPUBLICKEYBLOB &publicKey, const std::string &id, int groupType,
                      int groupNum) {
    Sm3DigestReq request = identified<Sm3DigestReq>();
    std::vector<uint32_t> wrapped;
    if (!wrap(*this, data, wrapped, "Failed to encrypt input data")) return -1;
    request.mutable_origdata()->Add(wrapped.begin(), wrapped.end());
    request.set_grouptype(static_cast<uint32_t>(groupType));
    request.set_groupnum(static_cast<uint32_t>(groupNum));
    if (!id.empty()) {
        request.set_withpubkey(true);
        // Reuses the vector, which is possible only because the wrapped data has already been
        // copied into the request.
        if (!wrap(*this, elementsOf(id), wrapped, "Failed to encrypt pubid data")) return -1;
        request.mutable_pubid()->Add(wrapped.begin(), wrapped.end());
        EccPublicKeyBlob *key = request.mutable_pubkey();
        // SM2 works over a 256-bit field, so the bit length is fixed, although each coordinate is
        // sent as the full fixed-size array.
        key->set_bitlen(256);
        setCoordinate(publicKey.XCoordinate, key->mutable_xcoordinate());
        setCoordinate(publicKey.YCoordinate, key->mutable_ycoordinate());
    }
    DataReply reply;
    grpc::ClientContext context;
    const int rv = checkCall(cryptoStub->Sm3Digest(&context, request, &reply), reply);
    if (rv != 0) return rv;
    // A reply that arrives but cannot be unwrapped is a local failure, answered as -1 and not as a
    // daemon code.
    return unwrap(*this, reply.replydata(), digest) ? 0 : -1;
}

// Takes the file paths first and the IV and key after them, while the SM4 encrypt and decrypt file
// calls take them the other way round. They are strings in both, so the compiler does not notice a
// mix-up.
int Client::sm4MacFile(const std::string &in, const std::string &out, const std::string &iv,
                       const std::string &key, int groupType, int groupCount) {
    std::vector<uint32_t> data;
    if (!readInput(in, data, kMaxWrappedInput)) return -1;
    std::vector<uint32_t> mac;
    return writeResult(sm4Mac(data, mac, iv, key, groupType, groupCount), out, mac,
                       NewFileMode::Umask);
}

int Client::sm4Mac(const std::vector<uint32_t> &data, std::vector<uint32_t> &mac,
                   const std::string &iv, const std::string &key, int groupType, int groupNum) {
    Sm4MacReq request = identified<Sm4MacReq>();
    // One vector serves the data, the IV and the key in turn; each must be added to the request
    // before the next wrap overwrites it.
    std::vector<uint32_t> wrapped;
    if (!wrap(*this, data, wrapped, "Failed to encrypt input data")) return -1;
    request.mutable_origdata()->Add(wrapped.begin(), wrapped.end());
    if (!wrap(*this, elementsOf(iv), wrapped, "Failed to encrypt iv data")) return -1;
    request.mutable_iv()->Add(wrapped.begin(), wrapped.end());
    std::vector<uint32_t> keyElements = elementsOf(key);
    const bool keyWrapped = wrap(*this, keyElements, wrapped, "Failed to encrypt key data");
    // Wiped before the result is tested, so the unwrapped key copy goes away whether or not
    // wrapping worked. The key string itself belongs to the caller, who has to wipe it.
    wipeElements(keyElements);
    if (!keyWrapped) return -1;
    request.mutable_key()->Add(wrapped.begin(), wrapped.end());
    request.set_grouptype(static_cast<uint32_t>(groupType));
    request.set_groupnum(static_cast<uint32_t>(groupNum));
    DataReply reply;
    grpc::ClientContext context;
    const int rv = checkCall(cryptoStub->Sm4Mac(&context, request, &reply), reply);
    if (rv != 0) return rv;
    if (!unwrap(*this, reply.replydata(), mac)) return -1;
    // Says that the MAC was obtained, not that it was saved: for sm4MacFile the output file is
    // written after this line.
    std::cout << "sm4mac success" << std::endl;
    return 0;
}

namespace {

// The shared body of the two SM4 file calls.
template <class Call>
int sm4File(const std::string &in, const std::string &out, bool encrypt, Call &&call) {
    std::vector<uint32_t> data;
    // The guards hold references, so each vector must be declared before its guard. Both vectors
    // are guarded in both directions, since the plaintext is the input of an encryption and the
    // result of a decryption.
    WipeGuard dataGuard([&data] { wipeElements(data); });
    // The limit depends on the direction. PKCS#7 padding makes the ciphertext longer than its
    // plaintext, so 16 bytes of input come back as 32, whereas a decryption's answer does not
    // grow.
    if (!readInput(in, data, encrypt ? kMaxSm4Plaintext : kMaxWrappedInput)) return -1;
    std::vector<uint32_t> result;
    WipeGuard resultGuard([&result] { wipeElements(result); });
    // A decryption's result is plaintext: a new file of it is the owner's only.
    return writeResult(call(data, result), out, result,
                       encrypt ? NewFileMode::Umask : NewFileMode::OwnerOnly);
}

}  // namespace

int Client::sm4EncryptFile(const std::string &iv, const std::string &key, int algId, int groupType,
                           int groupCount, const std::string &in, const std::string &out) {
    // The flag only selects the input limit and the output file's mode; the cipher direction comes
    // from the lambda. The two have to agree.
    return sm4File(in, out, true,
                   [&](const std::vector<uint32_t> &data, std::vector<uint32_t> &result) {
                       return sm4Encrypt(iv, key, algId, groupType, groupCount, data, result);
                   });
}

int Client::sm4DecryptFile(const std::string &iv, const std::string &key, int algId, int groupType,
                           int groupCount, const std::string &in, const std::string &out) {
    // Here false brings the larger input limit and the owner-only output file, and must stay
    // paired with sm4Decrypt.
    return sm4File(in, out, false,
                   [&](const std::vector<uint32_t> &data, std::vector<uint32_t> &result) {
                       return sm4Decrypt(iv, key, algId, groupType, groupCount, data, result);
                   });
}

namespace {

// The wrapped fields of an SM4 request: parameter image, data, key.
struct Sm4Fields {
    // These hold the output of wrap, not the plain values, which is why they carry no wipe guard.
    std::vector<uint32_t> param;
    std::vector<uint32_t> data;
    std::vector<uint32_t> key;
};

// Wraps in a fixed order and stops at the first failure. The fields are then only partly filled
// and must not be used, so callers have to test the result.
bool wrapSm4Fields(Client &client, const std::string &iv, const std::string &key,
                   const std::vector<uint32_t> &data, bool encrypt, Sm4Fields &fields) {
    if (!wrap(client, sm4ParameterImage(iv), fields.param, "Failed to encrypt param data")) {
        return false;
    }
    // The direction changes nothing but the message shown on failure; the data is wrapped the same
    // way.
    if (!wrap(
            client, data, fields.data,
            encrypt ? "Failed to encrypt plain text data" : "Failed to encrypt cipher text data")) {
        return false;
    }
    std::vector<uint32_t> keyElements = elementsOf(key);
    const bool ok = wrap(client, keyElements, fields.key, "Failed to encrypt key data");
    // The wipe sits between wrapping and returning, so it also covers the failing case.
    wipeElements(keyElements);
    return ok;
}

// The two requests name their parameter and data fields differently.
void setParamAndData(Sm4EncryptReq &request, const Sm4Fields &fields) {
    // Overloading on the request type lets sm4Call stay a single template; a new request type
    // without its own overload fails to compile.
    request.mutable_encryptparam()->Add(fields.param.begin(), fields.param.end());
    request.mutable_origdata()->Add(fields.data.begin(), fields.data.end());
}

void setParamAndData(Sm4DecryptReq &request, const Sm4Fields &fields) {
    request.mutable_decryptparam()->Add(fields.param.begin(), fields.param.end());
    request.mutable_encrypteddata()->Add(fields.data.begin(), fields.data.end());
}

// One SM4 call, encrypting or decrypting: wrap, call, unwrap the result.
template <class Request, class Method>
int sm4Call(Client &client, Method method, const std::string &iv, const std::string &key, int algId,
            int groupType, int groupNum, const std::vector<uint32_t> &data,
            std::vector<uint32_t> &result) {
    Sm4Fields fields;
    // The direction is derived from the request type, so callers have no separate flag that could
    // disagree with it.
    if (!wrapSm4Fields(client, iv, key, data, std::is_same<Request, Sm4EncryptReq>::value,
                       fields)) {
        return -1;
    }
    Request request = client.identified<Request>();
    setParamAndData(request, fields);
    request.mutable_encryptkey()->Add(fields.key.begin(), fields.key.end());
    request.set_algid(static_cast<uint32_t>(algId));
    request.set_grouptype(static_cast<uint32_t>(groupType));
    request.set_groupnum(static_cast<uint32_t>(groupNum));
    DataReply reply;
    grpc::ClientContext context;
    // The parentheses around the member access are required, because a call binds tighter than the
    // .* operator. The method's type is deduced, and a stub method that does not take this Request
    // is rejected by the compiler.
    const int rv = checkCall((client.crypto().*method)(&context, request, &reply), reply);
    if (rv != 0) return rv;
    return unwrap(client, reply.replydata(), result) ? 0 : -1;
}

}  // namespace

int Client::sm4Encrypt(const std::string &iv, const std::string &key, int algId, int groupType,
                       int groupNum, const std::vector<uint32_t> &data,
                       std::vector<uint32_t> &result) {
    // Naming the request type also picks the field setters and the messages; the stub method has
    // to be the one that belongs to it.
    return sm4Call<Sm4EncryptReq>(*this, &CryptoService::Stub::Sm4Encrypt, iv, key, algId,
                                  groupType, groupNum, data, result);
}

// The result is plaintext and is not wiped here. Whoever owns the vector has to do that, as
// sm4File does for sm4DecryptFile.
int Client::sm4Decrypt(const std::string &iv, const std::string &key, int algId, int groupType,
                       int groupNum, const std::vector<uint32_t> &data,
                       std::vector<uint32_t> &result) {
    return sm4Call<Sm4DecryptReq>(*this, &CryptoService::Stub::Sm4Decrypt, iv, key, algId,
                                  groupType, groupNum, data, result);
}

}  // namespace ClientCommand

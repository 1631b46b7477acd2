// The client's SM2 calls: the daemon's key pairs used from files. Public keys
// go out as PEM, signatures and ciphertexts as their DER forms; on the wire
// they travel as the key library's blob images, wrapped with the session key.
#include <cstring>
#include <iostream>

#include "CallResult.h"
#include "Client.h"
#include "ClientFiles.h"
#include "Sm2Der.h"
#include "Sm2Files.h"
#include "command/CryptoPayload.h"
#include "util/WipeGuard.h"

namespace ClientCommand {

using namespace CryptoPayload;

namespace {

// The reply's key as a blob; false unless both coordinates have their 64
// elements.
bool blobFromReply(const EccPublicKeyBlob &proto, ECCPUBLICKEYBLOB &blob) {
    // The sizes must be checked before the loop, because reading a repeated field past its end is
    // undefined.
    if (static_cast<std::size_t>(proto.xcoordinate_size()) != kCoordinateElements ||
        static_cast<std::size_t>(proto.ycoordinate_size()) != kCoordinateElements) {
        return false;
    }
    blob = ECCPUBLICKEYBLOB{};
    blob.BitLen = proto.bitlen();
    for (std::size_t i = 0; i < kCoordinateElements; ++i) {
        // The wire carries one byte in each 32-bit element, so only the low eight bits count:
        // 0x1FF would be stored as 0xFF.
        blob.XCoordinate[i] = static_cast<BYTE>(proto.xcoordinate(static_cast<int>(i)) & 0xFFu);
        blob.YCoordinate[i] = static_cast<BYTE>(proto.ycoordinate(static_cast<int>(i)) & 0xFFu);
    }
    return true;
}

// Shared by both export calls; signKey picks the signing or the encryption key. The reply goes
// from protobuf to blob to key object, and the file is written only once that key exists.
int exportKey(Client &client, const std::string &path, bool signKey) {
    Sm2ExportPubkeyReq request = client.identified<Sm2ExportPubkeyReq>();
    request.set_signflag(signKey);
    Sm2ExportPubkeyReply reply;
    grpc::ClientContext context;
    const int rv =
        checkCall(client.crypto().Sm2ExportPubkey(&context, request, &reply), reply);
    if (rv != 0) return rv;
    ECCPUBLICKEYBLOB blob{};
    Sm2Key key;
    // The key stays empty both when the coordinates have the wrong size and when the blob gives no
    // key, so the one test below covers both cases.
    if (blobFromReply(reply.pubkey(), blob)) key = sm2KeyFromBlob(blob);
    if (!key) {
        std::cout << "The module answered a public key that is not an SM2 point" << std::endl;
        return -1;
    }
    if (writePublicKeyFile(path, key.get()) != 0) {
        std::cout << "Failed to write public key file" << std::endl;
        return -1;
    }
    return 0;
}

// Widens each byte to its own element, the form wrap takes: the bytes 0x30 0x45 become the two
// elements 0x30 and 0x45, not one packed number.
std::vector<uint32_t> elementsOfImage(const void *image, std::size_t length) {
    const auto *bytes = static_cast<const uint8_t *>(image);
    return std::vector<uint32_t>(bytes, bytes + length);
}

}  // namespace

int Client::exportSignPublicKey(const std::string &path) { return exportKey(*this, path, true); }

// Any non-zero flag means the signing key here; the 0 or 1 range is enforced by the command
// handler, not by this call.
int Client::exportPublicKey(const std::string &path, int flag) {
    return exportKey(*this, path, flag != 0);
}

// Sends the whole file's content wrapped, then turns the signature image that comes back into DER.
// The output file is touched last, so a failure before that leaves an existing signature file as
// it was.
int Client::sm2Sign(const std::string &in, const std::string &sig) {
    std::string data;
    if (readFileToString(in, data) != 0) {
        std::cout << "Failed to read file" << std::endl;
        return -1;
    }
    if (!checkInputLength(data.size(), kMaxWrappedInput)) return -1;
    Sm2SignDataReq request = identified<Sm2SignDataReq>();
    std::vector<uint32_t> wrapped;
    if (!wrap(*this, elementsOf(data), wrapped, "Failed to encrypt data")) return -1;
    request.mutable_origdata()->Add(wrapped.begin(), wrapped.end());
    Sm2SignDataReply reply;
    grpc::ClientContext context;
    const int rv = checkCall(cryptoStub->Sm2SignData(&context, request, &reply), reply);
    if (rv != 0) return rv;
    std::vector<uint32_t> image;
    if (!unwrap(*this, reply.signdata(), image)) return -1;
    // This lower bound protects the memcpy below and relies on kSignatureImage being no smaller
    // than the blob. A longer image is accepted and its tail ignored.
    if (image.size() < kSignatureImage) {
        std::cout << "The module answered a signature of " << image.size() << " bytes, expected "
                  << kSignatureImage << std::endl;
        return -1;
    }
    ECCSIGNATUREBLOB blob{};
    const std::string imageBytes = bytesOf(image);
    std::memcpy(&blob, imageBytes.data(), sizeof blob);
    const std::string der = encodeSm2Signature(signatureValueFromBlob(blob));
    // The encoder reports failure through an empty string; without this test an empty signature
    // file would be written.
    if (der.empty()) {
        std::cout << "Failed to transfer sm2 signature to der" << std::endl;
        return -1;
    }
    if (writeStringToFile(sig, der) != 0) {
        std::cout << "Failed to write sm2 signature to file" << std::endl;
        return -1;
    }
    return 0;
}

// Goes the opposite way to sm2Sign: the DER file is decoded to a blob image and sent with the
// data. It answers 0 only when the daemon accepts the signature, and -1 for each failure, whereas
// the other calls here pass the daemon's code on.
int Client::sm2Verify(const std::string &in, const std::string &sig) {
    std::string data;
    if (readFileToString(in, data) != 0) {
        std::cout << "Failed to read data file" << std::endl;
        return -1;
    }
    if (!checkInputLength(data.size(), kMaxWrappedInput)) return -1;
    std::string der;
    if (readFileToString(sig, der) != 0) {
        std::cout << "Failed to read sign file" << std::endl;
        return -1;
    }
    Sm2SignatureValue value;
    // A DER SM2 signature has at most 72 bytes and nothing after it.
    if (der.size() > kMaxSm2SignatureDer || !decodeSm2Signature(der, value)) {
        std::cerr << "sm2 signature from der failure : " << -1 << std::endl;
        return -1;
    }
    const ECCSIGNATUREBLOB blob = signatureBlobFromValue(value);
    Sm2VerifyDataReq request = identified<Sm2VerifyDataReq>();
    std::vector<uint32_t> wrapped;
    if (!wrap(*this, elementsOfImage(&blob, sizeof blob), wrapped, "Failed to encrypt sign data")) {
        return -1;
    }
    // The signature has to be copied into the request now, because the next wrap reuses the same
    // vector for the data.
    request.mutable_signdata()->Add(wrapped.begin(), wrapped.end());
    if (!wrap(*this, elementsOf(data), wrapped, "Failed to encrypt input data")) return -1;
    request.mutable_origdata()->Add(wrapped.begin(), wrapped.end());
    Ack reply;
    grpc::ClientContext context;
    const int rv = checkCall(cryptoStub->Sm2VerifyData(&context, request, &reply), reply);
    if (rv != 0) {
        std::cerr << "Sm2SignData failure : " << std::strerror(rv) << std::endl;
        return -1;
    }
    std::cout << "Signature Verification OK." << std::endl;
    return 0;
}

int Client::sm2Encrypt(const std::string &in, const std::string &out) {
    std::string data;
    // Set up before the read, so that whatever part of the plaintext a failed read leaves behind
    // is wiped too.
    WipeGuard dataGuard(data);
    if (readFileToString(in, data) != 0) {
        std::cout << "Failed to read input file" << std::endl;
        return -1;
    }
    if (!checkInputLength(data.size(), kMaxSm2Plaintext)) return -1;
    Sm2EncryptDataReq request = identified<Sm2EncryptDataReq>();
    std::vector<uint32_t> plain = elementsOf(data);
    std::vector<uint32_t> wrapped;
    const bool ok = wrap(*this, plain, wrapped, "Failed to encrypt sign data");
    // This second copy of the plaintext has no guard, so it is wiped before the result of wrap is
    // looked at; moving the wipe below the return would leave the copy behind on failure.
    wipeElements(plain);
    if (!ok) return -1;
    request.mutable_origdata()->Add(wrapped.begin(), wrapped.end());
    Sm2EncryptDataReply reply;
    grpc::ClientContext context;
    const int rv = checkCall(cryptoStub->Sm2EncryptData(&context, request, &reply), reply);
    if (rv != 0) return rv;
    std::vector<uint32_t> image;
    if (!unwrap(*this, reply.cipherdata(), image)) return -1;
    const std::string imageBytes = bytesOf(image);
    Sm2CiphertextValue value;
    // The cipher length is looked at only once the blob has parsed. The bounds are the ones
    // sm2Decrypt applies to its input, so a file written here does not fail that check later.
    if (!cipherValueFromBlob(reinterpret_cast<const uint8_t *>(imageBytes.data()),
                             imageBytes.size(), value) ||
        value.cipher.empty() || value.cipher.size() > kMaxSm2Cipher) {
        std::cout << "The module answered a malformed SM2 ciphertext" << std::endl;
        return -1;
    }
    if (writeSm2CipherFile(out, value) != 0) {
        std::cout << "Failed to write output file" << std::endl;
        return -1;
    }
    return 0;
}

int Client::sm2Decrypt(const std::string &in, const std::string &out) {
    Sm2CiphertextValue value;
    if (readSm2CipherFile(in, value) != 0) {
        std::cout << "Failed to read SM2 encrypted data" << std::endl;
        return -1;
    }
    // Checked before a request is built, so an empty or oversized ciphertext is answered locally
    // with its actual length.
    if (value.cipher.empty() || value.cipher.size() > kMaxSm2Cipher) {
        std::cout << "The SM2 ciphertext holds " << value.cipher.size() << " cipher bytes, 1 to "
                  << kMaxSm2Cipher << " are accepted." << std::endl;
        return -1;
    }
    Sm2DecryptDataReq request = identified<Sm2DecryptDataReq>();
    std::vector<uint32_t> wrapped;
    if (!wrap(*this, elementsOf(cipherBlobFromValue(value)), wrapped,
              "Failed to encrypt sign data")) {
        return -1;
    }
    request.mutable_cipherdata()->Add(wrapped.begin(), wrapped.end());
    DataReply reply;
    grpc::ClientContext context;
    const int rv = checkCall(cryptoStub->Sm2DecryptData(&context, request, &reply), reply);
    if (rv != 0) return rv;
    std::vector<uint32_t> plain;
    // Guards the elements before unwrap fills them, so a result that was only partly unwrapped is
    // wiped as well.
    WipeGuard plainGuard([&plain] { wipeElements(plain); });
    if (!unwrap(*this, reply.replydata(), plain)) return -1;
    std::string bytes = bytesOf(plain);
    // The byte string is another copy of the plaintext and outlives the write, so it has its own
    // guard.
    WipeGuard bytesGuard(bytes);
    // The decrypted content is as sensitive as the original input, hence the owner-only mode in
    // place of the default one.
    if (writeStringToFile(out, bytes, NewFileMode::OwnerOnly) != 0) {
        std::cout << "Failed to write data into file" << std::endl;
        return -1;
    }
    return 0;
}

}  // namespace ClientCommand

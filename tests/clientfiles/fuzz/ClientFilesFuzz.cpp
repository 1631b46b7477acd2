// Feeds one input to the console's readers of what users hand it: as a PEM
// public key file and as an SM2 ciphertext file (read through their paths),
// as a DER signature and ciphertext, and as the key library's ciphertext and
// public key images. Whatever is accepted must come out of the matching
// writer as the same value, and an accepted public key must convert to the
// key library's form and back.
#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "MemoryFile.h"
#include "Sm2Der.h"
#include "Sm2Files.h"

using namespace ClientCommand;

namespace {

bool sameCiphertext(const Sm2CiphertextValue &a, const Sm2CiphertextValue &b) {
    return a.x == b.x && a.y == b.y && a.hash == b.hash && a.cipher == b.cipher;
}

void publicKeyFile(const MemoryFile &file) {
    Sm2Key key;
    if (readPublicKeyFile(file.path(), key) != 0) return;
    ECCPUBLICKEYBLOB blob{};
    if (!key || !blobFromSm2Key(key.get(), blob)) std::abort();
    Sm2Key back = sm2KeyFromBlob(blob);
    if (!back || EVP_PKEY_eq(back.get(), key.get()) != 1) std::abort();
}

void cipherFile(const MemoryFile &file) {
    Sm2CiphertextValue value;
    if (readSm2CipherFile(file.path(), value) != 0) return;
    const std::string der = encodeSm2Ciphertext(value);
    Sm2CiphertextValue again;
    if (der.empty() || !decodeSm2Ciphertext(der, again) || !sameCiphertext(value, again)) {
        std::abort();
    }
    const std::vector<uint8_t> image = cipherBlobFromValue(value);
    Sm2CiphertextValue fromImage;
    if (!cipherValueFromBlob(image.data(), image.size(), fromImage) ||
        !sameCiphertext(value, fromImage)) {
        std::abort();
    }
}

void signature(const std::string &der) {
    Sm2SignatureValue value;
    if (!decodeSm2Signature(der, value)) return;
    Sm2SignatureValue again;
    if (!decodeSm2Signature(encodeSm2Signature(value), again) || again.r != value.r ||
        again.s != value.s) {
        std::abort();
    }
    const Sm2SignatureValue fromBlob = signatureValueFromBlob(signatureBlobFromValue(value));
    if (fromBlob.r != value.r || fromBlob.s != value.s) std::abort();
}

void images(const uint8_t *data, size_t size) {
    Sm2CiphertextValue value;
    if (cipherValueFromBlob(data, size, value)) {
        const std::vector<uint8_t> image = cipherBlobFromValue(value);
        Sm2CiphertextValue again;
        if (!cipherValueFromBlob(image.data(), image.size(), again) || !sameCiphertext(value, again)) {
            std::abort();
        }
    }
    if (size >= sizeof(ECCPUBLICKEYBLOB)) {
        ECCPUBLICKEYBLOB blob;
        std::memcpy(&blob, data, sizeof blob);
        Sm2Key key = sm2KeyFromBlob(blob);
        ECCPUBLICKEYBLOB back{};
        if (key && (!blobFromSm2Key(key.get(), back) || sm2KeyFromBlob(back) == nullptr)) {
            std::abort();
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    // The readers print a line for each refusal; the fuzzer's own output matters here.
    if (std::freopen("/dev/null", "w", stdout) == nullptr) return 1;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const MemoryFile file;
    if (!file.hold(data, size)) std::abort();
    const std::string text(reinterpret_cast<const char *>(data), size);
    // OpenSSL sets up its key decoders before it looks for a PEM block, at a
    // hundred times the cost of the rest; input without one is refused anyway.
    if (text.find("-----BEGIN") != std::string::npos) publicKeyFile(file);
    cipherFile(file);
    signature(text);
    images(data, size);
    return 0;
}

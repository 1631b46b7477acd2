// The client container's encryption key pair is made in software and imported
// enveloped under the container's signing key: a random key K wraps the private
// scalar, and K itself travels encrypted to the signing public key.
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>

#include "ClientKeyConstants.h"
#include "PrintError.h"
#include "SymmetricSteps.h"
#include "USBKey.h"
#include "util/WipeGuard.h"

namespace ClientCommand {

// Returns SAR_OK once the pair is in the container. The container must already hold its signing
// pair, because the wrapping key is encrypted to that pair's public key.
ULONG USBKey::genEncryptKeyPair(DEVHANDLE device, HCONTAINER container) {
    ECCPRIVATEKEYBLOB privateKey;
    ECCPUBLICKEYBLOB publicKey;
    std::memset(&privateKey, 0, sizeof privateKey);
    std::memset(&publicKey, 0, sizeof publicKey);
    WipeGuard privateGuard(&privateKey, sizeof privateKey);
    WipeGuard publicGuard(&publicKey, sizeof publicKey);
    // Unlike the signing pair, this private key appears in host memory, so guards wipe both blobs
    // on every return.
    ULONG rv = SKF_GenExtECCKey(device, 256, &privateKey, &publicKey);
    if (rv != SAR_OK) {
        printErrorCode("Failed to generate encrypt key", rv);
        return rv;
    }

    ULONG signingKeyLength = 0;
    // TRUE selects the signing key. This call without a buffer just reports the length, and the
    // next one fetches the blob.
    rv = SKF_ExportPublicKey(container, TRUE, nullptr, &signingKeyLength);
    if (rv != SAR_OK) {
        printErrorCode("Failed to export public key - null", rv);
        return rv;
    }
    // The blob is read as an ECCPUBLICKEYBLOB, so it gets at least that room.
    std::vector<BYTE> signingKey(std::max<std::size_t>(signingKeyLength, sizeof publicKey), 0);
    signingKeyLength = static_cast<ULONG>(signingKey.size());
    rv = SKF_ExportPublicKey(container, TRUE, signingKey.data(), &signingKeyLength);
    if (rv != SAR_OK) {
        printErrorCode("Failed to export public key", rv);
        return rv;
    }

    BYTE wrapKey[16] = {0};
    WipeGuard wrapKeyGuard(wrapKey);
    rv = SKF_GenRandom(device, wrapKey, sizeof wrapKey);
    if (rv != SAR_OK) {
        printErrorCode("Failed to genRandom", rv);
        return rv;
    }
    // ECCCIPHERBLOB ends in a cipher of variable length, so it is laid over a 1024-byte area
    // instead of being declared as a variable.
    std::vector<BYTE> wrappedArea(kEnvelopeCipherArea, 0);
    auto *wrapped = reinterpret_cast<ECCCIPHERBLOB *>(wrappedArea.data());
    rv = SKF_ExtECCEncrypt(device, reinterpret_cast<ECCPUBLICKEYBLOB *>(signingKey.data()),
                           wrapKey, sizeof wrapKey, wrapped);
    if (rv != SAR_OK) {
        printErrorCode("Failed to encrypt", rv);
        return rv;
    }

    BYTE encryptedScalar[48] = {0};
    WipeGuard encryptedGuard(encryptedScalar);
    ULONG encryptedLength = sizeof encryptedScalar;
    // PrivateKey is a 64-byte field with the 256-bit scalar at its right end, so the 32 bytes that
    // count start at offset 32.
    rv = encryptUnderRawKey(device, wrapKey, privateKey.PrivateKey + 32, 32, encryptedScalar,
                            &encryptedLength,
                            {"Failed to set symm key", "Failed to init symm encryption",
                             "Failed to do symm encryption"},
                            printErrorCode);
    if (rv != SAR_OK) return rv;

    // The envelope with its wrapped key must fit the work area.
    if (wrapped->CipherLen + kCipherBlobHeaderBytes > kEnvelopeCipherArea - offsetof(ENVELOPEDKEYBLOB, ECCCipherBlob)) {
        // Stops before the copy below, whose length comes from CipherLen and could otherwise run
        // past the envelope's area.
        printErrorCode("Failed to encrypt", SAR_INDATALENERR);
        return SAR_INDATALENERR;
    }
    std::vector<BYTE> envelopeArea(kEnvelopeCipherArea, 0);
    WipeGuard envelopeGuard(envelopeArea.data(), envelopeArea.size());
    auto *envelope = reinterpret_cast<ENVELOPEDKEYBLOB *>(envelopeArea.data());
    envelope->Version = 1;
    // Tells the device which cipher unwraps the scalar, so it has to agree with what
    // encryptUnderRawKey uses.
    envelope->ulSymmAlgID = SGD_SM1_ECB;
    envelope->ulBits = 256;
    // Right-aligned as in the plain blob: the first 32 bytes stay zero and the encrypted scalar
    // fills the last 32.
    std::memcpy(envelope->cbEncryptedPriKey + 32, encryptedScalar, 32);
    std::memcpy(&envelope->PubKey, &publicKey, sizeof publicKey);
    // Copies the header and the used part of the cipher. With a CipherLen of 16, that is 164 + 16
    // = 180 bytes.
    std::memcpy(&envelope->ECCCipherBlob, wrapped, kCipherBlobHeaderBytes + wrapped->CipherLen);
    // The device recovers the wrapping key with the container's signing private key, then the
    // scalar with the wrapping key.
    rv = SKF_ImportECCKeyPair(container, envelope);
    if (rv != SAR_OK) {
        printErrorCode("Failed to import encrypt key pair into client usb key", rv);
        return rv;
    }
    return SAR_OK;
}

}  // namespace ClientCommand

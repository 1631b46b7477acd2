// Import of a software-visible SM2 pair as a container's encryption pair: the
// private scalar travels encrypted under a fresh symmetric key K, and K
// travels SM2-encrypted to the container's own signing key.
#include <cstdlib>
#include <cstring>

#include "KeyManager/KeyPrimitivesSupport.h"
#include "Logger/Logger.h"

using namespace keyprimitives;

namespace {

constexpr size_t ENVELOPE_AREA = 1024;
constexpr size_t CIPHER_BLOB_HEADER = offsetof(ECCCIPHERBLOB, Cipher);  // 164
constexpr size_t ENVELOPE_CIPHER_ROOM = ENVELOPE_AREA - offsetof(ENVELOPEDKEYBLOB, ECCCipherBlob);
constexpr ULONG WRAPPING_KEY_LENGTH = 16;
constexpr ULONG ENVELOPE_VERSION = 1;
constexpr ULONG ENVELOPE_BITS = 256;

// The scalar width must fit the 64-byte PrivateKey field in whole bytes.
bool validBitLength(ULONG bits) { return bits >= 8 && bits <= 512 && bits % 8 == 0; }

// A zero-filled area that is wiped when the scope ends.
template <size_t N>
struct WipedArea {
    alignas(8) BYTE bytes[N] = {};
    ~WipedArea() { secureWipe(bytes, N); }
};

}  // namespace

ResultCode sm2ImportKeyPair(ULONG role, const ECCPRIVATEKEYBLOB *privateKey,
                            const ECCPUBLICKEYBLOB *publicKey) {
    DEVHANDLE device = deviceOrLog();
    if (device == nullptr) return ERR_NO_DEVICE;
    if (applicationOrLog() == nullptr) return ERR_NO_APPLICATION;
    HCONTAINER container = containerOrLog(role);
    if (container == nullptr) return ERR_NO_CONTAINER;
    // A BitLen outside the field would place the scalar outside PrivateKey.
    if (!validBitLength(privateKey->BitLen)) {
        QLOG(CRYPTO, "Invalid private key length, bitLen=%u.", privateKey->BitLen);
        return SAR_INVALIDPARAMERR;
    }
    const ULONG scalarLength = privateKey->BitLen / 8;

    BYTE *exported = nullptr;
    ULONG exportedLength = 0;
    ResultCode rv = exportPublicKey(role, TRUE, &exported, &exportedLength);
    if (rv != 0) {
        QLOG(CRYPTO, "SKF_ExportPublicKey Error, rv=0x%08x.\n", rv);
        return rv;
    }
    OwnedBytes exportedOwner(exported, exportedLength);
    Zeroed<ECCPUBLICKEYBLOB> signKey;
    std::memcpy(
        signKey.get(), exported,
        exportedLength < sizeof(ECCPUBLICKEYBLOB) ? exportedLength : sizeof(ECCPUBLICKEYBLOB));

    WipedArea<ENVELOPE_AREA> wrappedArea;
    auto *wrapped = reinterpret_cast<ECCCIPHERBLOB *>(wrappedArea.bytes);
    WipedArea<WRAPPING_KEY_LENGTH> wrappingKey;
    rv = genValidRandom(WRAPPING_KEY_LENGTH, wrappingKey.bytes);
    if (rv != 0) {
        QLOG(CRYPTO, "genRandom Error, rv=0x%08x.\n", rv);
        return rv;
    }
    rv = sm2ExtEncryptData(signKey.get(), wrappingKey.bytes, WRAPPING_KEY_LENGTH, wrapped);
    if (rv != 0) {
        QLOG(CRYPTO, "sm2ExtEncryptData Error, rv=0x%08x.\n", rv);
        return rv;
    }
    if (wrapped->CipherLen > ENVELOPE_CIPHER_ROOM - CIPHER_BLOB_HEADER) {
        QLOG(CRYPTO, "sm2ExtEncryptData Error, rv=0x%08x.\n", SAR_INDATALENERR);
        return SAR_INDATALENERR;
    }

    SkfHandle symmKey;
    rv = SKF_SetSymmKey(device, wrappingKey.bytes, SGD_SM1_ECB, symmKey.receive());
    if (rv != SAR_OK) {
        QLOG(CRYPTO, "SKF_SetSymmKey Error, rv=0x%08x.\n", rv);
        return rv;
    }
    Zeroed<BLOCKCIPHERPARAM> param;
    param->PaddingType = 1;
    BYTE *encrypted = nullptr;
    ULONG encryptedLength = 0;
    rv = sm4Encrypt(symmKey.get(), *param, privateKey->PrivateKey + 64 - scalarLength, scalarLength,
                    &encrypted, &encryptedLength, SINGLE, 0);
    if (rv != 0) {
        QLOG(CRYPTO, "sm4Encrypt Error, rv=0x%08x.\n", rv);
        return rv;
    }
    OwnedBytes encryptedOwner(encrypted, encryptedLength);
    if (encryptedLength < scalarLength) {
        QLOG(CRYPTO, "sm4Encrypt Error, rv=0x%08x.\n", SAR_INDATALENERR);
        return SAR_INDATALENERR;
    }

    // Only the scalar's own blocks are stored, right-aligned; the padding
    // block is dropped because the key decrypts without padding.
    WipedArea<ENVELOPE_AREA> envelopeArea;
    auto *envelope = reinterpret_cast<ENVELOPEDKEYBLOB *>(envelopeArea.bytes);
    envelope->Version = ENVELOPE_VERSION;
    envelope->ulSymmAlgID = SGD_SM1_ECB;
    envelope->ulBits = ENVELOPE_BITS;
    std::memcpy(envelope->cbEncryptedPriKey + 64 - scalarLength, encrypted, scalarLength);
    std::memcpy(&envelope->PubKey, publicKey, sizeof(ECCPUBLICKEYBLOB));
    std::memcpy(&envelope->ECCCipherBlob, wrapped, CIPHER_BLOB_HEADER + wrapped->CipherLen);

    rv = SKF_ImportECCKeyPair(container, envelope);
    if (rv != SAR_OK) {
        QLOG(CRYPTO, "SKF_ImportECCKeyPair Error, rv=0x%08x.", rv);
        return rv;
    }
    return 0;
}

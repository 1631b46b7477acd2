// SM2 on the daemon's key: the containers' key pairs, keys held outside the
// key, and session keys.
#include <cstdlib>

#include "KeyManager/KeyPrimitivesSupport.h"
#include "Logger/Logger.h"

using namespace keyprimitives;

// Looks up device, application and container in that order, so the first one missing decides the
// error code. No digest is computed here: data reaches SKF_ECCSignData exactly as given, so any
// hashing of a longer message has to be done beforehand, for instance with sm3Digest.
ResultCode sm2SignData(ULONG role, const BYTE *data, ULONG length, ECCSIGNATUREBLOB *signature) {
    if (deviceOrLog() == nullptr) return ERR_NO_DEVICE;
    if (applicationOrLog() == nullptr) return ERR_NO_APPLICATION;
    HCONTAINER container = containerOrLog(role);
    if (container == nullptr) return ERR_NO_CONTAINER;
    ResultCode rv = SKF_ECCSignData(container, skfInput(data), length, signature);
    if (rv != SAR_OK) {
        QLOG(CRYPTO, "SKF_ECCSignData Error, rv=0x%08x, dateLen=%d.", rv, static_cast<int>(length));
        return rv;
    }
    QLOG(CRYPTO, "Signature data with success.");
    return 0;
}

// Checks against the signing pair of the role's container. The public half is exported first and
// the verification then runs on the device handle, which is why both handles are needed but the
// application is not looked up.
ResultCode sm2VerifyData(ULONG role, const BYTE *data, ULONG length,
                         const ECCSIGNATUREBLOB *signature) {
    DEVHANDLE device = deviceOrLog();
    if (device == nullptr) return ERR_NO_DEVICE;
    HCONTAINER container = containerOrLog(role);
    if (container == nullptr) return ERR_NO_CONTAINER;

    Zeroed<ECCPUBLICKEYBLOB> signKey;
    // The length goes in as the room available. A public key blob has a fixed size, so one call is
    // enough and the size query of exportPublicKey is not needed.
    ULONG keyLength = sizeof(ECCPUBLICKEYBLOB);
    if (SKF_ExportPublicKey(container, TRUE, reinterpret_cast<BYTE *>(signKey.get()), &keyLength) !=
        SAR_OK) {
        QLOG(TEST, "Failed to get signature public key.");
        // The caller gets this fixed code for any export failure; the code returned by the key is
        // dropped.
        return ERR_NO_SIGN_PUBKEY;
    }
    ResultCode rv =
        SKF_ECCVerify(device, signKey.get(), skfInput(data), length, skfInput(signature));
    if (rv != SAR_OK) {
        QLOG(CRYPTO, "SKF_ECCVerify Error, rv=0x%08x.", rv);
        return rv;
    }
    QLOG(CRYPTO, "Verify signature with success.");
    return 0;
}

// Encrypts to the user container's own encryption key, so sm2DecryptData can recover the data. The
// device is not checked here because sm2ExtEncryptData does it: with a container but no device,
// the result is ERR_NO_DEVICE once the export has succeeded.
ResultCode sm2EncryptData(const BYTE *data, ULONG length, ECCCIPHERBLOB *cipher) {
    HCONTAINER container = userContainerOrLog();
    if (container == nullptr) return ERR_NO_CONTAINER;

    Zeroed<ECCPUBLICKEYBLOB> encKey;
    ULONG keyLength = sizeof(ECCPUBLICKEYBLOB);
    if (SKF_ExportPublicKey(container, FALSE, reinterpret_cast<BYTE *>(encKey.get()), &keyLength) !=
        SAR_OK) {
        QLOG(TEST, "Failed to get encryption public key.");
        return ERR_NO_ENC_PUBKEY;
    }
    ResultCode rv = sm2ExtEncryptData(encKey.get(), data, length, cipher);
    if (rv != 0) {
        QLOG(TEST, "Encrypt data failed, rv=0x%08x.", rv);
        return rv;
    }
    QLOG(CRYPTO, "Encrypt data with success.");
    return 0;
}

// Uses the private half of the user container's encryption pair, which stays in the key. Unlike
// sm2ExtDecryptData, nothing is allocated: out and outLength go straight to the key, so the caller
// must supply a buffer large enough for the plaintext.
ResultCode sm2DecryptData(const ECCCIPHERBLOB *cipher, BYTE *out, ULONG *outLength) {
    HCONTAINER container = userContainerOrLog();
    if (container == nullptr) return ERR_NO_CONTAINER;
    ResultCode rv =
        SKF_PrvKeyDecrypt(container, SKF_PRVKEY_ENCRYPTION, skfInput(cipher), out, outLength);
    if (rv != SAR_OK) {
        QLOG(TEST, "Decrypt data failed, rv=0x%08x.", rv);
        return rv;
    }
    QLOG(CRYPTO, "Decrypt data with success.");
    return 0;
}

// On success *out is a malloc'd buffer that the caller owns and must free; sm2ImportKeyPair hands
// it to an OwnedBytes for that. *out is not written before the size query has succeeded, so read
// it only when the result is 0. signFlag selects the signing pair (TRUE) or the encryption pair
// (FALSE).
ResultCode exportPublicKey(ULONG role, BOOL signFlag, BYTE **out, ULONG *length) {
    if (deviceOrLog() == nullptr) return ERR_NO_DEVICE;
    if (applicationOrLog() == nullptr) return ERR_NO_APPLICATION;
    HCONTAINER container = containerOrLog(role);
    if (container == nullptr) return ERR_NO_CONTAINER;

    // With a null buffer the key reports just the size needed, which then sizes the allocation.
    ResultCode rv = SKF_ExportPublicKey(container, signFlag, nullptr, length);
    if (rv != SAR_OK) {
        QLOG(CRYPTO, "SKF_ExportPublicKey 1 Error, rv=0x%08x.", rv);
        return rv;
    }
    *out = static_cast<BYTE *>(std::malloc(*length));
    if (*out == nullptr) {
        QLOG(CRYPTO, "Failed to allocate memory for pubKey.");
        return ERR_ALLOC;
    }
    // *length now serves as the room in the buffer and comes back as the bytes written.
    rv = SKF_ExportPublicKey(container, signFlag, *out, length);
    if (rv != SAR_OK) {
        QLOG(CRYPTO, "SKF_ExportPublicKey 2 Error, rv=0x%08x.", rv);
        // Freed and cleared together, so a caller that frees *out after an error does not free it
        // twice.
        std::free(*out);
        *out = nullptr;
        return rv;
    }
    QLOG(CRYPTO, "Export publick key with success, type=%s.",
         signFlag == 1 ? "Signature" : "Encryption");
    return 0;
}

// The pair is made by the device but returned in the caller's memory and not stored in a
// container. The private scalar is therefore in plain form, and wiping it is the caller's task.
// The blobs fit the sm2Ext calls below, and sm2ImportKeyPair can place the pair in a container.
ResultCode genExtEccKeyPair(ULONG bitLength, ECCPRIVATEKEYBLOB *privateKey,
                            ECCPUBLICKEYBLOB *publicKey) {
    DEVHANDLE device = deviceOrLog();
    if (device == nullptr) return ERR_NO_DEVICE;
    ResultCode rv = SKF_GenExtECCKey(device, bitLength, privateKey, publicKey);
    if (rv != SAR_OK) QLOG(CRYPTO, "SKF_GenExtECCKey Error, rv=0x%08x.", rv);
    return rv;
}

// The key comes with the call, so the device handle is enough and neither application nor
// container has to be open. As in sm2SignData, the data is passed on unhashed.
ResultCode sm2ExtSignData(const ECCPRIVATEKEYBLOB *key, const BYTE *data, ULONG length,
                          ECCSIGNATUREBLOB *signature) {
    DEVHANDLE device = deviceOrLog();
    if (device == nullptr) return ERR_NO_DEVICE;
    ResultCode rv = SKF_ExtECCSign(device, skfInput(key), skfInput(data), length, signature);
    if (rv != SAR_OK) {
        QLOG(CRYPTO, "SKF_ExtECCSign Error, rv=0x%08x.", rv);
        return rv;
    }
    QLOG(CRYPTO, "Ext. Signature data with success.");
    return 0;
}

// A signature that does not match and a call that fails both come back as a non-zero code, so
// treat nothing but 0 as a valid signature.
ResultCode sm2ExtVerifyData(const ECCPUBLICKEYBLOB *key, const BYTE *data, ULONG length,
                            const ECCSIGNATUREBLOB *signature) {
    DEVHANDLE device = deviceOrLog();
    if (device == nullptr) return ERR_NO_DEVICE;
    ResultCode rv =
        SKF_ExtECCVerify(device, skfInput(key), skfInput(data), length, skfInput(signature));
    if (rv != SAR_OK) {
        QLOG(CRYPTO, "SKF_ExtECCVerify Error, rv=0x%08x.", rv);
        return rv;
    }
    QLOG(CRYPTO, "Ext. Verify signature with success.");
    return 0;
}

// Also serves sm2EncryptData and the key wrapping in sm2ImportKeyPair. The ciphertext runs past
// the declared end of the blob: it starts at offset 164 and is as long as the plaintext, so 16
// bytes of data need at least 180 bytes behind cipher. The room is not checked here, so the caller
// has to provide it.
ResultCode sm2ExtEncryptData(const ECCPUBLICKEYBLOB *key, const BYTE *data, ULONG length,
                             ECCCIPHERBLOB *cipher) {
    DEVHANDLE device = deviceOrLog();
    if (device == nullptr) return ERR_NO_DEVICE;
    ResultCode rv = SKF_ExtECCEncrypt(device, skfInput(key), skfInput(data), length, cipher);
    if (rv != SAR_OK) {
        QLOG(CRYPTO, "SKF_ExtECCEncrypt Error, rv=0x%08x.", rv);
        return rv;
    }
    QLOG(CRYPTO, "Ext. Encrypt data with success.");
    return 0;
}

// Decrypts in two calls, one for the size and one for the data. On success the caller owns *out
// and must free it, and should wipe it as well, since release() ends the automatic wiping.
ResultCode sm2ExtDecryptData(const ECCPRIVATEKEYBLOB *key, BYTE **out, ULONG *length,
                             const ECCCIPHERBLOB *cipher) {
    DEVHANDLE device = deviceOrLog();
    if (device == nullptr) return ERR_NO_DEVICE;
    ResultCode rv = SKF_ExtECCDecrypt(device, skfInput(key), skfInput(cipher), nullptr, length);
    if (rv != SAR_OK) {
        QLOG(CRYPTO, "SKF_ExtECCDecrypt Error, rv=0x%08x.", rv);
        return rv;
    }
    // Holding the plaintext in an owner means a failing second call still wipes and frees whatever
    // was written. The wipe covers the size allocated here, even if the next call changes *length.
    OwnedBytes plain(static_cast<BYTE *>(std::malloc(*length)), *length);
    if (plain.get() == nullptr) {
        QLOG(CRYPTO, "Failed to allocate memory for decryptData.");
        return ERR_ALLOC;
    }
    rv = SKF_ExtECCDecrypt(device, skfInput(key), skfInput(cipher), plain.get(), length);
    if (rv != SAR_OK) {
        QLOG(CRYPTO, "SKF_ExtECCDecrypt Error, rv=0x%08x.", rv);
        *out = nullptr;
        return rv;
    }
    *out = plain.release();
    QLOG(CRYPTO, "Ext. Decrypt data with success.");
    return 0;
}

// The key creates a session key, writes it to cipher encrypted under peerKey, and returns a handle
// for using it. The handle belongs to the caller, who must close it with SKF_CloseHandle or keep
// it in an SkfHandle.
ResultCode exportSessionKey(ULONG role, ULONG algId, const ECCPUBLICKEYBLOB *peerKey,
                            ECCCIPHERBLOB *cipher, HANDLE *keyHandle) {
    if (deviceOrLog() == nullptr) return ERR_NO_DEVICE;
    HCONTAINER container = containerOrLog(role);
    if (container == nullptr) return ERR_NO_CONTAINER;
    ResultCode rv = SKF_ECCExportSessionKey(container, algId, skfInput(peerKey), cipher, keyHandle);
    if (rv != SAR_OK) {
        QLOG(CRYPTO, "SKF_ECCExportSessionKey Error, rv=0x%08x.", rv);
        return rv;
    }
    QLOG(CRYPTO, "Export session key with success, algId=0x%08x.", algId);
    return 0;
}

// The receiving side of exportSessionKey: wrapped is the cipher blob made for this container's
// public key, and the container's private key opens it inside the device. The session key itself
// is not returned, just a handle that the caller must close.
ResultCode importSessionKey(ULONG role, ULONG algId, const BYTE *wrapped, ULONG wrappedLength,
                            HANDLE *keyHandle) {
    if (deviceOrLog() == nullptr) return ERR_NO_DEVICE;
    HCONTAINER container = containerOrLog(role);
    if (container == nullptr) return ERR_NO_CONTAINER;
    ResultCode rv =
        SKF_ImportSessionKey(container, algId, skfInput(wrapped), wrappedLength, keyHandle);
    if (rv != SAR_OK) {
        QLOG(CRYPTO, "SKF_ImportSessionKey Error, rv=0x%08x.", rv);
        return rv;
    }
    QLOG(CRYPTO, "Import session key with success, algId=0x%08x.", algId);
    return 0;
}

/*
 * Builds one token for the whole test process and lends its handles out through the shared
 * deviceHandles. The first tokenKey() call runs the setup, where the container needs the opened
 * application and the envelope needs the signing key generated just before it; later calls return
 * the same object. HandlesRestorer snapshots the handles and puts them back when it leaves scope.
 */
#include "TokenFixture.h"

#include <cstring>

#include "KeyManager/DeviceHandles.h"

namespace {

const char *ADMIN_PIN = "AdminPin00000001";
const char *USER_PIN = "UserPin000000001";

// The envelope that carries an encryption pair into a container: the scalar
// SM4-ECB encrypted under K (no padding, right-aligned), K SM2-encrypted to
// the container's signing key.
void importEncryptionPair(TokenKey &key) {
    Bytes wrappingKey = randomBytes(16);
    ECCPRIVATEKEYBLOB priv = privateBlobOf(key.encKey.get());
    // The blob's key field is 64 bytes with the 256-bit scalar right-aligned, so bytes 32 to 63
    // hold all of it.
    Bytes scalar(priv.PrivateKey + 32, priv.PrivateKey + 64);
    Bytes encryptedScalar = sm4Reference(false, true, false, wrappingKey, {}, scalar);
    Pkey signKey = publicKeyFromBlob(key.signKey);
    Bytes wrapped = cipherImageFromDer(opensslEncrypt(signKey.get(), wrappingKey));

    // Larger than the struct because the wrapped key's image ends in variable-length ciphertext;
    // the zeros also fill the unused first half of cbEncryptedPriKey.
    Bytes area(1024, 0);
    auto *envelope = reinterpret_cast<ENVELOPEDKEYBLOB *>(area.data());
    envelope->Version = 1;
    envelope->ulSymmAlgID = SGD_SM1_ECB;
    envelope->ulBits = 256;
    std::memcpy(envelope->cbEncryptedPriKey + 32, encryptedScalar.data(), 32);
    envelope->PubKey = publicBlobOf(key.encKey.get());
    std::memcpy(&envelope->ECCCipherBlob, wrapped.data(), wrapped.size());
    requireSkf(SKF_ImportECCKeyPair(key.container, envelope), "SKF_ImportECCKeyPair");
}

TokenKey makeKey() {
    TokenKey key;
    static_cast<SimulatedKey &>(key) =
        makeKeyWithApplication("keyprimitives", "PRIMS0KEY0000001", ADMIN_PIN, USER_PIN);
    requireSkf(SKF_VerifyPIN(key.application, USER_TYPE, skfText(USER_PIN), nullptr),
               "SKF_VerifyPIN user");
    requireSkf(SKF_CreateContainer(key.application, skfText("UserCntr"), &key.container),
               "SKF_CreateContainer");
    requireSkf(SKF_GenECCKeyPair(key.container, SGD_SM2_1, &key.signKey), "SKF_GenECCKeyPair");
    key.encKey = generateSm2Key();
    importEncryptionPair(key);

    deviceHandles.hDev = key.device;
    deviceHandles.hApp = key.application;
    deviceHandles.hUserCntr = key.container;
    return key;
}

}  // namespace

TokenKey &tokenKey() {
    static KeyHolder<TokenKey> holder{makeKey()};
    return holder.key;
}

// Construct after tokenKey() has run once: the setup never repeats, so an earlier snapshot would
// put back the handles from before it.
HandlesRestorer::HandlesRestorer()
    : device_(deviceHandles.hDev),
      application_(deviceHandles.hApp),
      adminContainer_(deviceHandles.hAdminCntr),
      userContainer_(deviceHandles.hUserCntr) {}

HandlesRestorer::~HandlesRestorer() {
    deviceHandles.hDev = device_;
    deviceHandles.hApp = application_;
    deviceHandles.hAdminCntr = adminContainer_;
    deviceHandles.hUserCntr = userContainer_;
}

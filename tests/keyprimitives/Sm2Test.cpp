// SM2 and session keys on the key, each result checked with OpenSSL.
#include <cstdlib>
#include <cstring>

#include "KeyManager/KeyPrimitives.h"
#include "TokenFixture.h"

namespace {

// The digest call in the first test passes the length of this id as a literal 16, so the two have
// to change together.
const std::string SIGNER_ID = "1234567812345678";

struct CipherArea {
    // The fixed part of a cipher blob takes 164 bytes and the ciphertext follows it, so 1024 bytes
    // leave room for 860. The longest plaintext in these tests is 256 bytes.
    Bytes bytes = Bytes(1024, 0);
    // Points into the vector, so it is valid only while the area lives and its bytes are not
    // resized.
    ECCCIPHERBLOB *blob() { return reinterpret_cast<ECCCIPHERBLOB *>(bytes.data()); }
};

// The signing key signs the digest of a message with the signer value; OpenSSL
// verifies the signature over the message itself with the same id.
TEST(Sm2Sign, SignatureOverSignerDigestVerifiesWithOpenSsl) {
    TokenKey &key = tokenKey();
    Bytes message = randomBytes(200);
    BYTE *digest = nullptr;
    ULONG digestLength = 0;
    // Passing a public key and an id makes sm3Digest hash the signer value Z in front of the
    // message. OpenSSL works out the same Z from the id during verification, so a plain SM3 of the
    // message would not verify below.
    ASSERT_EQ(sm3Digest(message.data(), 200, &digest, &digestLength, SINGLE, 1, SGD_SM3,
                        &key.signKey, reinterpret_cast<const BYTE *>(SIGNER_ID.data()), 16),
              0u);
    // Copied and freed at once: the primitive hands out memory that the caller must release, and a
    // failing ASSERT further down would otherwise leak it.
    Bytes e(digest, digest + digestLength);
    std::free(digest);

    ECCSIGNATUREBLOB signature{};
    LogCapture log;
    // Takes the finished 32-byte digest and adds no signer value of its own. The first argument 1
    // selects the user container.
    ASSERT_EQ(sm2SignData(1, e.data(), 32, &signature), 0u);
    EXPECT_TRUE(log.has("CRYPTO", "Signature data with success."));
    Pkey publicKey = publicKeyFromBlob(key.signKey);
    EXPECT_TRUE(
        opensslVerifyMessage(publicKey.get(), message, SIGNER_ID, signatureToDer(signature)));

    EXPECT_EQ(sm2VerifyData(1, e.data(), 32, &signature), 0u);
    // Values are right-aligned in their 64-byte fields, so a 256-bit s fills bytes 32 to 63 and
    // byte 63 is its lowest. The flip changes s by just one, and the signature must still fail.
    signature.s[63] ^= 1;
    EXPECT_NE(sm2VerifyData(1, e.data(), 32, &signature), 0u);
}

// Keys held outside the key, both directions against OpenSSL.
TEST(Sm2Ext, SignaturesCrossBetweenKeyAndOpenSsl) {
    tokenKey();
    Pkey pair = generateSm2Key();
    // The pair is made by OpenSSL and handed over as blobs with each call, so these tests do not
    // depend on what the containers hold.
    ECCPRIVATEKEYBLOB priv = privateBlobOf(pair.get());
    ECCPUBLICKEYBLOB pub = publicBlobOf(pair.get());
    Bytes digest = randomBytes(32);

    ECCSIGNATUREBLOB fromKey{};
    ASSERT_EQ(sm2ExtSignData(&priv, digest.data(), 32, &fromKey), 0u);
    // Both sides work on the raw digest, so no signer id or Z is involved here.
    EXPECT_TRUE(opensslVerifyDigest(pair.get(), digest, signatureToDer(fromKey)));

    ECCSIGNATUREBLOB fromOpenSsl = signatureFromDer(opensslSignDigest(pair.get(), digest));
    EXPECT_EQ(sm2ExtVerifyData(&pub, digest.data(), 32, &fromOpenSsl), 0u);
    // A single changed bit makes the good signature invalid. The log capture starts after the
    // successful call, so the error line can only come from this one.
    digest[0] ^= 1;
    LogCapture log;
    EXPECT_NE(sm2ExtVerifyData(&pub, digest.data(), 32, &fromOpenSsl), 0u);
    EXPECT_TRUE(log.has("CRYPTO", "SKF_ExtECCVerify Error, rv=0x"));
}

TEST(Sm2Ext, EncryptionCrossesBetweenKeyAndOpenSsl) {
    tokenKey();
    Pkey pair = generateSm2Key();
    ECCPRIVATEKEYBLOB priv = privateBlobOf(pair.get());
    ECCPUBLICKEYBLOB pub = publicBlobOf(pair.get());
    // SM2 masks the plaintext with a key stream made in 32-byte SM3 blocks: 1 byte uses part of
    // one block, 65 bytes need a third block for the last byte, and 256 bytes fill eight exactly.
    for (size_t length : {1, 65, 256}) {
        Bytes plain = randomBytes(length);
        CipherArea area;
        ASSERT_EQ(sm2ExtEncryptData(&pub, plain.data(), static_cast<ULONG>(length), area.blob()),
                  0u);
        EXPECT_EQ(opensslDecrypt(pair.get(), cipherToDer(*area.blob())), plain);

        // The other direction: OpenSSL's DER output becomes a blob image of 164 bytes plus the
        // ciphertext, for example 229 bytes for a 65-byte plaintext.
        Bytes image = cipherImageFromDer(opensslEncrypt(pair.get(), plain));
        BYTE *out = nullptr;
        ULONG outLength = 0;
        // This primitive allocates the plaintext and the caller frees it, unlike sm2DecryptData,
        // which writes into a buffer that the caller supplies.
        ASSERT_EQ(sm2ExtDecryptData(&priv, &out, &outLength,
                                    reinterpret_cast<const ECCCIPHERBLOB *>(image.data())),
                  0u);
        EXPECT_EQ(Bytes(out, out + outLength), plain);
        std::free(out);
    }
}

TEST(Sm2Ext, GeneratedPairIsConsistentAndOnly256BitsAreMade) {
    tokenKey();
    ECCPRIVATEKEYBLOB priv{};
    ECCPUBLICKEYBLOB pub{};
    ASSERT_EQ(genExtEccKeyPair(256, &priv, &pub), 0u);
    // A 256-bit scalar sits in the last 32 bytes of the 64-byte field, so the first 32 must be
    // zero.
    EXPECT_EQ(Bytes(priv.PrivateKey, priv.PrivateKey + 32), Bytes(32, 0));
    Bytes digest = randomBytes(32);
    ECCSIGNATUREBLOB signature{};
    ASSERT_EQ(sm2ExtSignData(&priv, digest.data(), 32, &signature), 0u);
    Pkey publicKey = publicKeyFromBlob(pub);
    // A signature made with the private half verifies only under the matching public half, which
    // shows that the two blobs belong together.
    EXPECT_TRUE(opensslVerifyDigest(publicKey.get(), digest, signatureToDer(signature)));

    LogCapture log;
    EXPECT_EQ(genExtEccKeyPair(512, &priv, &pub), static_cast<ResultCode>(SAR_INVALIDPARAMERR));
    EXPECT_TRUE(log.has("CRYPTO", "SKF_GenExtECCKey Error, rv=0x0a000006."));
}

// The user container's encryption pair (imported by the fixture) both ways.
TEST(Sm2Container, EncryptionCrossesBetweenKeyAndOpenSsl) {
    TokenKey &key = tokenKey();
    Bytes plain = randomBytes(100);
    CipherArea area;
    // No key is passed: the primitive takes the public encryption key from the user container, and
    // the fixture holds the matching private key for OpenSSL.
    ASSERT_EQ(sm2EncryptData(plain.data(), 100, area.blob()), 0u);
    EXPECT_EQ(opensslDecrypt(key.encKey.get(), cipherToDer(*area.blob())), plain);

    Bytes image = cipherImageFromDer(opensslEncrypt(key.encKey.get(), plain));
    Bytes out(512, 0);
    // Goes in as the room in the buffer, 512 bytes, and comes back as the length of the plaintext,
    // here 100.
    ULONG outLength = static_cast<ULONG>(out.size());
    ASSERT_EQ(sm2DecryptData(reinterpret_cast<const ECCCIPHERBLOB *>(image.data()), out.data(),
                             &outLength),
              0u);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + outLength), plain);
}

TEST(Sm2Container, ExportedKeysAreTheContainersPairs) {
    TokenKey &key = tokenKey();
    struct Case {
        BOOL flag;
        ECCPUBLICKEYBLOB expected;
        const char *type;
    };
    // Flag 1 asks for the signing key and 0 for the encryption key. The fixture keeps the first as
    // a blob and the second as an OpenSSL pair, hence the conversion.
    const Case cases[] = {{1, key.signKey, "type=Signature."},
                          {0, publicBlobOf(key.encKey.get()), "type=Encryption."}};
    for (const Case &c : cases) {
        BYTE *out = nullptr;
        ULONG length = 0;
        LogCapture log;
        ASSERT_EQ(exportPublicKey(1, c.flag, &out, &length), 0u);
        // Fatal on purpose, since the comparison below reads this many bytes from both sides.
        ASSERT_EQ(length, sizeof(ECCPUBLICKEYBLOB));
        EXPECT_EQ(std::memcmp(out, &c.expected, length), 0) << c.type;
        std::free(out);
        EXPECT_TRUE(log.has("CRYPTO", std::string("Export publick key with success, ") + c.type));
    }
}

// The envelope built by the primitive is accepted, and afterwards the
// container decrypts for the imported private key.
TEST(Sm2ImportKeyPair, ImportedPairReplacesTheEncryptionPair) {
    TokenKey &key = tokenKey();
    // The other tests use the fixture's pair: it goes back in at the end.
    struct PairRestorer {
        TokenKey &key;
        // Runs even when an ASSERT leaves the test early. It checks with EXPECT because the fatal
        // assertions of GoogleTest cannot be used in a destructor.
        ~PairRestorer() {
            ECCPRIVATEKEYBLOB priv = privateBlobOf(key.encKey.get());
            ECCPUBLICKEYBLOB pub = publicBlobOf(key.encKey.get());
            EXPECT_EQ(sm2ImportKeyPair(1, &priv, &pub), 0u) << "the fixture's pair back";
        }
    } restorer{key};
    Pkey pair = generateSm2Key();
    ECCPRIVATEKEYBLOB priv = privateBlobOf(pair.get());
    ECCPUBLICKEYBLOB pub = publicBlobOf(pair.get());
    ASSERT_EQ(sm2ImportKeyPair(1, &priv, &pub), 0u);

    BYTE *exported = nullptr;
    ULONG length = 0;
    // Flag 0 reads back the encryption key. This covers just the public half of the import; the
    // decryption below covers the private half.
    ASSERT_EQ(exportPublicKey(1, 0, &exported, &length), 0u);
    EXPECT_EQ(std::memcmp(exported, &pub, sizeof pub), 0);
    std::free(exported);

    Bytes plain = randomBytes(48);
    Bytes image = cipherImageFromDer(opensslEncrypt(pair.get(), plain));
    Bytes out(512, 0);
    ULONG outLength = static_cast<ULONG>(out.size());
    ASSERT_EQ(sm2DecryptData(reinterpret_cast<const ECCCIPHERBLOB *>(image.data()), out.data(),
                             &outLength),
              0u);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + outLength), plain);
}

// A bit length that does not fit the 64-byte field is refused before the key is used.
TEST(Sm2ImportKeyPair, BitLengthOutsideTheFieldIsRefused) {
    tokenKey();
    Pkey pair = generateSm2Key();
    ECCPRIVATEKEYBLOB priv = privateBlobOf(pair.get());
    ECCPUBLICKEYBLOB pub = publicBlobOf(pair.get());
    // 0 means no key, 7 is not a whole number of bytes, 520 bits are 65 bytes and so one more than
    // the field holds, and 0xFFFFFFF8 is a multiple of 8 that stands for 536870911 bytes.
    for (ULONG bits : {0u, 7u, 520u, 0xFFFFFFF8u}) {
        priv.BitLen = bits;
        EXPECT_EQ(sm2ImportKeyPair(1, &priv, &pub), static_cast<ResultCode>(SAR_INVALIDPARAMERR))
            << bits;
    }
}

// A session key made by the key reaches a peer who decrypts it with OpenSSL,
// and a key wrapped by OpenSSL is taken in by the key: in both cases the key
// handle encrypts as OpenSSL does with the same 16 bytes.
TEST(SessionKey, ExportAndImportAgreeWithOpenSsl) {
    TokenKey &key = tokenKey();
    Bytes data = randomBytes(32);
    BLOCKCIPHERPARAM param{};

    Pkey peer = generateSm2Key();
    ECCPUBLICKEYBLOB peerBlob = publicBlobOf(peer.get());
    CipherArea area;
    HANDLE exported = nullptr;
    // The key keeps the session key behind the handle and writes a copy encrypted for the peer
    // into the area, so the peer's decryption is how the test learns the 16 bytes.
    ASSERT_EQ(exportSessionKey(1, SGD_SM4_ECB, &peerBlob, area.blob(), &exported), 0u);
    Bytes sessionKey = opensslDecrypt(peer.get(), cipherToDer(*area.blob()));
    ASSERT_EQ(sessionKey.size(), 16u);
    BYTE *cipher = nullptr;
    ULONG cipherLength = 0;
    ASSERT_EQ(sm4Encrypt(exported, param, data.data(), 32, &cipher, &cipherLength, SINGLE, 0), 0u);
    // ECB without padding, matching the zeroed parameter block; the 32 bytes of data are two whole
    // blocks.
    EXPECT_EQ(Bytes(cipher, cipher + cipherLength),
              sm4Reference(false, true, false, sessionKey, {}, data));
    // Released before the second half, where sm4Encrypt stores a new buffer in the same pointer.
    std::free(cipher);
    SKF_CloseHandle(exported);

    Bytes wrappedKey = randomBytes(16);
    // Encrypted for the container's encryption key, so the import works only while the container
    // holds the fixture's pair. The image is 164 + 16 = 180 bytes long.
    Bytes image = cipherImageFromDer(opensslEncrypt(key.encKey.get(), wrappedKey));
    HANDLE imported = nullptr;
    LogCapture log;
    ASSERT_EQ(
        importSessionKey(1, SGD_SM4_ECB, image.data(), static_cast<ULONG>(image.size()), &imported),
        0u);
    EXPECT_TRUE(log.has("CRYPTO", "Import session key with success, algId=0x00000401."));
    ASSERT_EQ(sm4Encrypt(imported, param, data.data(), 32, &cipher, &cipherLength, SINGLE, 0), 0u);
    EXPECT_EQ(Bytes(cipher, cipher + cipherLength),
              sm4Reference(false, true, false, wrappedKey, {}, data));
    std::free(cipher);
    SKF_CloseHandle(imported);
}

// Failures to read a container's public key are reported as the module's own codes.
TEST(Sm2Container, FailingExportGivesTheModuleCodes) {
    TokenKey &key = tokenKey();
    // The fault lasts until it is cleared below, so the two calls in between use EXPECT: an early
    // return would leave the export failing for other tests.
    ASSERT_EQ(tokenTool("fault " + key.serial + " add SKF_ExportPublicKey"), 0);
    Bytes digest = randomBytes(32);
    ECCSIGNATUREBLOB signature{};
    CipherArea area;
    LogCapture log;
    // The zero signature plays no part, because reading the public key fails first. The same
    // failing SKF call gives a different code here than in the encryption below, depending on
    // which of the two keys was wanted.
    EXPECT_EQ(sm2VerifyData(1, digest.data(), 32, &signature), ERR_NO_SIGN_PUBKEY);
    EXPECT_EQ(sm2EncryptData(digest.data(), 32, area.blob()), ERR_NO_ENC_PUBKEY);
    EXPECT_EQ(tokenTool("fault " + key.serial + " clear"), 0);
    EXPECT_TRUE(log.has("TEST", "Failed to get signature public key."));
    EXPECT_TRUE(log.has("TEST", "Failed to get encryption public key."));
}

}  // namespace

// Files written here are read by the openssl tool and the reverse: PEM public
// keys, DER signatures made with the signer ID, DER ciphertexts. The SM2 work
// on this side is done by the key library, as the client's commands do.
#include "ClientFiles.h"
#include "Sm2Files.h"
#include "TokenFixture.h"

using namespace ClientCommand;
using namespace clienttest;

namespace {

// Passes keys, signatures and ciphertexts between the openssl tool and the key library in both
// directions, with PEM and DER files as the meeting point. The fixture opens a device for the
// library's calls and offers two key sources: opensslKey leaves both halves as files, while
// tokenKey returns both as blobs and writes just the public one. A test then converts between file
// form, value structs and the library's blobs, and lets the other side verify or decrypt. Signing
// and verifying need the same signer ID on both sides, since it is hashed into the digest.
const std::string kSignerId = "1234567812345678";

class OpensslInteropTest : public TokenRootTest {
protected:
    // Opened in SetUp and closed in TearDown; null means that no connection was made.
    DEVHANDLE dev = nullptr;

    void SetUp() override {
        TokenRootTest::SetUp();
        createKey();
        ASSERT_EQ(SKF_ConnectDev(text(kSerial), &dev), 0u);
    }
    // GoogleTest runs this even after a fatal failure in SetUp, hence the null check. The device
    // is released before the base class tears down its part.
    void TearDown() override {
        if (dev) SKF_DisConnectDev(dev);
        TokenRootTest::TearDown();
    }

    std::string ssl(const std::string &args) const { return openssl() + " " + args; }

    // SM3 digest of Z(ID, key) || data, as SM2 signing with a signer ID uses it.
    std::vector<uint8_t> digestWithId(ECCPUBLICKEYBLOB &key, const std::string &data) {
        HANDLE hash = nullptr;
        // Key and ID make the hash start with Z; without them it would be a plain SM3 of the data
        // and would not match the openssl signature. The 16 is the ID's length in bytes and must
        // follow kSignerId. EXPECT is used because ASSERT needs a function returning void.
        EXPECT_EQ(SKF_DigestInit(dev, SGD_SM3, &key, text(kSignerId), 16, &hash), 0u);
        std::vector<uint8_t> digest(32);
        // Goes in as the buffer's capacity and comes back as the digest's length.
        ULONG length = 32;
        EXPECT_EQ(SKF_Digest(hash, reinterpret_cast<BYTE *>(const_cast<char *>(data.data())),
                             static_cast<ULONG>(data.size()), digest.data(), &length),
                  0u);
        SKF_CloseHandle(hash);
        return digest;
    }

    // An openssl-made SM2 key: private key and public PEM files.
    void opensslKey() {
        ASSERT_EQ(run(ssl("genpkey -algorithm SM2 -out " + path("priv.pem"))), 0);
        ASSERT_EQ(run(ssl("pkey -in " + path("priv.pem") + " -pubout -out " + path("pub.pem"))),
                  0);
    }

    // A key pair made by the key library, its public half written as PEM here.
    void tokenKey(ECCPRIVATEKEYBLOB &priv, ECCPUBLICKEYBLOB &pub) {
        // The private half comes back in a blob for the caller to sign or decrypt with; openssl
        // gets to see the public half alone.
        ASSERT_EQ(SKF_GenExtECCKey(dev, 256, &priv, &pub), 0u);
        Sm2Key key = sm2KeyFromBlob(pub);
        ASSERT_TRUE(key);
        ASSERT_EQ(writePublicKeyFile(path("pub.pem"), key.get()), 0);
    }
};

// The PEM written here carries the same point, byte for byte, as openssl's.
TEST_F(OpensslInteropTest, PublicKeyPemBothWays) {
    opensslKey();
    Sm2Key key;
    ASSERT_EQ(readPublicKeyFile(path("pub.pem"), key), 0);
    ECCPUBLICKEYBLOB blob{};
    ASSERT_TRUE(blobFromSm2Key(key.get(), blob));
    EXPECT_EQ(blob.BitLen, 256u);
    Sm2Key again = sm2KeyFromBlob(blob);
    ASSERT_TRUE(again);
    ASSERT_EQ(writePublicKeyFile(path("mine.pem"), again.get()), 0);
    EXPECT_EQ(readAll(path("mine.pem")), readAll(path("pub.pem")));
    std::string described;
    ASSERT_EQ(run(ssl("pkey -pubin -in " + path("mine.pem") + " -noout -text"), &described), 0);
    // The curve must be recorded by its name, which openssl prints as this OID line.
    EXPECT_NE(described.find("ASN1 OID: SM2"), std::string::npos) << described;

    // A point that is not on the curve never becomes a key.
    blob.YCoordinate[63] ^= 1;
    // Byte 63 is the lowest byte of Y, which sits right-aligned in its 64-byte field, so the flip
    // changes Y by one.
    EXPECT_FALSE(sm2KeyFromBlob(blob));
    // Flipping the same bit again restores the valid point, so the next refusal can come from
    // BitLen alone.
    blob.YCoordinate[63] ^= 1;
    blob.BitLen = 255;
    EXPECT_FALSE(sm2KeyFromBlob(blob));
}

TEST_F(OpensslInteropTest, OpensslSignatureVerifiesHere) {
    opensslKey();
    const std::string data = "data signed by the openssl tool\n";
    writeAll(path("data"), data);
    // With -rawin the tool hashes the file itself, putting Z in front by means of distid;
    // digestWithId has to arrive at the same 32 bytes.
    ASSERT_EQ(run(ssl("pkeyutl -sign -rawin -digest sm3 -inkey " + path("priv.pem") + " -in " +
                      path("data") + " -pkeyopt distid:" + kSignerId + " -out " +
                      path("sig.der"))),
              0);
    Sm2Key key;
    ASSERT_EQ(readPublicKeyFile(path("pub.pem"), key), 0);
    ECCPUBLICKEYBLOB pub{};
    ASSERT_TRUE(blobFromSm2Key(key.get(), pub));
    std::string der;
    ASSERT_EQ(readFileToString(path("sig.der"), der), 0);
    Sm2SignatureValue signature;
    ASSERT_TRUE(decodeSm2Signature(der, signature));
    ECCSIGNATUREBLOB blob = signatureBlobFromValue(signature);

    auto digest = digestWithId(pub, data);
    EXPECT_EQ(SKF_ExtECCVerify(dev, &pub, digest.data(), 32, &blob), 0u);
    // One more byte of data gives another digest, so the same signature must now fail. This guards
    // against a verify call that accepts whatever it gets.
    auto other = digestWithId(pub, data + "x");
    EXPECT_NE(SKF_ExtECCVerify(dev, &pub, other.data(), 32, &blob), 0u);
}

TEST_F(OpensslInteropTest, SignatureWrittenHereVerifiesInOpenssl) {
    ECCPRIVATEKEYBLOB priv{};
    ECCPUBLICKEYBLOB pub{};
    tokenKey(priv, pub);
    const std::string data = "data signed by the key library";
    writeAll(path("data"), data);
    writeAll(path("other"), data + "!");
    // Several signatures, so r or s with a leading zero or high bit turn up.
    for (int round = 0; round < 8; ++round) {
        // SM2 signing draws a fresh random number, so the same digest gives a new r and s in each
        // round. Eight rounds give 16 values; about half have the high bit set and take 33 bytes
        // as an INTEGER.
        SCOPED_TRACE(round);
        auto digest = digestWithId(pub, data);
        ECCSIGNATUREBLOB blob{};
        ASSERT_EQ(SKF_ExtECCSign(dev, &priv, digest.data(), 32, &blob), 0u);
        std::string der = encodeSm2Signature(signatureValueFromBlob(blob));
        ASSERT_EQ(writeStringToFile(path("sig.der"), der), 0);
        // Ends in -in, so one command serves both files and they differ in nothing but the data
        // checked.
        std::string verify = "pkeyutl -verify -rawin -digest sm3 -pubin -inkey " +
                             path("pub.pem") + " -sigfile " + path("sig.der") +
                             " -pkeyopt distid:" + kSignerId + " -in ";
        EXPECT_EQ(run(ssl(verify + path("data"))), 0);
        EXPECT_NE(run(ssl(verify + path("other"))), 0);
    }
}

TEST_F(OpensslInteropTest, CiphertextWrittenHereDecryptsInOpenssl) {
    opensslKey();
    Sm2Key key;
    ASSERT_EQ(readPublicKeyFile(path("pub.pem"), key), 0);
    ECCPUBLICKEYBLOB pub{};
    ASSERT_TRUE(blobFromSm2Key(key.get(), pub));
    // The lengths cover the DER forms of the ciphertext's OCTET STRING: 1 and 32 fit one length
    // byte, 255 becomes 81 ff and 1000 becomes 82 03 e8.
    for (size_t length : {1u, 32u, 255u, 1000u}) {
        SCOPED_TRACE(length);
        std::string plain(length, '\0');
        // The bytes run 1, 14, 27 and so on, repeating after 256, so shifted or swapped data shows
        // in the comparison.
        for (size_t i = 0; i < length; ++i) plain[i] = static_cast<char>(i * 13 + 1);
        // The blob's fixed part is 164 bytes: 64 for X, 64 for Y, 32 for the hash and 4 for
        // CipherLen. The last 16 bytes are spare.
        std::vector<uint8_t> image(164 + length + 16, 0);
        ASSERT_EQ(SKF_ExtECCEncrypt(dev, &pub, reinterpret_cast<BYTE *>(plain.data()),
                                    static_cast<ULONG>(length),
                                    reinterpret_cast<ECCCIPHERBLOB *>(image.data())),
                  0u);
        Sm2CiphertextValue cipher;
        // The size passed includes the spare bytes, so the ciphertext's end has to come from
        // CipherLen; otherwise zeros would be added to it.
        ASSERT_TRUE(cipherValueFromBlob(image.data(), image.size(), cipher));
        ASSERT_EQ(writeSm2CipherFile(path("ct.der"), cipher), 0);
        ASSERT_EQ(run(ssl("pkeyutl -decrypt -inkey " + path("priv.pem") + " -in " +
                          path("ct.der") + " -out " + path("plain"))),
                  0);
        EXPECT_EQ(readAll(path("plain")), plain);
    }
}

TEST_F(OpensslInteropTest, OpensslCiphertextDecryptsHere) {
    ECCPRIVATEKEYBLOB priv{};
    ECCPUBLICKEYBLOB pub{};
    tokenKey(priv, pub);
    const std::string plain = "a secret for the key library\n";
    writeAll(path("plain"), plain);
    ASSERT_EQ(run(ssl("pkeyutl -encrypt -pubin -inkey " + path("pub.pem") + " -in " +
                      path("plain") + " -out " + path("ct.der"))),
              0);
    Sm2CiphertextValue cipher;
    ASSERT_EQ(readSm2CipherFile(path("ct.der"), cipher), 0);
    std::vector<uint8_t> image = cipherBlobFromValue(cipher);
    // The image holds 164 bytes besides the ciphertext, so a buffer of its size has room for the
    // plaintext.
    std::vector<uint8_t> out(image.size());
    ULONG outLength = static_cast<ULONG>(out.size());
    ASSERT_EQ(SKF_ExtECCDecrypt(dev, &priv, reinterpret_cast<ECCCIPHERBLOB *>(image.data()),
                                out.data(), &outLength),
              0u);
    // The call has replaced the capacity in outLength with the plaintext's length; the rest of the
    // buffer is not part of the result.
    EXPECT_EQ(std::string(out.begin(), out.begin() + outLength), plain);
}

}  // namespace

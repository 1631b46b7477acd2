// SM2 with the user container's key pairs and with generated pairs, every
// result checked with OpenSSL.
#include <openssl/evp.h>

#include <cstring>

#include "CryptoFixture.h"
#include "util/ResultCode.h"

namespace {

using S = CryptoService::Stub;
// The id enters the signer value that is hashed ahead of the message. The tests use it to build
// the digest the service signs and give it to OpenSSL again for verification, so both sides must
// take the same one.
const std::string SIGNER_ID = "1234567812345678";

// Appends one element per coordinate byte, since add_ adds to whatever the message already holds.
// The index runs modulo 64, so a count of 65 repeats byte 0 as its last element and gives a field
// that is too long without reading past the blob.
void toProto(const ECCPUBLICKEYBLOB &blob, EccPublicKeyBlob *proto, int coordinates = 64) {
    proto->set_bitlen(blob.BitLen);
    for (int i = 0; i < coordinates; ++i) proto->add_xcoordinate(blob.XCoordinate[i % 64]);
    for (int i = 0; i < coordinates; ++i) proto->add_ycoordinate(blob.YCoordinate[i % 64]);
}

}  // namespace

TEST_F(CryptoServiceTest, SignatureOverADigestVerifiesWithOpenSslAndWithTheService) {
    const Bytes message = randomBytes(100);
    // The service gets a finished digest over signer value and message, not the message. OpenSSL
    // later verifies from the message and the id, so the check fails if either side builds the
    // signer value differently.
    const Bytes digest = sm3WithSignerValue(tokenKey().signKey, SIGNER_ID, message);
    auto request = this->request<Sm2SignDataReq>();
    *request.mutable_origdata() = wrap(digest);
    Sm2SignDataReply signed_ = call<Sm2SignDataReply>(&S::Sm2SignData, request);
    ASSERT_EQ(signed_.ret(), 0u);
    // The 128-byte signature image is a whole number of 16-byte blocks, so the padding of the
    // wrapping adds a full block: 128 + 16 = 144 elements.
    EXPECT_EQ(signed_.signdata_size(), 144);
    Bytes image = unwrap(signed_.signdata());
    ASSERT_EQ(image.size(), 128u);
    ECCSIGNATUREBLOB signature{};
    std::memcpy(&signature, image.data(), 128);
    Pkey signKey = publicKeyFromBlob(tokenKey().signKey);
    EXPECT_TRUE(opensslVerifyMessage(signKey.get(), message, SIGNER_ID, signatureToDer(signature)));

    struct Case {
        const char *what;
        Bytes image;
        uint32_t expected;
    };
    Bytes tampered = image;
    // The image is r and then s, each 32-byte value right-aligned in a 64-byte field. The
    // significant bytes of s are therefore 96 to 127, and flipping a bit in byte 100 changes its
    // value and not its leading zeros.
    tampered[100] ^= 0x01;
    Bytes longer = image;
    // 140 bytes are 12 more than the image. The service has to verify the first 128 and ignore the
    // rest, while one byte less than 128 is refused.
    longer.resize(140, 0xEE);
    const Case cases[] = {
        {"own signature", image, 0},
        {"extra bytes after the image", longer, 0},
        {"tampered s", tampered, 1},
        {"127-byte image", Bytes(image.begin(), image.end() - 1), ERR_BAD_PARAM},
    };
    for (const Case &c : cases) {
        auto verify = this->request<Sm2VerifyDataReq>();
        *verify.mutable_origdata() = wrap(digest);
        *verify.mutable_signdata() = wrap(c.image);
        uint32_t ret = call<Ack>(&S::Sm2VerifyData, verify).ret();
        // An expected value of 1 is this table's mark for any non-zero result: the code of a
        // failed verification is left open, unlike ERR_BAD_PARAM for a bad length.
        if (c.expected == 1) {
            EXPECT_NE(ret, 0u) << c.what;
        } else {
            EXPECT_EQ(ret, c.expected) << c.what;
        }
    }
}

TEST_F(CryptoServiceTest, Sm2CiphertextsTravelBothWaysBetweenServiceAndOpenSsl) {
    EVP_PKEY *encKey = tokenKey().encKey.get();
    const Bytes plain = randomBytes(77);

    auto encrypt = request<Sm2EncryptDataReq>();
    *encrypt.mutable_origdata() = wrap(plain);
    Sm2EncryptDataReply encrypted = call<Sm2EncryptDataReply>(&S::Sm2EncryptData, encrypt);
    ASSERT_EQ(encrypted.ret(), 0u);
    Bytes image = unwrap(encrypted.cipherdata());
    // The fixed part is X (64), Y (64), the hash (32) and the length (4), 164 bytes in all. The
    // ciphertext follows and is as long as the plaintext, so 77 bytes give an image of 241.
    ASSERT_EQ(image.size(), 164u + plain.size());
    ECCCIPHERBLOB *blob = reinterpret_cast<ECCCIPHERBLOB *>(image.data());
    // Decrypting with the private half that the fixture keeps proves that the service encrypted to
    // the container's encryption key and laid out the image as the blob requires.
    EXPECT_EQ(opensslDecrypt(encKey, cipherToDer(*blob)), plain);

    // The other direction starts from a ciphertext OpenSSL made. A layout mistake that the
    // service's own encryption and decryption shared would show here.
    const Bytes theirs = cipherImageFromDer(opensslEncrypt(encKey, plain));
    auto decrypt = request<Sm2DecryptDataReq>();
    *decrypt.mutable_cipherdata() = wrap(theirs);
    DataReply decrypted = call<DataReply>(&S::Sm2DecryptData, decrypt);
    ASSERT_EQ(decrypted.ret(), 0u);
    EXPECT_EQ(unwrap(decrypted.replydata()), plain);
}

TEST_F(CryptoServiceTest, Sm2LengthsFromTheRequestAreBounded) {
    auto encryptOf = [&](const Bytes &plain) {
        auto r = request<Sm2EncryptDataReq>();
        *r.mutable_origdata() = wrap(plain);
        return call<Sm2EncryptDataReply>(&S::Sm2EncryptData, r).ret();
    };
    // 256 bytes is the longest plaintext accepted. 257 and an empty one fall just outside the
    // range on either side.
    EXPECT_EQ(encryptOf(randomBytes(256)), 0u);
    EXPECT_EQ(encryptOf(randomBytes(257)), ERR_BAD_PARAM);
    EXPECT_EQ(encryptOf(Bytes()), ERR_BAD_PARAM);

    // This is a good image of a 32-byte plaintext. The cases below spoil it one way at a time, so
    // each refusal has a single cause.
    Bytes image = cipherImageFromDer(opensslEncrypt(tokenKey().encKey.get(), randomBytes(32)));
    auto withCipherLength = [&](uint32_t cipherLength) {
        Bytes changed = image;
        // CipherLen sits after X, Y and the hash, at 64 + 64 + 32 = 160. The bytes are copied in
        // because the vector gives no typed access to the field.
        std::memcpy(changed.data() + 160, &cipherLength, 4);
        return changed;
    };
    struct Case {
        const char *what;
        Bytes image;
    };
    // The header-only image still announces 32 bytes that do not follow. A CipherLen of 33 is one
    // more than the image carries, and 0x7FFFFFFF would overrun a buffer or overflow a sum if it
    // were used unchecked.
    const Case cases[] = {
        {"header only", Bytes(image.begin(), image.begin() + 164)},
        {"CipherLen past the bytes given", withCipherLength(33)},
        {"CipherLen past the buffer", withCipherLength(0x7FFFFFFF)},
        {"not wrapped under the session key", {}},
    };
    for (const Case &c : cases) {
        auto r = request<Sm2DecryptDataReq>();
        // An empty image marks the case that sends raw values in place of a wrapped field. 200 is
        // no multiple of the 16-byte block, so the values cannot be unwrapped.
        if (c.image.empty()) {
            for (int i = 0; i < 200; ++i) r.add_cipherdata(i);
        } else {
            *r.mutable_cipherdata() = wrap(c.image);
        }
        DataReply reply = call<DataReply>(&S::Sm2DecryptData, r);
        EXPECT_EQ(reply.ret(), ERR_BAD_PARAM) << c.what;
        // A refusal must also leave the data field empty, so that no part of a plaintext goes out
        // with an error code.
        EXPECT_EQ(reply.replydata_size(), 0) << c.what;
    }
}

TEST_F(CryptoServiceTest, ExportedPublicKeysAreTheContainersPairs) {
    auto r = request<Sm2ExportPubkeyReq>();
    // The same request is sent twice with the flag changed: true asks for the signing key, false
    // for the encryption key.
    r.set_signflag(true);
    Sm2ExportPubkeyReply sign = call<Sm2ExportPubkeyReply>(&S::Sm2ExportPubkey, r);
    r.set_signflag(false);
    Sm2ExportPubkeyReply enc = call<Sm2ExportPubkeyReply>(&S::Sm2ExportPubkey, r);
    ASSERT_EQ(sign.ret(), 0u);
    ASSERT_EQ(enc.ret(), 0u);
    // The fixture holds the encryption key as an OpenSSL key but the signing key as a blob, so
    // this one is converted before the two can be compared.
    ECCPUBLICKEYBLOB expectedEnc = publicBlobOf(tokenKey().encKey.get());
    ECCPUBLICKEYBLOB gotSign = blobOfProto(sign.pubkey());
    ECCPUBLICKEYBLOB gotEnc = blobOfProto(enc.pubkey());
    // The comparison covers the whole blob, so the bit length and the leading zeros of both
    // coordinates have to match as well as the point.
    EXPECT_EQ(std::memcmp(&gotSign, &tokenKey().signKey, sizeof gotSign), 0);
    EXPECT_EQ(std::memcmp(&gotEnc, &expectedEnc, sizeof gotEnc), 0);
}

TEST_F(CryptoServiceTest, GeneratedPairIsAPairAndAnImportedPairIsUsedForEncryption) {
    GenEccKeypairReply generated =
        call<GenEccKeypairReply>(&S::GenEccKeypair, request<GeneralRequest>());
    ASSERT_EQ(generated.ret(), 0u);
    ASSERT_EQ(generated.privkey().privatekey_size(), 64);
    ASSERT_EQ(generated.pubkey().xcoordinate_size(), 64);
    Bytes privateField = bytesOf(generated.privkey().privatekey());
    // The private value is 32 bytes, right-aligned in a 64-byte field. The first half must be
    // zero, and the second half is what sm2KeyPair gets below.
    EXPECT_EQ(Bytes(privateField.begin(), privateField.begin() + 32), Bytes(32, 0));
    ECCPUBLICKEYBLOB pub = blobOfProto(generated.pubkey());
    Pkey pair = sm2KeyPair(pub, Bytes(privateField.begin() + 32, privateField.end()));
    ASSERT_NE(pair, nullptr);

    // Refusals first: they must leave the container's pair alone.
    auto import = request<Sm2ImpKpRequest>();
    *import.mutable_privkey() = wrap(privateField);
    EXPECT_EQ(call<Ack>(&S::Sm2ImportKeyPair, import).ret(), ERR_BAD_PARAM);  // no pubKey
    // The 65th element of each coordinate is a repeat of byte 0, so the length is the one thing
    // wrong with this key.
    toProto(pub, import.mutable_pubkey(), 65);
    EXPECT_EQ(call<Ack>(&S::Sm2ImportKeyPair, import).ret(), ERR_BAD_PARAM);  // 65 elements
    import.clear_pubkey();
    // toProto appends, so the 65-element key had to be cleared first; otherwise each coordinate
    // would now hold 129 elements. With the public key good again, the 65-byte private key is what
    // the next call refuses.
    toProto(pub, import.mutable_pubkey());
    *import.mutable_privkey() = wrap(randomBytes(65));
    EXPECT_EQ(call<Ack>(&S::Sm2ImportKeyPair, import).ret(), ERR_BAD_PARAM);

    *import.mutable_privkey() = wrap(privateField);
    ASSERT_EQ(call<Ack>(&S::Sm2ImportKeyPair, import).ret(), 0u);

    // The fixture's key now is the imported pair, for the tests after this one.
    tokenKey().encKey = std::move(pair);
    // signFlag is left at its default, false, so this exports the encryption key, the one the
    // import replaced.
    auto r = request<Sm2ExportPubkeyReq>();
    ECCPUBLICKEYBLOB exported = blobOfProto(call<Sm2ExportPubkeyReply>(&S::Sm2ExportPubkey, r).pubkey());
    EXPECT_EQ(std::memcmp(&exported, &pub, sizeof pub), 0);
}

// A key pair that no longer matches (the key's signing answers a corrupted
// signature) fails the consistency check, and the SM2 call refuses rather
// than sign or encrypt with it.
TEST_F(CryptoServiceTest, KeyPairThatFailsItsCheckIsNotUsed) {
    const std::string serial = tokenKey().serial;
    // The corrupted signing answer makes the signing pair fail its check before the digest is
    // signed. The reply must then carry that check's own code and no signature.
    ASSERT_EQ(tokenTool("fault " + serial + " add SKF_ECCSignData --corrupt"), 0);
    auto sign = this->request<Sm2SignDataReq>();
    *sign.mutable_origdata() = wrap(randomBytes(32));
    Sm2SignDataReply signedReply = call<Sm2SignDataReply>(&S::Sm2SignData, sign);
    EXPECT_EQ(signedReply.ret(), ERR_SIGN_KEYPAIR_CHECK);
    EXPECT_EQ(signedReply.signdata_size(), 0);
    ASSERT_EQ(tokenTool("fault " + serial + " clear"), 0);

    // The first fault was cleared above, so this refusal comes from the corrupted public key
    // alone, and the code names the encryption pair and not the signing pair.
    ASSERT_EQ(tokenTool("fault " + serial + " add SKF_ExportPublicKey --corrupt"), 0);
    auto encrypt = this->request<Sm2EncryptDataReq>();
    *encrypt.mutable_origdata() = wrap(randomBytes(32));
    Sm2EncryptDataReply encrypted = call<Sm2EncryptDataReply>(&S::Sm2EncryptData, encrypt);
    EXPECT_EQ(encrypted.ret(), ERR_ENC_KEYPAIR_CHECK);
    // The clearing is asserted because the key is shared with other tests, and a fault left in
    // place would make them fail for no reason of their own.
    ASSERT_EQ(tokenTool("fault " + serial + " clear"), 0);

    // The pairs themselves are sound: with the faults gone, signing works again.
    EXPECT_EQ(call<Sm2SignDataReply>(&S::Sm2SignData, sign).ret(), 0u);
}

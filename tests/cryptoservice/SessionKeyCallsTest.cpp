// Replacing the session key: a key exported to a peer's public key, or a key
// the peer wrapped to the container's encryption key.
#include <stdexcept>

#include "CryptoFixture.h"
#include "util/ResultCode.h"

namespace {

using S = CryptoService::Stub;

}  // namespace

// Tells which key the service uses for a session by its effect: a digest comes back right only
// under the key that the session holds.
class SessionKeyTest : public CryptoServiceTest {
  protected:
    // Sm3Digest of data wrapped under key; the digest unwrapped with key, or
    // empty when the call failed or its reply was not wrapped under key.
    Bytes digestUnder(const Bytes &key, const Bytes &data) {
        auto r = request<Sm3DigestReq>();
        // The request is wrapped under the key being probed, which need not be the fixture's
        // sessionKey_.
        for (uint8_t b : sm4Reference(false, true, true, key, {}, data)) r.add_origdata(b);
        DataReply reply = call<DataReply>(&S::Sm3Digest, r);
        if (reply.ret() != 0) return {};
        try {
            return sm4Reference(false, false, true, key, {}, bytesOf(reply.replydata()));
        } catch (const std::runtime_error &) {
            // Unwrapping with the wrong key normally breaks the padding and throws. Empty can
            // stand for failure because an SM3 digest has 32 bytes and never equals it.
            return {};
        }
    }
};

TEST_F(SessionKeyTest, ExportedKeyReachesThePeerAndWrapsEveryLaterPayload) {
    Pkey peer = generateSm2Key();
    ECCPUBLICKEYBLOB peerBlob = publicBlobOf(peer.get());
    auto r = request<ExportSessKeyReq>();
    r.set_algid(SGD_SM4_ECB);
    r.mutable_pubkey()->set_bitlen(peerBlob.BitLen);
    for (uint8_t b : peerBlob.XCoordinate) r.mutable_pubkey()->add_xcoordinate(b);
    for (uint8_t b : peerBlob.YCoordinate) r.mutable_pubkey()->add_ycoordinate(b);
    ExportSessKeyReply reply = call<ExportSessKeyReply>(&S::ExportSessionKey, r);
    ASSERT_EQ(reply.ret(), 0u);
    const EccCipherBlob &c = reply.cipherdata();
    ASSERT_EQ(c.cipherlen(), 16u);
    // Rebuilds the contiguous blob from the reply's separate fields: 64 + 64 bytes of coordinates,
    // 32 of hash, 4 of length and 16 of cipher, 180 in all. The order must match ECCCIPHERBLOB, as
    // the bytes are then read through that type.
    Bytes image;
    for (uint32_t v : c.xcoordinate()) image.push_back(static_cast<uint8_t>(v));
    for (uint32_t v : c.ycoordinate()) image.push_back(static_cast<uint8_t>(v));
    for (uint32_t v : c.hash()) image.push_back(static_cast<uint8_t>(v));
    const uint32_t length = c.cipherlen();
    image.insert(image.end(), reinterpret_cast<const uint8_t *>(&length),
                 reinterpret_cast<const uint8_t *>(&length) + 4);
    for (uint32_t v : c.cipher()) image.push_back(static_cast<uint8_t>(v));
    // Has to hold before the cast below, which would otherwise read fields from a buffer of the
    // wrong size.
    ASSERT_EQ(image.size(), 180u);
    const Bytes newKey =
        opensslDecrypt(peer.get(), cipherToDer(*reinterpret_cast<ECCCIPHERBLOB *>(image.data())));
    ASSERT_EQ(newKey.size(), 16u);

    const Bytes data = randomBytes(40);
    // The new key must work and the old one must stop working; the first check alone would not
    // show that the old key was replaced.
    EXPECT_EQ(digestUnder(newKey, data), sm3(data));
    EXPECT_NE(digestUnder(sessionKey_, data), sm3(data));
}

TEST_F(SessionKeyTest, FailedExportLeavesTheSessionWithoutAKey) {
    auto r = request<ExportSessKeyReq>();
    r.set_algid(SGD_SM4_ECB);
    r.mutable_pubkey()->set_bitlen(256);
    for (int i = 0; i < 64; ++i) r.mutable_pubkey()->add_xcoordinate(1);  // not a curve point
    for (int i = 0; i < 64; ++i) r.mutable_pubkey()->add_ycoordinate(2);
    EXPECT_NE(call<ExportSessKeyReply>(&S::ExportSessionKey, r).ret(), 0u);

    // The payload is wrapped under the key from SetUp, so a session that had kept it could still
    // unwrap this request. Failure here shows the old key is not restored after a failed export.
    auto sign = request<Sm2SignDataReq>();
    *sign.mutable_origdata() = wrap(randomBytes(32));
    EXPECT_NE(call<Sm2SignDataReply>(&S::Sm2SignData, sign).ret(), 0u);

    // With neither algorithm nor public key set, the request is refused as a bad parameter.
    auto missing = request<ExportSessKeyReq>();
    EXPECT_EQ(call<ExportSessKeyReply>(&S::ExportSessionKey, missing).ret(), ERR_BAD_PARAM);
}

// The refusals run first on one session, each followed by a digest under the old key, and the
// valid import comes last because it ends that key's use.
TEST_F(SessionKeyTest, ImportedKeyReplacesTheSessionKeyOnlyWhenItImports) {
    const Bytes data = randomBytes(40);
    const Bytes newKey = randomBytes(16);
    const Bytes image =
        cipherImageFromDer(opensslEncrypt(tokenKey().encKey.get(), newKey));

    struct Refusal {
        const char *what;
        Bytes image;
        uint32_t expected;  // 1: any failure
    };
    Bytes badCipher = image;
    // The cipher starts at 64 + 64 + 32 + 4 = 164, so offset 170 is its seventh byte. The lengths
    // stay consistent, and the import has to fail on the content instead.
    badCipher[170] ^= 0x55;
    // Of the 180 bytes, the second row keeps the 164 before the cipher and the third keeps 179,
    // one less than the stored cipher length of 16 calls for.
    const Refusal refusals[] = {
        {"empty", Bytes(), ERR_BAD_PARAM},
        {"header only", Bytes(image.begin(), image.begin() + 164), ERR_BAD_PARAM},
        {"cut short", Bytes(image.begin(), image.end() - 1), ERR_BAD_PARAM},
        {"cipher altered", badCipher, 1},
    };
    for (const Refusal &c : refusals) {
        auto r = request<ImportSessKeyReq>();
        r.set_algid(SGD_SM4_ECB);
        for (uint8_t b : c.image) r.add_wrapeddata(b);
        uint32_t ret = call<Ack>(&S::ImportSessionKey, r).ret();
        if (c.expected == 1) {
            EXPECT_NE(ret, 0u) << c.what;
        } else {
            EXPECT_EQ(ret, c.expected) << c.what;
        }
        EXPECT_EQ(digestUnder(sessionKey_, data), sm3(data)) << c.what << ": old key kept";
    }

    auto r = request<ImportSessKeyReq>();
    r.set_algid(SGD_SM4_ECB);
    for (uint8_t b : image) r.add_wrapeddata(b);
    ASSERT_EQ(call<Ack>(&S::ImportSessionKey, r).ret(), 0u);
    // As after an export, both keys are probed to show a replacement.
    EXPECT_EQ(digestUnder(newKey, data), sm3(data));
    EXPECT_NE(digestUnder(sessionKey_, data), sm3(data));
}

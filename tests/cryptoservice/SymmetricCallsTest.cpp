// SM3, SM4 and the CBC-MAC through the service against OpenSSL, and one
// session's calls running at once on several threads.
#include <atomic>
#include <thread>

#include "CryptoFixture.h"
#include "util/ResultCode.h"

namespace {

using S = CryptoService::Stub;

}  // namespace

// Runs each case through the service and compares it with an OpenSSL digest. The plain rows expect
// the same value however the data is grouped, and the signer value counts when both a public key
// and an id are given.
TEST_F(CryptoServiceTest, Sm3DigestEqualsOpenSslPlainAndWithSignerValue) {
    const Bytes message = randomBytes(1000);
    const ECCPUBLICKEYBLOB key = tokenKey().signKey;
    const std::string id = "1234567812345678";
    struct Case {
        const char *what;
        bool withPubkey;
        std::string id;
        uint32_t groupType;
        uint32_t groupNum;
        Bytes expected;
    };
    // 1000 bytes do not divide evenly by 7, so the grouped row also covers pieces of unequal
    // length. Its expected digest is the same as for one update.
    const Case cases[] = {
        {"plain, one update", false, "", 0, 0, sm3(message)},
        {"plain, in 7 updates", false, "", 1, 7, sm3(message)},
        {"withPubkey but no id is plain", true, "", 0, 0, sm3(message)},
        {"with signer value", true, id, 0, 0, sm3WithSignerValue(key, id, message)},
    };
    for (const Case &c : cases) {
        auto r = request<Sm3DigestReq>();
        *r.mutable_origdata() = wrap(message);
        r.set_withpubkey(c.withPubkey);
        r.set_grouptype(c.groupType);
        r.set_groupnum(c.groupNum);
        // The field stays unset when the case has no id. That is how the third row sends a public
        // key alone and still expects the plain digest.
        if (!c.id.empty()) *r.mutable_pubid() = wrap(Bytes(c.id.begin(), c.id.end()));
        if (c.withPubkey) {
            r.mutable_pubkey()->set_bitlen(key.BitLen);
            // The coordinates travel as plain numbers, one element per byte, whereas the id and
            // the message are wrapped under the session key.
            for (uint8_t b : key.XCoordinate) r.mutable_pubkey()->add_xcoordinate(b);
            for (uint8_t b : key.YCoordinate) r.mutable_pubkey()->add_ycoordinate(b);
        }
        DataReply reply = call<DataReply>(&S::Sm3Digest, r);
        ASSERT_EQ(reply.ret(), 0u) << c.what;
        // The 32-byte digest comes back wrapped, and padding adds another full block: 32 + 16 = 48
        // elements.
        EXPECT_EQ(reply.replydata_size(), 48) << c.what;
        EXPECT_EQ(unwrap(reply.replydata()), c.expected) << c.what;
    }

    // With origData unset there is nothing to digest, which is refused as a bad parameter.
    auto empty = request<Sm3DigestReq>();
    EXPECT_EQ(call<DataReply>(&S::Sm3Digest, empty).ret(), ERR_BAD_PARAM);
    auto tooManyGroups = request<Sm3DigestReq>();
    *tooManyGroups.mutable_origdata() = wrap(message);
    tooManyGroups.set_grouptype(1);
    // This asks for far more groups than the 1000 bytes can fill. The test requires a failure but
    // does not fix its code.
    tooManyGroups.set_groupnum(0xFFFFFFFFu);
    EXPECT_NE(call<DataReply>(&S::Sm3Digest, tooManyGroups).ret(), 0u);
}

TEST_F(CryptoServiceTest, Sm4EncryptAndDecryptEqualOpenSsl) {
    const Bytes key = randomBytes(16);
    const Bytes iv = randomBytes(16);
    const Bytes plain = randomBytes(100);
    struct Case {
        const char *what;
        uint32_t algId;
        Bytes param;
        Bytes expected;
    };
    // The parameter record is 44 bytes long. The 16 bytes of 0xAB behind it must change nothing,
    // so this row expects the same ciphertext as the CBC row before it.
    Bytes longParam = sm4ParamImage(iv, 1);
    longParam.resize(60, 0xAB);
    // The first argument of sm4Reference follows the mode: false for the algID 0 row, true for the
    // rows with 5 and 2. The plaintext of 100 bytes is no multiple of 16, so the rows depend on
    // padding too, which fills it to 112.
    const Case cases[] = {
        {"ECB", 0, sm4ParamImage({}, 1), sm4Reference(false, true, true, key, {}, plain)},
        {"any non-zero algID is CBC", 5, sm4ParamImage(iv, 1),
         sm4Reference(true, true, true, key, iv, plain)},
        {"only the first 44 parameter bytes count", 2, longParam,
         sm4Reference(true, true, true, key, iv, plain)},
    };
    for (const Case &c : cases) {
        auto enc = request<Sm4EncryptReq>();
        *enc.mutable_encryptparam() = wrap(c.param);
        *enc.mutable_origdata() = wrap(plain);
        *enc.mutable_encryptkey() = wrap(key);
        enc.set_algid(c.algId);
        DataReply encrypted = call<DataReply>(&S::Sm4Encrypt, enc);
        ASSERT_EQ(encrypted.ret(), 0u) << c.what;
        EXPECT_EQ(unwrap(encrypted.replydata()), c.expected) << c.what;

        // Decryption gets OpenSSL's ciphertext, not the service's. An error made the same way in
        // both directions would otherwise cancel out and go unnoticed.
        auto dec = request<Sm4DecryptReq>();
        *dec.mutable_decryptparam() = wrap(c.param);
        *dec.mutable_encrypteddata() = wrap(c.expected);
        *dec.mutable_encryptkey() = wrap(key);
        dec.set_algid(c.algId);
        DataReply decrypted = call<DataReply>(&S::Sm4Decrypt, dec);
        ASSERT_EQ(decrypted.ret(), 0u) << c.what;
        EXPECT_EQ(unwrap(decrypted.replydata()), plain) << c.what;
    }
}

TEST_F(CryptoServiceTest, Sm4RefusesShortParametersKeysAndOversizedIvs) {
    const Bytes key = randomBytes(16);
    Bytes hugeIv = sm4ParamImage(randomBytes(16), 1);
    const uint32_t ivLength = 1000;
    // IVLen follows the 32-byte IV field, at offset 32. A length of 1000 would take the IV from
    // beyond the record if it were believed.
    std::memcpy(hugeIv.data() + 32, &ivLength, 4);
    struct Case {
        const char *what;
        Bytes param;
        Bytes data;
        Bytes key;
    };
    // Each row breaks one rule and keeps the rest valid. 43 bytes is one short of the parameter
    // record, and 15 is one short of an SM4 key.
    const Case cases[] = {
        {"43-byte parameter record", Bytes(43, 0), randomBytes(16), key},
        {"IVLen beyond the IV field", hugeIv, randomBytes(16), key},
        {"15-byte key", sm4ParamImage({}, 1), randomBytes(16), randomBytes(15)},
        {"empty data", sm4ParamImage({}, 1), Bytes(), key},
    };
    for (const Case &c : cases) {
        auto enc = request<Sm4EncryptReq>();
        *enc.mutable_encryptparam() = wrap(c.param);
        *enc.mutable_origdata() = wrap(c.data);
        *enc.mutable_encryptkey() = wrap(c.key);
        DataReply reply = call<DataReply>(&S::Sm4Encrypt, enc);
        EXPECT_EQ(reply.ret(), ERR_BAD_PARAM) << c.what;
        EXPECT_EQ(reply.replydata_size(), 0) << c.what;
    }
}

TEST_F(CryptoServiceTest, Sm4MacEqualsOpenSslCbcMac) {
    const Bytes key = randomBytes(16);
    const Bytes data = randomBytes(64);
    struct Case {
        const char *what;
        Bytes iv;
        Bytes key;
        uint32_t groupType;
        uint32_t groupNum;
        uint32_t expected;
        // Rows that leave this out use all 64 bytes. The one row that sets it takes 20, which is
        // no multiple of the 16-byte block.
        size_t dataLength = 64;
    };
    // The row with 20 bytes of data also has a 17-byte IV. It expects ERR_MAC_LENGTH, which fixes
    // the order of the checks; with valid data the same IV gives SAR_INVALIDPARAMERR.
    const Case cases[] = {
        {"16-byte IV", randomBytes(16), key, 0, 0, 0},
        {"short IV, four updates", randomBytes(5), key, 1, 4, 0},
        {"longer key uses its first 16 bytes", randomBytes(16), randomBytes(24), 0, 0, 0},
        // The key's own refusal of the parameter block, as the primitive answers it.
        {"17-byte IV", randomBytes(17), key, 0, 0, SAR_INVALIDPARAMERR},
        {"empty IV", {}, key, 0, 0, SAR_INVALIDPARAMERR},
        {"the length rule comes before the IV", randomBytes(17), key, 0, 0, ERR_MAC_LENGTH, 20},
        {"15-byte key", randomBytes(16), randomBytes(15), 0, 0, ERR_BAD_PARAM},
    };
    for (const Case &c : cases) {
        auto r = request<Sm4MacReq>();
        *r.mutable_origdata() = wrap(Bytes(data.begin(), data.begin() + c.dataLength));
        *r.mutable_iv() = wrap(c.iv);
        *r.mutable_key() = wrap(c.key);
        r.set_grouptype(c.groupType);
        r.set_groupnum(c.groupNum);
        DataReply reply = call<DataReply>(&S::Sm4Mac, r);
        ASSERT_EQ(reply.ret(), c.expected) << c.what;
        // The refused cases end here, which also keeps the code below from taking 16 bytes out of
        // the 15-byte key.
        if (c.expected != 0) continue;
        // The MAC is one 16-byte block, and the padding of the wrapping adds a second: 32
        // elements.
        EXPECT_EQ(reply.replydata_size(), 32) << c.what;
        // A 24-byte key must give the MAC of its first 16 bytes, so the reference is computed with
        // just those.
        const Bytes macKey(c.key.begin(), c.key.begin() + 16);
        EXPECT_EQ(unwrap(reply.replydata()), cbcMacReference(macKey, c.iv, data)) << c.what;
    }
}

// The session key holds part-wise cipher state: interleaved calls of one
// session must not mix their states.
TEST_F(CryptoServiceTest, ConcurrentCallsOfOneSessionEachGetTheirOwnResult) {
    constexpr int THREADS = 6;
    constexpr int ROUNDS = 12;
    // The threads count failures here and the main thread checks the totals after the join. Two
    // counters tell a refused call from one that succeeded with wrong data, which is the sign of
    // mixed states.
    std::atomic<int> wrong{0};
    std::atomic<int> failed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        // t is captured by value because the loop goes on changing it while the thread runs. The
        // rest is shared by reference and outlives the threads, which are joined before the test
        // returns.
        threads.emplace_back([&, t] {
            for (int i = 0; i < ROUNDS; ++i) {
                // The length differs by thread and round, from 200 bytes up to 200 + 37 * 5 + 11 =
                // 396, so a result handed to the wrong caller would not match.
                const Bytes data = randomBytes(static_cast<size_t>(200 + 37 * t + i));
                // Alternating by t + i makes neighbouring threads start with different operations,
                // so encryption and digest calls can overlap within the session.
                if ((t + i) % 2 == 0) {
                    const Bytes key = randomBytes(16);
                    auto r = request<Sm4EncryptReq>();
                    *r.mutable_encryptparam() = wrap(sm4ParamImage({}, 1));
                    *r.mutable_origdata() = wrap(data);
                    *r.mutable_encryptkey() = wrap(key);
                    // Three groups make the service work in several steps and keep cipher state
                    // between them. Those gaps are where another call could interfere; the digest
                    // branch uses four groups for the same reason.
                    r.set_grouptype(1);
                    r.set_groupnum(3);
                    DataReply reply = call<DataReply>(&S::Sm4Encrypt, r);
                    if (reply.ret() != 0) {
                        ++failed;
                    } else if (unwrap(reply.replydata()) !=
                               sm4Reference(false, true, true, key, {}, data)) {
                        ++wrong;
                    }
                } else {
                    auto r = request<Sm3DigestReq>();
                    *r.mutable_origdata() = wrap(data);
                    r.set_grouptype(1);
                    r.set_groupnum(4);
                    DataReply reply = call<DataReply>(&S::Sm3Digest, r);
                    if (reply.ret() != 0) {
                        ++failed;
                    } else if (unwrap(reply.replydata()) != sm3(data)) {
                        ++wrong;
                    }
                }
            }
        });
    }
    // All threads have to be finished before the counters are read, and a std::thread destroyed
    // while still joinable would end the process.
    for (std::thread &thread : threads) thread.join();
    EXPECT_EQ(failed.load(), 0);
    EXPECT_EQ(wrong.load(), 0);
}

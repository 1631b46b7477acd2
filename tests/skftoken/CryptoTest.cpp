// SM4, SM3, CBC-MAC and SM2 through the SKF calls, each checked against
// OpenSSL computing the same thing independently.
#include <openssl/rand.h>

#include <functional>

#include "Fixture.h"
#include "OsslRef.h"

namespace {

// Reads two digits per step, so a last unpaired digit is dropped: "abc" gives one byte, 0xab.
ByteVec hex(const char *h) {
    ByteVec v;
    for (size_t i = 0; h[i] && h[i + 1]; i += 2) v.push_back(uint8_t(std::stoi(std::string(h + i, 2), nullptr, 16)));
    return v;
}
// A length of 0 gives an empty vector without calling RAND_bytes, as the zero-length cases below
// need.
ByteVec rnd(size_t n) {
    ByteVec v(n);
    if (n) RAND_bytes(v.data(), int(n));
    return v;
}

// Gives each test a newly created key and an open connection to it. Expected results come from the
// ref helpers or fixed answers, so the token is not checked against itself.
class CryptoTest : public TokenTest {
protected:
    DEVHANDLE dev = nullptr;
    void SetUp() override {
        TokenTest::SetUp();
        // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs with dev
        // still null.
        ASSERT_EQ(cli(std::string("create ") + kSerial), 0);
        dev = connect();
    }
    // Loads k for the algorithm and returns the handle, or null with a recorded failure. EXPECT is
    // used because ASSERT cannot return from a function that has a result. The cast is needed as
    // the C interface takes a non-const pointer.
    HANDLE key(const ByteVec &k, ULONG alg) {
        HANDLE h = nullptr;
        EXPECT_EQ(skf.SKF_SetSymmKey(dev, const_cast<BYTE *>(k.data()), alg, &h), SAR_OK);
        return h;
    }
    // The structure starts zeroed, so a short IV leaves zeros behind it in the field. iv may hold
    // at most 32 bytes, the size of that field. pad 0 means no padding and 1 turns it on.
    static BLOCKCIPHERPARAM param(const ByteVec &iv, ULONG pad) {
        BLOCKCIPHERPARAM p{};
        if (!iv.empty()) std::memcpy(p.IV, iv.data(), iv.size());
        p.IVLen = ULONG(iv.size());
        p.PaddingType = pad;
        return p;
    }
    // One-shot through the token; returns the code and fills out.
    ULONG crypt(bool enc, HANDLE h, const BLOCKCIPHERPARAM &p, const ByteVec &in, ByteVec *out) {
        ULONG rv = enc ? skf.SKF_EncryptInit(h, p) : skf.SKF_DecryptInit(h, p);
        // When Init refuses, out keeps what it held before; it is emptied only if the second call
        // fails.
        if (rv) return rv;
        // Padding adds at most 16 bytes, so 32 spare ones are enough. len goes in as 0, which the
        // token accepts because it does not check the given length by default; the room must
        // therefore really be there.
        out->assign(in.size() + 32, 0);
        ULONG len = 0;
        rv = enc ? skf.SKF_Encrypt(h, const_cast<BYTE *>(in.data()), ULONG(in.size()), out->data(), &len)
                 : skf.SKF_Decrypt(h, const_cast<BYTE *>(in.data()), ULONG(in.size()), out->data(), &len);
        out->resize(rv ? 0 : len);
        return rv;
    }
};

TEST_F(CryptoTest, KnownAnswers) {
    ByteVec k = hex("0123456789abcdeffedcba9876543210"), out;
    // The same 16 bytes serve as key and plaintext. Without padding, one block in gives exactly
    // one block out.
    EXPECT_EQ(crypt(true, key(k, SGD_SM4_ECB), param({}, 0), k, &out), SAR_OK);
    EXPECT_EQ(out, hex("681edf34d206965e86b3e94f536e4246"));
    // The SM1 ids run as SM4 in the same mode.
    EXPECT_EQ(crypt(true, key(k, SGD_SM1_ECB), param({}, 0), k, &out), SAR_OK);
    EXPECT_EQ(out, hex("681edf34d206965e86b3e94f536e4246"));
    HANDLE h = nullptr;
    ASSERT_EQ(skf.SKF_DigestInit(dev, SGD_SM3, nullptr, nullptr, 0, &h), SAR_OK);
    BYTE d[32];
    ULONG len = 32;
    ASSERT_EQ(skf.SKF_Digest(h, reinterpret_cast<BYTE *>(const_cast<char *>("abc")), 3, d, &len), SAR_OK);
    EXPECT_EQ(ByteVec(d, d + 32), hex("66c7f0f462eeedd9d1f2d46bdc10e4e24167c4875cf2f7a2297da02b8f4ba8e0"));
    HANDLE bad = nullptr;
    // An unknown cipher id is refused when the key is set, before any Init, and an unsupported
    // digest when it is started.
    EXPECT_EQ(skf.SKF_SetSymmKey(dev, k.data(), 0x999, &bad), SAR_NOTSUPPORTYETERR);
    EXPECT_EQ(skf.SKF_DigestInit(dev, SGD_SHA256, nullptr, nullptr, 0, &bad), SAR_NOTSUPPORTYETERR);
}

TEST_F(CryptoTest, Sm4ModesPaddingAndLengthsMatchOpenSsl) {
    ByteVec k = rnd(16), iv = rnd(16);
    for (ULONG alg : {ULONG(SGD_SM4_ECB), ULONG(SGD_SM4_CBC)}) {
        bool cbc = alg == SGD_SM4_CBC;
        for (ULONG pad : {0u, 1u}) {
            // The lengths sit around the block edge: empty, one byte, one short of a block, a full
            // block, one over, and several blocks.
            for (size_t n : {0, 1, 15, 16, 17, 32, 64}) {
                SCOPED_TRACE("alg " + std::to_string(alg) + " pad " + std::to_string(pad) + " len " + std::to_string(n));
                ByteVec plain = rnd(n), ct, back;
                HANDLE h = key(k, alg);
                ULONG rv = crypt(true, h, param(iv, pad), plain, &ct);
                // Without padding just whole blocks can be encrypted: 15 and 17 are refused, while
                // 0 passes and gives empty output.
                if (!pad && n % 16) {
                    EXPECT_EQ(rv, SAR_INDATALENERR);
                    continue;
                }
                ASSERT_EQ(rv, SAR_OK);
                EXPECT_EQ(ct, ref::sm4(cbc, true, pad, k.data(), iv.data(), plain));
                // For n = 15 the formula gives 16, for n = 16 it gives 32, and for n = 0 it gives
                // 16. The extra block lets the padding be told from data on decryption.
                if (pad) { EXPECT_EQ(ct.size(), n / 16 * 16 + 16) << "aligned input gains a whole block"; }
                // The same handle is started again for the other direction, so Init must drop what
                // the encryption left behind.
                ASSERT_EQ(crypt(false, h, param(iv, pad), ct, &back), SAR_OK);
                EXPECT_EQ(back, plain);
                skf.SKF_CloseHandle(h);
            }
        }
    }
}

// Part-wise rounds of ceil(L/n) bytes, 0-byte rounds included, must equal one shot.
TEST_F(CryptoTest, SplitRoundsEqualOneShot) {
    ByteVec k = rnd(16), iv = rnd(16);
    HANDLE h = key(k, SGD_SM4_CBC);
    for (size_t n : {0, 1, 2, 4, 10}) {
        for (size_t L : {0, 5, 9, 10, 32}) {
            // With no rounds there is no call to feed data, so n = 0 is tried with empty input
            // alone. Init is then followed directly by Final.
            if (n == 0 && L) continue;
            SCOPED_TRACE("n " + std::to_string(n) + " L " + std::to_string(L));
            ByteVec plain = rnd(L), ct(L + 16 * (n + 2));
            ASSERT_EQ(skf.SKF_EncryptInit(h, param(iv, 1)), SAR_OK);
            // Rounds up, so the input can run out before the rounds do: L = 5 and n = 4 give 2, 2,
            // 1 and 0 bytes. Those empty updates are part of what is tested.
            size_t per = n ? (L + n - 1) / n : 0, off = 0, out = 0;
            for (size_t r = 0; r < n; ++r) {
                size_t take = std::min(per, L - off);
                // The count is added to out, so a call that completes no block must still set it
                // to 0. With L = 5 that is the case in each round, and a leftover 7 would shift
                // the output.
                ULONG got = 7;  // stale value on purpose
                ASSERT_EQ(skf.SKF_EncryptUpdate(h, plain.data() + off, ULONG(take), ct.data() + out, &got), SAR_OK);
                off += take, out += got;
            }
            ULONG got = 3;
            // Final writes the padded last block behind what the updates released, which is 16
            // bytes even for empty input.
            ASSERT_EQ(skf.SKF_EncryptFinal(h, ct.data() + out, &got), SAR_OK);
            ct.resize(out + got);
            EXPECT_EQ(ct, ref::sm4(true, true, true, k.data(), iv.data(), plain));

            ByteVec back(ct.size() + 16);
            ASSERT_EQ(skf.SKF_DecryptInit(h, param(iv, 1)), SAR_OK);
            off = out = 0;
            // Padded ciphertext is at least one block long, so n = 0 needs a round of its own
            // here. It takes the whole text at once, and the loop bound of max(n, 1) makes it run.
            size_t perD = n ? (ct.size() + n - 1) / n : ct.size();
            for (size_t r = 0; r < std::max<size_t>(n, 1); ++r) {
                size_t take = std::min(perD, ct.size() - off);
                ULONG g = 0;
                ASSERT_EQ(skf.SKF_DecryptUpdate(h, ct.data() + off, ULONG(take), back.data() + out, &g), SAR_OK);
                off += take, out += g;
            }
            ULONG g = 0;
            // The total counts, not which call released which bytes. The padding can be taken off
            // only once the end of the text is known.
            ASSERT_EQ(skf.SKF_DecryptFinal(h, back.data() + out, &g), SAR_OK);
            back.resize(out + g);
            EXPECT_EQ(back, plain);
        }
    }
}

TEST_F(CryptoTest, CipherErrorsAndLengthLeniency) {
    ByteVec k = rnd(16), out;
    HANDLE h = key(k, SGD_SM4_ECB);
    BYTE buf[64];
    ULONG len = 64;
    // The key handle is new and has seen no Init, so this must stay ahead of the other calls on h.
    EXPECT_EQ(skf.SKF_EncryptUpdate(h, buf, 16, buf, &len), SAR_NOTINITIALIZEERR);
    // Padding types other than 0 and 1 are refused at Init, as is an IV length of 33, one more
    // than the IV field holds.
    EXPECT_EQ(skf.SKF_EncryptInit(h, param({}, 2)), SAR_INVALIDPARAMERR);
    BLOCKCIPHERPARAM longIv{};
    longIv.IVLen = 33;
    EXPECT_EQ(skf.SKF_EncryptInit(h, longIv), SAR_INVALIDPARAMERR);
    // A payload wrapped under another key must not decrypt quietly. Random
    // keys would end in valid padding about once in 256 runs: these fixed
    // ones never do.
    const ByteVec wrongKey(16, 0x5A), fixedPayload(20, 0xC3), fixedKey(16, 0x3C);
    HANDLE fixed = key(fixedKey, SGD_SM4_ECB);
    // The reference encrypts under the other key, so the token gets well-formed ciphertext of 32
    // bytes and can notice the mismatch in the padding alone. ECB uses no IV, hence the null.
    ByteVec ct = ref::sm4(false, true, true, wrongKey.data(), nullptr, fixedPayload);
    ULONG rv = crypt(false, fixed, param({}, 1), ct, &out);
    EXPECT_TRUE(rv == SAR_DECRYPTPADERR) << std::hex << rv;
    // 20 bytes are no whole number of blocks. That is reported as a length error, apart from the
    // padding error above.
    EXPECT_EQ(crypt(false, h, param({}, 1), rnd(20), &out), SAR_INDATALENERR);
    // The given output length is not checked: 16 in, 32 out.
    ASSERT_EQ(skf.SKF_EncryptInit(h, param({}, 1)), SAR_OK);
    // Says 16 although the padded result needs 32. The output goes to buf + 16, where 48 bytes are
    // left, so the write stays inside the array.
    len = 16;
    ASSERT_EQ(skf.SKF_Encrypt(h, buf, 16, buf + 16, &len), SAR_OK);
    EXPECT_EQ(len, 32u);
    // Strict mode turns the length check on, to catch callers that undersize buffers.
    setenv("SKF_TOKEN_STRICT", "1", 1);
    ASSERT_EQ(skf.SKF_EncryptInit(h, param({}, 1)), SAR_OK);
    len = 16;
    EXPECT_EQ(skf.SKF_Encrypt(h, buf, 16, buf + 16, &len), SAR_BUFFER_TOO_SMALL);
    // The refusal still reports the length needed, so a caller can retry with a larger buffer.
    EXPECT_EQ(len, 32u);
    // The environment belongs to the whole process. Left set, strict mode would reach the later
    // calls here that pass a length of 0.
    unsetenv("SKF_TOKEN_STRICT");
    // Size query without output keeps the operation.
    ASSERT_EQ(skf.SKF_EncryptInit(h, param({}, 1)), SAR_OK);
    // 17 bytes pad to 32. The call after this one has no Init of its own, so it succeeds only if
    // the query left the operation running.
    ASSERT_EQ(skf.SKF_Encrypt(h, buf, 17, nullptr, &len), SAR_OK);
    EXPECT_EQ(len, 32u);
    EXPECT_EQ(skf.SKF_Encrypt(h, buf, 17, buf + 17, &len), SAR_OK);
    // A short CBC IV is zero-padded.
    ByteVec iv5 = rnd(5), iv16 = iv5;
    // The reference needs a full 16-byte IV, so the zeros are added by hand here while the token
    // gets just the 5 bytes.
    iv16.resize(16, 0);
    HANDLE c = key(k, SGD_SM4_CBC);
    ByteVec plain = rnd(32);
    ASSERT_EQ(crypt(true, c, param(iv5, 0), plain, &out), SAR_OK);
    EXPECT_EQ(out, ref::sm4(true, true, false, k.data(), iv16.data(), plain));
}

// A CBC-MAC is the last block of the unpadded CBC encryption, so the reference encrypts the data
// and its final 16 bytes are compared.
TEST_F(CryptoTest, CbcMacMatchesLastCbcBlock) {
    ByteVec k = rnd(16);
    HANDLE h = key(k, SGD_SM4_CBC);
    for (size_t ivLen : {1, 8, 16}) {
        for (size_t n : {16, 48, 160}) {
            ByteVec iv = rnd(ivLen), iv16 = iv, data = rnd(n);
            iv16.resize(16, 0);
            BLOCKCIPHERPARAM p = param(iv, 0);
            HANDLE m = nullptr;
            ASSERT_EQ(skf.SKF_MacInit(h, &p, &m), SAR_OK);
            // Updates of odd sizes buffer partial blocks.
            ASSERT_EQ(skf.SKF_MacUpdate(m, data.data(), 7), SAR_OK);
            // For n = 16 the parts are 7 and 9 bytes, so the block is complete only after the
            // second one. The first 7 must be kept in the MAC object.
            ASSERT_EQ(skf.SKF_MacUpdate(m, data.data() + 7, ULONG(n - 7)), SAR_OK);
            ULONG len = 0;
            // Asking for the size must not finish the MAC, since the next call still has to
            // deliver the value.
            ASSERT_EQ(skf.SKF_MacFinal(m, nullptr, &len), SAR_OK);
            EXPECT_EQ(len, 16u);
            BYTE mac[16];
            ASSERT_EQ(skf.SKF_MacFinal(m, mac, &len), SAR_OK);
            ByteVec cbc = ref::sm4(true, true, false, k.data(), iv16.data(), data);
            EXPECT_EQ(ByteVec(mac, mac + 16), ByteVec(cbc.end() - 16, cbc.end())) << ivLen << "/" << n;
            skf.SKF_CloseHandle(m);
        }
    }
    BLOCKCIPHERPARAM p = param({}, 0);
    HANDLE m = nullptr;
    ASSERT_EQ(skf.SKF_MacInit(h, &p, &m), SAR_OK);
    ASSERT_EQ(skf.SKF_CloseHandle(h), SAR_OK);  // the MAC keeps its own copy of the key
    BYTE data[5] = {}, mac[16];
    ULONG len = 16;
    ASSERT_EQ(skf.SKF_MacUpdate(m, data, 5), SAR_OK);
    // There is no padding for a MAC, so 5 bytes cannot be finished. The update takes them, because
    // more could follow, and the error comes at Final.
    EXPECT_EQ(skf.SKF_MacFinal(m, mac, &len), SAR_INDATALENERR);
}

TEST_F(CryptoTest, DigestSplitsAndMisuse) {
    ByteVec data = rnd(1000);
    HANDLE h = nullptr;
    ASSERT_EQ(skf.SKF_DigestInit(dev, SGD_SM3, nullptr, nullptr, 0, &h), SAR_OK);
    // The step goes 0, 1, 3, 7 and so on up to 255, which adds up to 502; the last part is then
    // cut to the 498 bytes left. The series opens with an empty update and crosses block edges at
    // uneven places.
    for (size_t off = 0, step = 0; off < data.size(); off += step, step = step * 2 + 1) {
        size_t take = std::min(step, data.size() - off);
        ASSERT_EQ(skf.SKF_DigestUpdate(h, data.data() + off, ULONG(take)), SAR_OK);
        if (!take && step) break;
    }
    ULONG len = 0;
    // With a null output Final reports the size and leaves the digest open. The call with a buffer
    // closes it, so the update at the end of the test is refused.
    ASSERT_EQ(skf.SKF_DigestFinal(h, nullptr, &len), SAR_OK);
    EXPECT_EQ(len, 32u);
    BYTE d[32];
    ASSERT_EQ(skf.SKF_DigestFinal(h, d, &len), SAR_OK);
    EXPECT_EQ(ByteVec(d, d + 32), ref::sm3(data));
    EXPECT_EQ(skf.SKF_DigestUpdate(h, d, 1), SAR_HASHOBJERR);
}

// The signer's Z prefix: OpenSSL signs the message with an ID; the token's
// digest with the same key and ID gives the e that verifies.
TEST_F(CryptoTest, ZPrefixedDigestAgreesWithOpenSsl) {
    ECCPRIVATEKEYBLOB priv;
    ECCPUBLICKEYBLOB pub;
    ASSERT_EQ(skf.SKF_GenExtECCKey(dev, 256, &priv, &pub), SAR_OK);
    // Holds both halves of the pair, as OpenSSL signs with it here.
    auto pk = ref::sm2Key(pub, &priv);
    ByteVec msg = rnd(77);
    for (const char *id : {"1234567812345678", "1.2.156.10197.1.501", "A", ""}) {
        ByteVec idb(id, id + std::strlen(id));
        // For the empty ID OpenSSL signs with the sixteen digits, while the token is given null
        // and length 0. The two agree only if the token falls back to that same default ID.
        ByteVec sig = ref::signMessage(pk.get(), idb.empty() ? ByteVec{'1','2','3','4','5','6','7','8','1','2','3','4','5','6','7','8'} : idb, msg);
        HANDLE h = nullptr;
        // Passing the public key and ID makes the token hash the Z value ahead of the message.
        // Without them it would be a plain SM3 digest, and the signature would not verify.
        ASSERT_EQ(skf.SKF_DigestInit(dev, SGD_SM3, &pub, idb.empty() ? nullptr : idb.data(), ULONG(idb.size()), &h), SAR_OK);
        BYTE e[32];
        ULONG len = 32;
        ASSERT_EQ(skf.SKF_Digest(h, msg.data(), ULONG(msg.size()), e, &len), SAR_OK);
        // OpenSSL writes signatures as DER, while the SKF calls take fixed-width r and s, so
        // results are converted in both directions.
        ECCSIGNATUREBLOB blob = ref::sigFromDer(sig);
        EXPECT_EQ(skf.SKF_ExtECCVerify(dev, &pub, e, 32, &blob), SAR_OK) << "ID " << id;
    }
    // An all-zero key (BitLen 0) is hashed, not refused.
    ECCPUBLICKEYBLOB zero{};
    HANDLE h = nullptr;
    EXPECT_EQ(skf.SKF_DigestInit(dev, SGD_SM3, &zero, reinterpret_cast<BYTE *>(const_cast<char *>("id")), 2, &h), SAR_OK);
    // Z stores the ID length in bits in a 16-bit field. 8191 bytes are 65528 bits and fit; 8192
    // bytes are 65536 and do not.
    ByteVec big(8192);
    EXPECT_EQ(skf.SKF_DigestInit(dev, SGD_SM3, &pub, big.data(), 8192, &h), SAR_INVALIDPARAMERR);
}

TEST_F(CryptoTest, Sm2SignaturesBothWaysWithOpenSsl) {
    ECCPRIVATEKEYBLOB priv;
    ECCPUBLICKEYBLOB pub;
    EXPECT_EQ(skf.SKF_GenExtECCKey(dev, 255, &priv, &pub), SAR_INVALIDPARAMERR);
    ASSERT_EQ(skf.SKF_GenExtECCKey(dev, 256, &priv, &pub), SAR_OK);
    // The fields are 64 bytes wide for a 32-byte value, which stands at the right. The OR is 0
    // only if the leading byte is 0 in all three fields.
    for (int i = 0; i < 32; ++i) EXPECT_EQ(priv.PrivateKey[i] | pub.XCoordinate[i] | pub.YCoordinate[i], 0);
    auto pk = ref::sm2Key(pub, &priv);
    for (int trial = 0; trial < 8; ++trial) {
        ByteVec e = rnd(32);
        ECCSIGNATUREBLOB sig;
        ASSERT_EQ(skf.SKF_ExtECCSign(dev, &priv, e.data(), 32, &sig), SAR_OK);
        EXPECT_TRUE(ref::verifyDigest(pk.get(), e, ref::sigToDer(sig)));
        // The other direction: OpenSSL signs and the token verifies. A mistake made alike in the
        // token's signing and verifying would pass a round trip but not this pair of checks.
        ECCSIGNATUREBLOB theirs = ref::sigFromDer(ref::signDigest(pk.get(), e));
        EXPECT_EQ(skf.SKF_ExtECCVerify(dev, &pub, e.data(), 32, &theirs), SAR_OK);
        // One changed bit must spoil the match. Any error code will do here.
        e[0] ^= 1;
        EXPECT_NE(skf.SKF_ExtECCVerify(dev, &pub, e.data(), 32, &theirs), SAR_OK);
    }
    // Other lengths round-trip inside the token.
    for (size_t n : {1, 16, 31, 33, 100, 5000}) {
        ByteVec data = rnd(n);
        ECCSIGNATUREBLOB sig;
        ASSERT_EQ(skf.SKF_ExtECCSign(dev, &priv, data.data(), ULONG(n), &sig), SAR_OK) << n;
        EXPECT_EQ(skf.SKF_ExtECCVerify(dev, &pub, data.data(), ULONG(n), &sig), SAR_OK) << n;
        // Changing the last byte shows that the whole input counts. If long input were cut to its
        // first 32 bytes, the 5000-byte case would still verify.
        data.back() ^= 1;
        EXPECT_EQ(skf.SKF_ExtECCVerify(dev, &pub, data.data(), ULONG(n), &sig), SAR_FAIL) << n;
    }
    // Left-aligned values are refused, not read as something else.
    ByteVec e = rnd(32);
    ECCSIGNATUREBLOB sig;
    // Starts from a good signature, so in the checks below the placement or the changed point is
    // what is wrong.
    ASSERT_EQ(skf.SKF_ExtECCSign(dev, &priv, e.data(), 32, &sig), SAR_OK);
    ECCSIGNATUREBLOB left{};
    // Moves the value to the front of its field and leaves zeros behind it. Read as a big-endian
    // number that would be 2^256 times too large.
    std::memcpy(left.r, sig.r + 32, 32);
    std::memcpy(left.s, sig.s + 32, 32);
    EXPECT_EQ(skf.SKF_ExtECCVerify(dev, &pub, e.data(), 32, &left), SAR_INVALIDPARAMERR);
    ECCPUBLICKEYBLOB leftPub{};
    leftPub.BitLen = 256;
    std::memcpy(leftPub.XCoordinate, pub.XCoordinate + 32, 32);
    std::memcpy(leftPub.YCoordinate, pub.YCoordinate + 32, 32);
    EXPECT_EQ(skf.SKF_ExtECCVerify(dev, &leftPub, e.data(), 32, &sig), SAR_INVALIDPARAMERR);
    ECCPRIVATEKEYBLOB leftPriv{};
    leftPriv.BitLen = 256;
    std::memcpy(leftPriv.PrivateKey, priv.PrivateKey + 32, 32);
    EXPECT_EQ(skf.SKF_ExtECCSign(dev, &leftPriv, e.data(), 32, &sig), SAR_INVALIDPARAMERR);
    ECCPUBLICKEYBLOB offCurve = pub;
    // Byte 63 is the lowest of Y. A given X has at most two Y values on the curve, so changing the
    // low bit practically always leaves it.
    offCurve.YCoordinate[63] ^= 1;
    EXPECT_EQ(skf.SKF_ExtECCVerify(dev, &offCurve, e.data(), 32, &sig), SAR_INVALIDPARAMERR);
}

TEST_F(CryptoTest, Sm2EncryptionBothWaysWithOpenSsl) {
    ECCPRIVATEKEYBLOB priv;
    ECCPUBLICKEYBLOB pub;
    ASSERT_EQ(skf.SKF_GenExtECCKey(dev, 256, &priv, &pub), SAR_OK);
    auto pk = ref::sm2Key(pub, &priv);
    // Many rounds so coordinates with leading zero bytes come up in the DER form.
    for (int trial = 0; trial < 48; ++trial) {
        // Cycles through five sizes, so 48 rounds give each at least nine tries. They cover less
        // than a block, whole blocks and several lengths of SM3 output.
        size_t n = std::vector<size_t>{1, 16, 65, 128, 300}[size_t(trial) % 5];
        // 164 bytes of fixed fields come before the ciphertext. The 16 extra bytes hold a marker,
        // and the first of them shows whether the call wrote too far.
        ByteVec m = rnd(n), blob(164 + n + 16, 0xEE);
        auto *cb = reinterpret_cast<ECCCIPHERBLOB *>(blob.data());
        ASSERT_EQ(skf.SKF_ExtECCEncrypt(dev, &pub, m.data(), ULONG(n), cb), SAR_OK);
        EXPECT_EQ(ULONG(cb->CipherLen), n);
        EXPECT_EQ(blob[164 + n], 0xEE) << "wrote past 164 + CipherLen";
        ByteVec back;
        ASSERT_TRUE(ref::decrypt(pk.get(), ref::derFromBlob(blob.data()), &back));
        EXPECT_EQ(back, m);

        ByteVec theirs = ref::blobFromDer(ref::encrypt(pk.get(), m));
        ULONG len = 0;
        auto *tb = reinterpret_cast<ECCCIPHERBLOB *>(theirs.data());
        // The null output asks for the plaintext size, which sets the length of the buffer for the
        // real call.
        ASSERT_EQ(skf.SKF_ExtECCDecrypt(dev, &priv, tb, nullptr, &len), SAR_OK);
        EXPECT_EQ(len, n);
        ByteVec out(len);
        ASSERT_EQ(skf.SKF_ExtECCDecrypt(dev, &priv, tb, out.data(), &len), SAR_OK);
        EXPECT_EQ(out, m);
        // HASH covers bytes 128 to 159, so this changes the check value and leaves the point and
        // the ciphertext whole. The error must therefore come from comparing hashes.
        theirs[130] ^= 1;  // C3
        EXPECT_EQ(skf.SKF_ExtECCDecrypt(dev, &priv, tb, out.data(), &len), SAR_HASHNOTEQUALERR);
    }
    BYTE one = 1;
    ByteVec blob(200);
    // The pointer is valid and the buffer large enough, so the zero length is the reason for the
    // refusal.
    EXPECT_EQ(skf.SKF_ExtECCEncrypt(dev, &pub, &one, 0, reinterpret_cast<ECCCIPHERBLOB *>(blob.data())), SAR_INVALIDPARAMERR);
}

// Has no SetUp of its own: one test needs a fully provisioned key and the other a container
// without a signing pair.
class ContainerCryptoTest : public TokenTest {};

// Builds the enveloped import the way provisioning does.
ByteVec envelope(const SkfLib &skf, DEVHANDLE dev, const ECCPUBLICKEYBLOB &signPub,
                 const ECCPRIVATEKEYBLOB &priv, const ECCPUBLICKEYBLOB &pub) {
    ByteVec k = rnd(16);
    // The scalar stands in the right half of its 64-byte field, so bytes 32 to 63 are taken.
    ByteVec d(priv.PrivateKey + 32, priv.PrivateKey + 64);
    // Padding turns the 32 bytes into 48, of which just the first 32 are copied below. In ECB
    // those two blocks are the same with or without padding.
    ByteVec wrapped = ref::sm4(false, true, true, k.data(), nullptr, d);
    // The encrypted key runs past the one-byte Cipher at the end of the structure: 208 + 164 + 16
    // makes 388 bytes. The image must be larger than sizeof alone would give.
    ByteVec img(1024, 0);
    auto *env = reinterpret_cast<ENVELOPEDKEYBLOB *>(img.data());
    env->Version = 1;
    // The SM1 id is served by SM4 in this token, which is why a key wrapped with SM4 above can be
    // opened under it.
    env->ulSymmAlgID = SGD_SM1_ECB;
    env->ulBits = 256;
    std::memcpy(env->cbEncryptedPriKey + 32, wrapped.data(), 32);
    env->PubKey = pub;
    // The wrapping key is encrypted to the container's signing key, so the container can open the
    // envelope only with its signing private key.
    EXPECT_EQ(skf.SKF_ExtECCEncrypt(dev, const_cast<ECCPUBLICKEYBLOB *>(&signPub), k.data(), 16, &env->ECCCipherBlob), SAR_OK);
    return img;
}

TEST_F(ContainerCryptoTest, SignImportDecryptAndSessionKeys) {
    auto p = provision();
    // Container signing uses the stored key, checked by OpenSSL.
    ByteVec e = rnd(32);
    ECCSIGNATUREBLOB sig;
    ASSERT_EQ(skf.SKF_ECCSignData(p.cntr, e.data(), 32, &sig), SAR_OK);
    // OpenSSL gets no private half here; the public key is enough to verify.
    auto pk = ref::sm2Key(p.signPub, nullptr);
    EXPECT_TRUE(ref::verifyDigest(pk.get(), e, ref::sigToDer(sig)));
    EXPECT_EQ(skf.SKF_ECCVerify(p.dev, &p.signPub, e.data(), 32, &sig), SAR_OK);

    ECCPRIVATEKEYBLOB priv, otherPriv;
    ECCPUBLICKEYBLOB pub, other;
    ASSERT_EQ(skf.SKF_GenExtECCKey(p.dev, 256, &otherPriv, &other), SAR_OK);
    ASSERT_EQ(skf.SKF_GenExtECCKey(p.dev, 256, &priv, &pub), SAR_OK);
    ULONG len = 0;
    // FALSE selects the encryption pair, which a provisioned container does not have until the
    // import below.
    EXPECT_EQ(skf.SKF_ExportPublicKey(p.cntr, FALSE, nullptr, &len), SAR_KEYNOTFOUNTERR);

    // Each case takes a good envelope and spoils one thing, so the code returned can be tied to
    // that one change.
    struct Bad {
        const char *name;
        std::function<void(ENVELOPEDKEYBLOB *)> spoil;
        ULONG code;
    };
    const Bad bad[] = {
        {"left-aligned scalar", [](ENVELOPEDKEYBLOB *env) {
             std::memcpy(env->cbEncryptedPriKey, env->cbEncryptedPriKey + 32, 32);
             std::memset(env->cbEncryptedPriKey + 32, 0, 32);
         }, SAR_INDATAERR},
        {"wrong public key", [&](ENVELOPEDKEYBLOB *env) { env->PubKey = other; }, SAR_INDATAERR},
        {"version 2", [](ENVELOPEDKEYBLOB *env) { env->Version = 2; }, SAR_INVALIDPARAMERR},
    };
    for (const auto &b : bad) {
        // Built anew for each case, as spoil changes the image in place.
        ByteVec img = envelope(skf, p.dev, p.signPub, priv, pub);
        b.spoil(reinterpret_cast<ENVELOPEDKEYBLOB *>(img.data()));
        EXPECT_EQ(skf.SKF_ImportECCKeyPair(p.cntr, reinterpret_cast<ENVELOPEDKEYBLOB *>(img.data())), b.code) << b.name;
    }
    ByteVec img = envelope(skf, p.dev, p.signPub, priv, pub);
    // Succeeds after three refused imports, so those must not have left the container in a state
    // that blocks a good one.
    ASSERT_EQ(skf.SKF_ImportECCKeyPair(p.cntr, reinterpret_cast<ENVELOPEDKEYBLOB *>(img.data())), SAR_OK);

    // Export: size query, 0 means "fill", too short is refused.
    ASSERT_EQ(skf.SKF_ExportPublicKey(p.cntr, FALSE, nullptr, &len), SAR_OK);
    EXPECT_EQ(len, 132u);
    ECCPUBLICKEYBLOB exported{};
    len = 0;
    ASSERT_EQ(skf.SKF_ExportPublicKey(p.cntr, FALSE, reinterpret_cast<BYTE *>(&exported), &len), SAR_OK);
    EXPECT_EQ(std::memcmp(&exported, &pub, sizeof pub), 0);
    // 132 bytes are needed. Unlike the 0 above, a nonzero length that is too small is taken at its
    // word.
    len = 100;
    EXPECT_EQ(skf.SKF_ExportPublicKey(p.cntr, TRUE, reinterpret_cast<BYTE *>(&exported), &len), SAR_BUFFER_TOO_SMALL);

    // The imported pair decrypts (selector 1); the signing pair is selector 2.
    ByteVec m = rnd(128), blob(164 + 128);
    auto *cb = reinterpret_cast<ECCCIPHERBLOB *>(blob.data());
    ASSERT_EQ(skf.SKF_ExtECCEncrypt(p.dev, &pub, m.data(), 128, cb), SAR_OK);
    ByteVec out(512);
    len = 0;
    ASSERT_EQ(skf.SKF_PrvKeyDecrypt(p.cntr, SKF_PRVKEY_ENCRYPTION, cb, out.data(), &len), SAR_OK);
    EXPECT_EQ(ByteVec(out.begin(), out.begin() + len), m);
    // The signing pair is there but does not match the ciphertext, so the test asks just for some
    // error. Selector 3 names no pair and is refused as a parameter.
    EXPECT_NE(skf.SKF_PrvKeyDecrypt(p.cntr, SKF_PRVKEY_SIGNING, cb, out.data(), &len), SAR_OK);
    EXPECT_EQ(skf.SKF_PrvKeyDecrypt(p.cntr, 3, cb, out.data(), &len), SAR_INVALIDPARAMERR);

    // Session key: exported to our own encryption key, imported back: same key.
    ByteVec wrapped(164 + 256);
    HANDLE k1 = nullptr, k2 = nullptr;
    ASSERT_EQ(skf.SKF_ECCExportSessionKey(p.cntr, SGD_SM4_ECB, &pub, reinterpret_cast<ECCCIPHERBLOB *>(wrapped.data()), &k1), SAR_OK);
    EXPECT_EQ(ULONG(reinterpret_cast<ECCCIPHERBLOB *>(wrapped.data())->CipherLen), 16u);
    // 164 bytes of fixed fields and 16 of key make 180. With 170 the CipherLen inside would reach
    // past the end of the data, so the length is refused; 180 is the exact fit.
    EXPECT_EQ(skf.SKF_ImportSessionKey(p.cntr, SGD_SM4_ECB, wrapped.data(), 170, &k2), SAR_INDATALENERR);
    ASSERT_EQ(skf.SKF_ImportSessionKey(p.cntr, SGD_SM4_ECB, wrapped.data(), 180, &k2), SAR_OK);
    BLOCKCIPHERPARAM bp{};
    BYTE in[16] = {1, 2, 3}, c1[16], c2[16];
    ULONG l1 = 16, l2 = 16;
    // The two handles are compared by what they encrypt: the same block under both must give the
    // same result. bp asks for no padding, so 16 bytes stay 16.
    skf.SKF_EncryptInit(k1, bp);
    skf.SKF_EncryptInit(k2, bp);
    ASSERT_EQ(skf.SKF_Encrypt(k1, in, 16, c1, &l1), SAR_OK);
    ASSERT_EQ(skf.SKF_Encrypt(k2, in, 16, c2, &l2), SAR_OK);
    EXPECT_EQ(ByteVec(c1, c1 + 16), ByteVec(c2, c2 + 16));

    // Without a user login the private-key calls are refused.
    skf.SKF_ClearSecureState(p.app);
    EXPECT_EQ(skf.SKF_ECCSignData(p.cntr, e.data(), 32, &sig), SAR_USER_NOT_LOGGED_IN);
    EXPECT_EQ(skf.SKF_PrvKeyDecrypt(p.cntr, 1, cb, out.data(), &len), SAR_USER_NOT_LOGGED_IN);
    EXPECT_EQ(skf.SKF_ImportECCKeyPair(p.cntr, reinterpret_cast<ENVELOPEDKEYBLOB *>(img.data())), SAR_USER_NOT_LOGGED_IN);
    ECCPUBLICKEYBLOB np;
    EXPECT_EQ(skf.SKF_GenECCKeyPair(p.cntr, SGD_SM2_1, &np), SAR_USER_NOT_LOGGED_IN);
}

TEST_F(ContainerCryptoTest, ImportNeedsSigningKey) {
    ASSERT_EQ(cli(std::string("create ") + kSerial), 0);
    DEVHANDLE dev = connect();
    HAPPLICATION app = createApp(dev);
    // Logging in first keeps the missing login from being the reason for the refusal checked at
    // the end.
    ASSERT_EQ(login(app, USER_TYPE), SAR_OK);
    HCONTAINER c = nullptr;
    // The container is created but no signing pair is generated in it, which is the state under
    // test.
    ASSERT_EQ(skf.SKF_CreateContainer(app, s("UserCntr"), &c), SAR_OK);
    ECCPRIVATEKEYBLOB priv;
    ECCPUBLICKEYBLOB pub;
    ASSERT_EQ(skf.SKF_GenExtECCKey(dev, 256, &priv, &pub), SAR_OK);
    // A well-formed envelope, with pub standing in for the signing key the container lacks. The
    // import must report the missing key, not bad data.
    ByteVec img = envelope(skf, dev, pub, priv, pub);
    EXPECT_EQ(skf.SKF_ImportECCKeyPair(c, reinterpret_cast<ENVELOPEDKEYBLOB *>(img.data())), SAR_KEYNOTFOUNTERR);
}

}  // namespace

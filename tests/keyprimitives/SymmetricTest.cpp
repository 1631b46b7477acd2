// SM4, SM3 and MAC on the key against OpenSSL, fed in one piece and in parts.
#include <cstdlib>

#include "KeyManager/KeyPrimitives.h"
#include "KeyManager/KeyPrimitivesSupport.h"
#include "TokenFixture.h"

namespace {

// Owns an output of a primitive.
struct Output {
    // Starts as null so that a refused call leaves nothing to free, and so that tests can check
    // that nothing was handed out.
    BYTE *data = nullptr;
    ULONG length = 0;
    // The primitives hand over memory that the caller must free. One Output therefore takes one
    // result: a second successful call into it would lose the first buffer, and a copy would free
    // the same one twice.
    ~Output() { std::free(data); }
    // Null reads as empty, so a result without a buffer can be compared like any other.
    Bytes bytes() const { return data == nullptr ? Bytes{} : Bytes(data, data + length); }
};

// A key handle made in the key from known bytes.
struct SymmKey {
    HANDLE handle = nullptr;
    SymmKey(const Bytes &key, ULONG algId) {
        tokenKey();
        // The algorithm, and with it ECB or CBC, is fixed in the handle here, which is why
        // sm4Encrypt and sm4Decrypt take no mode. EXPECT is used because a fatal assertion cannot
        // return from a constructor.
        EXPECT_EQ(SKF_SetSymmKey(tokenKey().device, const_cast<BYTE *>(key.data()), algId, &handle),
                  SAR_OK);
    }
    ~SymmKey() { SKF_CloseHandle(handle); }
};

BLOCKCIPHERPARAM cipherParam(const Bytes &iv, ULONG padding) {
    BLOCKCIPHERPARAM param{};
    // Nothing limits the copy, so the IV must fit the field; callers pass either no bytes or 16.
    std::copy(iv.begin(), iv.end(), param.IV);
    param.IVLen = static_cast<ULONG>(iv.size());
    param.PaddingType = padding;
    return param;
}

// Key and plaintext at once: the published SM4 example encrypts these 16 bytes under themselves,
// so the expected ciphertext does not rest on the OpenSSL helper.
const Bytes STANDARD_BYTES = fromHex("0123456789abcdeffedcba9876543210");

TEST(Sm4, StandardVectorEncryptsAndDecryptsInEcb) {
    SymmKey key(STANDARD_BYTES, SGD_SM4_ECB);
    Output cipher;
    ASSERT_EQ(sm4Encrypt(key.handle, cipherParam({}, 0), STANDARD_BYTES.data(), 16, &cipher.data,
                         &cipher.length, SINGLE, 0),
              0u);
    EXPECT_EQ(toHex(cipher.bytes()), "681edf34d206965e86b3e94f536e4246");

    Output plain;
    // Outputs come before inputs here, the other way round from sm4Encrypt.
    ASSERT_EQ(sm4Decrypt(key.handle, cipherParam({}, 0), &plain.data, &plain.length, cipher.data,
                         cipher.length, SINGLE, 0),
              0u);
    EXPECT_EQ(plain.bytes(), STANDARD_BYTES);
}

// Padding type 1 adds a whole block to aligned input; CBC takes the caller's IV.
TEST(Sm4, RandomInputsMatchOpenSsl) {
    struct Case {
        bool cbc;
        ULONG padding;
        size_t length;
    };
    // With padding, 32 bytes grow to 48, 37 also to 48, and 1 to 16. The cases without padding use
    // 48 and 64 because their input must already be whole blocks.
    const Case cases[] = {{false, 1, 32}, {false, 1, 37}, {false, 0, 48},
                          {true, 1, 32},  {true, 1, 1},   {true, 0, 64}};
    for (const Case &c : cases) {
        SCOPED_TRACE((c.cbc ? "CBC " : "ECB ") + std::to_string(c.padding) + " " +
                     std::to_string(c.length));
        Bytes keyBytes = randomBytes(16), iv = randomBytes(16), data = randomBytes(c.length);
        SymmKey key(keyBytes, c.cbc ? SGD_SM4_CBC : SGD_SM4_ECB);
        // The IV is passed in the ECB cases too, where it must have no effect on the result.
        Bytes expected = sm4Reference(c.cbc, true, c.padding == 1, keyBytes, iv, data);

        Output cipher;
        ASSERT_EQ(
            sm4Encrypt(key.handle, cipherParam(iv, c.padding), data.data(),
                       static_cast<ULONG>(data.size()), &cipher.data, &cipher.length, SINGLE, 0),
            0u);
        EXPECT_EQ(cipher.bytes(), expected);
        Output plain;
        ASSERT_EQ(sm4Decrypt(key.handle, cipherParam(iv, c.padding), &plain.data, &plain.length,
                             cipher.data, cipher.length, SINGLE, 0),
                  0u);
        EXPECT_EQ(plain.bytes(), data);
    }
}

TEST(Sm3, StandardVectorAndRandomInputMatchOpenSsl) {
    tokenKey();
    const Bytes abc = {'a', 'b', 'c'};
    Output digest;
    ASSERT_EQ(sm3Digest(abc.data(), 3, &digest.data, &digest.length, SINGLE, 1, SGD_SM3, nullptr,
                        nullptr, 0),
              0u);
    // The published digest of "abc" fixes the result without help from OpenSSL.
    EXPECT_EQ(toHex(digest.bytes()),
              "66c7f0f462eeedd9d1f2d46bdc10e4e24167c4875cf2f7a2297da02b8f4ba8e0");

    Bytes data = randomBytes(1000);
    Output random;
    // Also covers uneven parts: 1000 bytes in 3 parts give 334, 334 and 332.
    ASSERT_EQ(sm3Digest(data.data(), 1000, &random.data, &random.length, MULTI, 3, SGD_SM3, nullptr,
                        nullptr, 0),
              0u);
    EXPECT_EQ(random.bytes(), sm3(data));
}

TEST(Sm3, SignerIdPrefixesTheSignerValue) {
    TokenKey &key = tokenKey();
    const std::string id = "1234567812345678";
    Bytes data = randomBytes(77);
    LogCapture log;
    Output digest;
    ASSERT_EQ(
        sm3Digest(data.data(), 77, &digest.data, &digest.length, SINGLE, 1, SGD_SM3, &key.signKey,
                  reinterpret_cast<const BYTE *>(id.data()), static_cast<ULONG>(id.size())),
        0u);
    // Compares the digest itself, where the signing test sees it only through a signature. What
    // gets hashed is the 32-byte Z followed by the 77 bytes of data.
    EXPECT_EQ(digest.bytes(), sm3WithSignerValue(key.signKey, id, data));
    EXPECT_TRUE(log.has("CRYPTO", "SM3 digest with pubid."));
}

// Every split of the input gives the bytes of the one-shot operation; with no
// part at all only the final step runs, as on empty input.
TEST(PartSplitting, EveryGroupingGivesTheOneShotResult) {
    Bytes keyBytes = randomBytes(16), iv = randomBytes(16);
    // Both handles serve every length and grouping, so anything left over from one operation would
    // spoil the next result.
    SymmKey ecb(keyBytes, SGD_SM4_ECB), cbc(keyBytes, SGD_SM4_CBC);
    struct Grouping {
        PGROUPTYPE type;
        ULONG n;
    };
    const Grouping groupings[] = {{SINGLE, 0}, {MULTI, 0}, {MULTI, 1},
                                  {MULTI, 2},  {MULTI, 4}, {MULTI, 10}};
    // Chosen against the part counts: 9 bytes in 4 parts end with an empty part, 10 in 4 with a
    // short one, and 5 in 10 with five empty ones. Parts of 3 bytes also make SM4 collect a block
    // across several updates.
    for (size_t length : {0, 5, 9, 10, 32}) {
        Bytes data = randomBytes(length);
        for (const Grouping &g : groupings) {
            SCOPED_TRACE("length " + std::to_string(length) + ", type " + std::to_string(g.type) +
                         ", n " + std::to_string(g.n));
            // MULTI with 0 parts feeds nothing whatever the length, so the expected values are
            // those of empty input: the SM3 of no bytes, and for SM4 a single block of padding.
            const bool nothingFed = g.type == MULTI && g.n == 0;
            const Bytes fed = nothingFed ? Bytes{} : data;

            Output digest;
            ASSERT_EQ(sm3Digest(data.data(), static_cast<ULONG>(length), &digest.data,
                                &digest.length, g.type, g.n, SGD_SM3, nullptr, nullptr, 0),
                      0u);
            EXPECT_EQ(digest.bytes(), sm3(fed));

            for (bool isCbc : {false, true}) {
                HANDLE key = isCbc ? cbc.handle : ecb.handle;
                Output cipher;
                ASSERT_EQ(
                    sm4Encrypt(key, cipherParam(iv, 1), data.data(), static_cast<ULONG>(length),
                               &cipher.data, &cipher.length, g.type, g.n),
                    0u);
                EXPECT_EQ(cipher.bytes(), sm4Reference(isCbc, true, true, keyBytes, iv, fed));
                // Decrypting with 0 parts would not feed the ciphertext either, so there is no
                // plaintext to compare.
                if (nothingFed) continue;
                Output plain;
                // The split now applies to the ciphertext: 10 bytes padded to 16 and cut into 4
                // parts are fed as 4, 4, 4 and 4.
                ASSERT_EQ(sm4Decrypt(key, cipherParam(iv, 1), &plain.data, &plain.length,
                                     cipher.data, cipher.length, g.type, g.n),
                          0u);
                EXPECT_EQ(plain.bytes(), data);
            }
        }
    }
}

// The sizes of the parts themselves, including the empty ones that follow the
// end of the input and that no output comparison can see.
TEST(PartSplitting, PartSizes) {
    struct Case {
        ULONG length;
        PGROUPTYPE type;
        ULONG n;
        std::vector<ULONG> sizes;
    };
    // The part size is the length divided by n, rounded up, and later parts take what is left: 10
    // / 4 gives 3, so 3, 3, 3 and 1. SINGLE ignores n, as the case with 7 shows.
    const Case cases[] = {
        {10, MULTI, 4, {3, 3, 3, 1}},
        {9, MULTI, 4, {3, 3, 3, 0}},
        {5, MULTI, 10, {1, 1, 1, 1, 1, 0, 0, 0, 0, 0}},
        {32, MULTI, 1, {32}},
        {32, SINGLE, 7, {32}},
        {32, MULTI, 0, {}},
        {0, MULTI, 2, {0, 0}},
        {32, static_cast<PGROUPTYPE>(5), 2, {16, 16}},  // any non-zero type splits
    };
    for (const Case &c : cases) {
        std::vector<ULONG> sizes;
        ULONG expectedOffset = 0;
        // Rounds count from 1, and each offset is the sum of the sizes before it, for empty parts
        // as well: 9 bytes in 4 parts start at 0, 3, 6 and 9.
        keyprimitives::forEachPart(c.length, c.type, c.n, [&](ULONG offset, ULONG size, int round) {
            EXPECT_EQ(round, static_cast<int>(sizes.size() + 1));
            EXPECT_EQ(offset, expectedOffset);
            expectedOffset += size;
            sizes.push_back(size);
            return ResultCode{0};
        });
        EXPECT_EQ(sizes, c.sizes) << "length " << c.length << " n " << c.n;
    }
}

TEST(PartSplitting, OversizedGroupNumberIsRefused) {
    SymmKey key(randomBytes(16), SGD_SM4_ECB);
    Bytes data = randomBytes(16);
    Output out;
    // The smallest number over the limit. The digest call below takes the largest one, where
    // rounding up by adding n - 1 would wrap in 32 bits: 16 + 0xFFFFFFFE becomes 14.
    EXPECT_EQ(sm4Encrypt(key.handle, cipherParam({}, 1), data.data(), 16, &out.data, &out.length,
                         MULTI, MAX_GROUP_NUM + 1),
              static_cast<ResultCode>(SAR_INVALIDPARAMERR));
    EXPECT_EQ(sm3Digest(data.data(), 16, &out.data, &out.length, MULTI, 0xFFFFFFFFu, SGD_SM3,
                        nullptr, nullptr, 0),
              static_cast<ResultCode>(SAR_INVALIDPARAMERR));
    // One Output is enough for both calls because a refusal must not allocate.
    EXPECT_EQ(out.data, nullptr);
}

TEST(Sm4Mac, MatchesCbcMacForWholeParts) {
    Bytes keyBytes = randomBytes(16), data = randomBytes(48);
    // A CBC handle is needed, since the MAC is the last block of a CBC encryption.
    SymmKey key(keyBytes, SGD_SM4_CBC);
    struct Case {
        PGROUPTYPE type;
        ULONG n;
        size_t ivLength;
    };
    // The 48 bytes split into one part of 48 or three of 16, whole blocks each time, so the MAC
    // must not depend on the grouping. The 5-byte IV checks that a short one is filled up with
    // zeros to 16.
    const Case cases[] = {{SINGLE, 0, 16}, {MULTI, 1, 16}, {MULTI, 3, 16}, {SINGLE, 0, 5}};
    for (const Case &c : cases) {
        Bytes iv = randomBytes(c.ivLength);
        Output mac;
        ASSERT_EQ(sm4Mac(key.handle, iv, data.data(), 48, &mac.data, &mac.length, c.type, c.n), 0u)
            << "n " << c.n;
        EXPECT_EQ(mac.bytes(), cbcMacReference(keyBytes, iv, data)) << "n " << c.n;
    }
}

// The length rule comes before the IV rule; nothing is allocated on refusal.
TEST(Sm4Mac, RefusesBadLengthsAndInitialValues) {
    SymmKey key(randomBytes(16), SGD_SM4_CBC);
    Bytes data = randomBytes(48);
    const Bytes goodIv(16, 1);
    struct Case {
        ULONG length;
        PGROUPTYPE type;
        ULONG n;
        Bytes iv;
        ResultCode expected;
    };
    // The IV lengths 0 and 17 lie just outside the accepted 1 to 16. Both are tried with 48 bytes
    // in one part, so the length rule is met and the IV rule decides.
    const Case cases[] = {
        {48, MULTI, 2, goodIv, ERR_MAC_LENGTH},   // 24-byte parts
        {20, SINGLE, 0, goodIv, ERR_MAC_LENGTH},  // not whole blocks
        {20, MULTI, 1, goodIv, ERR_MAC_LENGTH},
        {32, MULTI, 0, goodIv, ERR_MAC_LENGTH},  // no part for non-empty data
        {20, SINGLE, 0, {}, ERR_MAC_LENGTH},     // length rule first
        {48, SINGLE, 0, {}, SAR_INVALIDPARAMERR},
        {48, SINGLE, 0, Bytes(17, 1), SAR_INVALIDPARAMERR},
    };
    for (const Case &c : cases) {
        LogCapture log;
        Output mac;
        EXPECT_EQ(
            sm4Mac(key.handle, c.iv, data.data(), c.length, &mac.data, &mac.length, c.type, c.n),
            c.expected)
            << "length " << c.length << " n " << c.n << " iv " << c.iv.size();
        EXPECT_EQ(mac.data, nullptr);
        // Both IV cases, 0 and 17 bytes, are reported with the second text.
        EXPECT_TRUE(log.has("CRYPTO", c.expected == ERR_MAC_LENGTH
                                          ? "The length of the data must be a multiple of groupNum."
                                          : "The length of the IV must be no less than 1"));
    }
}

// A key that fails in the third update: the round is named, nothing is handed out.
TEST(Sm4, FailingThirdUpdateIsReportedWithItsRound) {
    TokenKey &token = tokenKey();
    SymmKey key(randomBytes(16), SGD_SM4_ECB);
    // Skipping 2 and failing 1 hits exactly the third update. With 64 bytes in 4 parts that is
    // bytes 32 to 47, so two parts have already been encrypted when the error comes.
    ASSERT_EQ(tokenTool("fault " + token.serial +
                        " add SKF_EncryptUpdate --code 0x0A000002 "
                        "--skip 2 --count 1"),
              0);
    Bytes data = randomBytes(64);
    Output cipher;
    // A value that no success here would give, so the check for 0 below proves that the failing
    // call reset the length.
    cipher.length = 99;
    LogCapture log;
    EXPECT_EQ(sm4Encrypt(key.handle, cipherParam({}, 1), data.data(), 64, &cipher.data,
                         &cipher.length, MULTI, 4),
              static_cast<ResultCode>(SAR_UNKNOWNERR));
    EXPECT_TRUE(log.has("CRYPTO", "SKF_EncryptUpdate Error, rv=0x0a000002, round=3."));
    EXPECT_EQ(cipher.data, nullptr);
    EXPECT_EQ(cipher.length, 0u);
    // Reached even when a check above fails, as those are EXPECT; the token is shared with the
    // other tests.
    EXPECT_EQ(tokenTool("fault " + token.serial + " clear"), 0);
}

}  // namespace

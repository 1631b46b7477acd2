/*
 * Calls the login payload rules directly, with no daemon and no key attached: deriving key and IV,
 * judging the time in a token, building and reading the token, and taking bytes out of a repeated
 * field. The first two are tables of cases; the time check gets its clock readings as arguments,
 * so limits can be hit to the nanosecond. The token is built by one function and read by others,
 * which therefore must agree on its layout. The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "Payload/ByteArray.h"
#include "Payload/LoginCrypto.h"

namespace {

using payload::deriveKeyIv;

// One derivation; key and iv are compared only where ok is true.
struct DeriveCase {
    const char *label;
    std::string name;
    std::string password;
    bool ok;
    std::string key;
    std::string iv;
};

// The key is the last 16 bytes of the password, and a shorter one is filled up from the end of the
// name: pass123456 lacks 6 bytes and takes 445566. The IV is the last 16 bytes of the name, or the
// name repeated and cut: abcde gives abcde three times and one more a. It fails when the name
// cannot supply what is missing: 12345678 needs 8 bytes and ab has 2. An empty name fails even
// with a long password.
TEST(DeriveKeyIv, KeyAndIvFromNameAndPassword) {
    const std::string serial = "SN00112233445566";  // 16 bytes, as a client key's serial
    const DeriveCase cases[] = {
        {"16-byte password is the key", serial, "P@ssw0rd-16bytes", true, "P@ssw0rd-16bytes",
         serial},
        {"20-byte password gives its last 16", serial, "0123456789abcdefghij", true,
         "456789abcdefghij", serial},
        {"10-byte password is padded from the name's tail", serial, "pass123456", true,
         "pass123456445566", serial},
        {"empty password: the name is the key", serial, "", true, serial, serial},
        {"5-byte name repeats into the IV", "abcde", "0123456789abcdef", true, "0123456789abcdef",
         "abcdeabcdeabcdea"},
        {"20-byte name gives its last 16 as IV", "ABCDEFGHIJKLMNOPQRST", "pw", true,
         "pwGHIJKLMNOPQRST", "EFGHIJKLMNOPQRST"},
        {"2-byte name and 8-byte password cannot form a key", "ab", "12345678", false, "", ""},
        {"empty name never forms a key", "", "0123456789abcdefXYZ", false, "", ""},
    };
    for (const auto &c : cases) {
        // Start values no case expects, so a success that leaves either output unwritten is
        // noticed.
        std::string key = "unchanged";
        std::string iv = "unchanged";
        EXPECT_EQ(deriveKeyIv(c.name, c.password, &key, &iv), c.ok) << c.label;
        if (!c.ok) continue;
        EXPECT_EQ(key, c.key) << c.label;
        EXPECT_EQ(iv, c.iv) << c.label;
    }
}

struct TimeCase {
    const char *label;
    std::string field;  // the token's 10 time bytes
    int64_t wallNow;
    // Nanoseconds since the session was opened, counted apart from the wall clock, so that setting
    // the clock does not stretch the limit.
    int64_t steadyElapsedNs;
    int expected;
};

// Two conditions must both hold: wallNow minus the token's time lies between 0 and 2, and less
// than 31 seconds have passed since opening. With the time 1717171717, a wall clock of 1717171719
// gives 2 and passes, 1717171720 gives 3 and fails, and 1717171716 gives -1 and fails.
TEST(TokenTime, WindowOfZeroToTwoSecondsAndThirtyOneSecondsSinceOpening) {
    const int64_t now = 1717171717;
    const std::string t = std::to_string(now);
    const int64_t fresh = 1000000000;  // 1 s after opening
    const TimeCase cases[] = {
        {"same second", t, now, fresh, 0},
        {"1 s behind", t, now + 1, fresh, 0},
        {"2 s behind", t, now + 2, fresh, 0},
        {"3 s behind", t, now + 3, fresh, ERR_TIME_PARAM},
        {"1 s ahead", t, now - 1, fresh, ERR_TIME_PARAM},
        {"30.999999999 s after opening", t, now, 30999999999LL, 0},
        {"31 s after opening", t, now, 31000000000LL, ERR_TIME_PARAM},
        // Times after 2038-01-19 no longer fit 32 bits; they are plain numbers here.
        {"2040, same second", "2208988800", 2208988800LL, fresh, 0},
        {"2100, 2 s behind", "4102444800", 4102444802LL, fresh, 0},
        {"2100, 1 s ahead", "4102444800", 4102444799LL, fresh, ERR_TIME_PARAM},
        {"2038 32-bit wrap is not mistaken for 1901", "2147483648", 2147483649LL, fresh, 0},
        {"leading blanks and digits stop at the first other byte", "  17171717", 17171717, fresh,
         0},
        {"no digits at all", "abcdefghij", now, fresh, ERR_TIME_PARAM},
        {"sign alone", "-         ", now, fresh, ERR_TIME_PARAM},
        {"negative time is far behind", "-000000001", now, fresh, ERR_TIME_PARAM},
    };
    for (const auto &c : cases) {
        // A row of another length would no longer test the token's field. Shorter numbers are
        // therefore filled up to ten bytes with blanks or zeros.
        ASSERT_EQ(c.field.size(), 10u) << c.label;
        const auto result =
            payload::checkTokenTime(reinterpret_cast<const uint8_t *>(c.field.data()),
                                    c.field.size(), c.wallNow, c.steadyElapsedNs);
        EXPECT_EQ(result.code, c.expected) << c.label;
    }
}

// The token is 90 bytes: 16 of salt, 10 decimal digits of time at offsets 16 to 25, and 64 for the
// two coordinates of the public key.
TEST(LoginToken, LayoutAndChecksOnTheDaemonSide) {
    std::vector<uint8_t> salt(16);
    for (size_t i = 0; i < salt.size(); ++i) salt[i] = static_cast<uint8_t>(0xA0 + i);
    ECCPUBLICKEYBLOB pub{};
    pub.BitLen = 256;
    for (int i = 0; i < 32; ++i) {
        // The blob's coordinate fields are 64 bytes wide and a 256-bit value sits in the last 32,
        // behind zeros. X runs from 1 to 32 and Y from 0x80 to 0x9F, so swapped or shifted
        // coordinates would show.
        pub.XCoordinate[32 + i] = static_cast<uint8_t>(i + 1);
        pub.YCoordinate[32 + i] = static_cast<uint8_t>(0x80 + i);
    }
    std::vector<uint8_t> token = payload::buildLoginToken(salt, 1717171717, pub);
    ASSERT_EQ(token.size(), payload::LOGIN_TOKEN_LENGTH);
    EXPECT_EQ(std::string(token.begin() + 16, token.begin() + 26), "1717171717");
    EXPECT_TRUE(payload::tokenSaltMatches(token, salt));

    // Extra bytes after the 90 are ignored; the key read back is the one sent.
    token.resize(100, 0xEE);
    ECCPUBLICKEYBLOB back{};
    payload::tokenPublicKey(token, 256, &back);
    // Compares the whole blob, so BitLen and the zeros in front of each coordinate must come back
    // too.
    EXPECT_EQ(std::memcmp(&back, &pub, sizeof(pub)), 0);

    std::vector<uint8_t> otherSalt(salt);
    // Only the last salt byte differs, so a comparison that stops early would miss it. The check
    // after it passes the first 15 bytes of the right salt, which must fail on length alone.
    otherSalt[15] ^= 1;
    EXPECT_FALSE(payload::tokenSaltMatches(token, otherSalt));
    EXPECT_FALSE(
        payload::tokenSaltMatches(token, std::vector<uint8_t>(salt.begin(), salt.end() - 1)));

    // A time that does not take ten digits cannot be put into the token.
    EXPECT_TRUE(payload::buildLoginToken(salt, 999999999, pub).empty());
}

// Offers just data() and an int size(), the two members readByteArray needs here, so no protobuf
// message has to be built.
struct FakeRepeated {
    std::vector<uint32_t> values;
    const uint32_t *data() const { return values.data(); }
    int size() const { return static_cast<int>(values.size()); }
};

TEST(ByteArray, LowByteOfEachElementAndBoundedLength) {
    // The upper 24 bits are dropped, not refused: 0x1FF gives 0xFF and 0xFFFFFF41 gives 0x41.
    FakeRepeated field{{0x00, 0xFF, 0x1FF, 0xFFFFFF41}};
    std::vector<uint8_t> bytes;
    ASSERT_EQ(payload::readByteArray(field, &bytes), 0);
    EXPECT_EQ(bytes, (std::vector<uint8_t>{0x00, 0xFF, 0xFF, 0x41}));

    // Over the limit: a clear code and the output left as it was.
    std::vector<uint8_t> kept{1, 2, 3};
    // The field has four elements and the limit is 3, so nothing is copied, not even the first
    // three.
    EXPECT_EQ(payload::readByteArray(field, &kept, 3), static_cast<int>(ERR_BAD_PARAM));
    EXPECT_EQ(kept, (std::vector<uint8_t>{1, 2, 3}));
    // The length passed is far beyond the four elements behind the pointer, so it must be refused
    // before any element is read.
    EXPECT_EQ(payload::bytesFromElements(field.data(), payload::MAX_BYTE_ARRAY_LENGTH + 1, &kept),
              static_cast<int>(ERR_BAD_PARAM));
}

}  // namespace

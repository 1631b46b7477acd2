/*
 * Checks how initial passwords are made from random bytes, and the fallback used when no key is
 * connected. The mapping is tested with fixed bytes; the fallback is random, so it is drawn 400
 * times and judged by length, alphabet and variety.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "KeyManager/DeviceHandles.h"
#include "manager/InitPassword.h"

namespace {
bool allFromAlphabet(const std::string &password) {
    std::string alphabet(INIT_PASSWORD_ALPHABET);
    return password.find_first_not_of(alphabet) == std::string::npos;
}
}  // namespace

TEST(InitPassword, EachDrawnByteNamesACharacterModulo89) {
    // The bytes 0 and 88 are the ends of the alphabet. 89 and 178 = 2 * 89 wrap to its first
    // character, and 255 leaves 255 - 178 = 77.
    struct Case {
        uint8_t byte;
        char expected;
    } cases[] = {{0, 'A'}, {25, 'Z'}, {26, 'a'}, {52, '0'}, {62, '!'},
                 {88, '?'}, {89, 'A'}, {178, 'A'}, {255, ']'}};
    for (const Case &c : cases) {
        EXPECT_EQ(passwordFromRandomBytes(&c.byte, 1), std::string(1, c.expected))
            << static_cast<int>(c.byte);
    }
    uint8_t sixteen[16] = {};
    EXPECT_EQ(passwordFromRandomBytes(sixteen, 16).size(), 16u);
}

TEST(InitPassword, WithoutAKeyTheFallbackGives12To16CharactersOfTheAlphabet) {
    deviceHandles.clearAll();
    std::set<size_t> lengths;
    std::set<std::string> seen;
    for (int i = 0; i < 400; ++i) {
        // The old content is 16 characters long, so a function that appended would exceed the
        // upper limit of 16 at once.
        std::string password = "previous content";
        genRandomPassword(password);
        ASSERT_GE(password.size(), 12u);
        ASSERT_LE(password.size(), 16u);
        ASSERT_TRUE(allFromAlphabet(password)) << password;
        lengths.insert(password.size());
        seen.insert(password);
    }
    EXPECT_EQ(lengths.size(), 5u);  // every length from 12 to 16 occurs
    EXPECT_GT(seen.size(), 395u);   // seeded afresh each time
}

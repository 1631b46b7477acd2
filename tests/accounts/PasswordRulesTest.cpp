/*
 * Checks the password complexity rules and the text form of account entries, one
 * name:password:tries entry per line. The password tests put a table of samples through
 * checkPasswordComplexity and isPasswordValid, which must agree on each, and then probe the length
 * limit. The format tests parse text into UserInfo entries, write the well-formed ones back, and
 * give the formatter more than fits.
 */
#include <gtest/gtest.h>

#include "RoleManager/AccountFile.h"
#include "RoleManager/PasswordRules.h"

namespace {

TEST(PasswordRules, Table) {
    struct Case {
        std::string password;
        bool passes;
        const char *why;
    };
    const std::vector<Case> cases = {
        {"Ab1!xZ9q", true, "8 characters, four classes, no run or repetition"},
        {"Kq7:pW2m", true, "':' lies in the pattern's range ')' to '_'"},
        {"Kq7\\pW2m", true, "so does the backslash"},
        {"Kq7 pW2m", false, "blank"},
        {"Kq7\tpW2m", false, "tab"},
        {"Kq7\xc3\xa9pW2m", false, "non-ASCII"},
        {"Ab1!xZ9", false, "7 characters"},
        {"abcQ7!mz", false, "ascending letters at the start"},
        {"Q7!m321z", false, "descending digits before the last three"},
        {"Q7!mzx123", true, "a run formed only by the last three characters"},
        {"Q7!mzxCBA", true, "a falling run formed only by the last three"},
        {"Q7!mzx111", false, "three equal characters at the end"},
        {"Q77!mzx1", true, "two equal characters are fine"},
        {"abx9qz7w", false, "lower case and digits only"},
        {"ABX9QZ7W", false, "upper case and digits only"},
        {"Ab!Ab!Ab", true, "three classes without digits"},
        {"a!c%e^g(", false, "lower case and other only"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(checkPasswordComplexity(c.password), c.passes) << c.why << ": " << c.password;
        EXPECT_EQ(isPasswordValid(c.password), c.passes) << c.why;
    }
}

TEST(PasswordRules, LengthLimits) {
    // 128 characters without runs or repetitions pass, 129 do not.
    std::string base = "Ab1!Cd2@";
    // Sixteen rounds of the 8-character base give exactly 128, so the "x" appended below tests
    // 129.
    std::string p128;
    while (p128.size() < 128) p128 += base;
    EXPECT_TRUE(checkPasswordComplexity(p128));
    EXPECT_FALSE(checkPasswordComplexity(p128 + "x"));
}

TEST(AccountFileFormat, ParsesEveryLineAndKeepsColonsInPasswords) {
    std::vector<UserInfo> list;
    parseUserInfos("alice:Pa:ss\\w0rd!:4\nbob:Simple#123:0\n\nbroken\nnoTries:Secret1!\n"
                   "big:Big1!pass:99999999999\n",
                   list);
    // The blank line counts as an entry and the final line end adds none: alice, bob, the blank,
    // broken, noTries and big.
    ASSERT_EQ(list.size(), 6u);
    EXPECT_EQ(list[0].name, "alice");
    // The first colon ends the name and the last one starts the tries.
    EXPECT_EQ(list[0].password, "Pa:ss\\w0rd!");
    EXPECT_EQ(list[0].tries, 4u);
    EXPECT_EQ(list[1].tries, 0u);
    EXPECT_EQ(list[2].name, "");
    EXPECT_EQ(list[3].name, "broken");
    EXPECT_EQ(list[3].password, "");
    EXPECT_EQ(list[4].password, "Secret1!");
    EXPECT_EQ(list[4].tries, 0u);
    // 99999999999 does not fit in 32 bits and is clamped to the maximum, not wrapped.
    EXPECT_EQ(list[5].tries, UINT32_MAX);

    char buffer[ACCOUNT_FILE_MAX_SIZE];
    size_t length = 0;
    std::vector<UserInfo> two(list.begin(), list.begin() + 2);
    ASSERT_TRUE(formatUserInfos(two, buffer, sizeof buffer, length));
    EXPECT_EQ(std::string(buffer, length), "alice:Pa:ss\\w0rd!:4\nbob:Simple#123:0\n");
}

TEST(AccountFileFormat, FormattingIsBounded) {
    // Forty passwords of 128 bytes come to 5120 bytes before names and separators.
    std::vector<UserInfo> many(40, UserInfo("U0000000000000001", std::string(128, 'p'), 5));
    // The 16 extra '#' bytes are a guard zone: an overrun would change them.
    std::vector<char> area(ACCOUNT_FILE_MAX_SIZE + 16, '#');
    size_t length = 0;
    EXPECT_FALSE(formatUserInfos(many, area.data(), ACCOUNT_FILE_MAX_SIZE, length));
    EXPECT_LT(length, ACCOUNT_FILE_MAX_SIZE);
    for (size_t i = ACCOUNT_FILE_MAX_SIZE; i < area.size(); ++i) ASSERT_EQ(area[i], '#');
}

}  // namespace

/*
 * Pins down shared constants and helpers whose behaviour other code relies on: the password
 * pattern, the result code lookups and the guard that wipes secrets. The first two tests compare
 * fixed inputs with their answers. The last one runs guards over an array, a string and a vector,
 * leaving the scope both early and at its end.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "util/Constants.h"
#include "util/ResultCode.h"
#include "util/WipeGuard.h"

TEST(SharedConstants, PasswordPatternAsStoredAccountsWereChecked) {
    EXPECT_EQ(std::strlen(PASSWORD_PATTERN), 45u);
    std::regex pattern(PASSWORD_PATTERN);
    struct Case {
        const char *password;
        bool matches;
    } cases[] = {
        {"Abc123!@#$%^&*()-_=+[]|;'\",./?<>~{}", true},
        {"with:colon", true},       // ")-_" is a range that holds ':'
        {"back\\slash", true},      // and the backslash
        {"with blank", false},
        {"with\ttab", false},
        {"", true},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(std::regex_match(c.password, pattern), c.matches) << c.password;
    }
}

TEST(SharedConstants, ResultCodeTextsComeFromTheTable) {
    EXPECT_STREQ(resultCodeName(ERR_NO_DEVICE), "ERR_NO_DEVICE");
    EXPECT_STREQ(resultCodeName(0x6000), "ERR_AUDIT_QUERY");
    // A code without a name of its own yields null here, while resultCodeText still answers with a
    // general text.
    EXPECT_EQ(resultCodeName(0x0A000001), nullptr);
    EXPECT_STREQ(resultCodeText(0x0A000001), "SKF result code");
    EXPECT_STREQ(resultCodeText(0x7777), "unknown result code");
}

TEST(WipeGuardTest, WipesOnEveryScopeExit) {
    uint8_t key[16];
    std::memset(key, 0xAB, sizeof(key));
    std::string pin = "a PIN longer than the small-string buffer";
    // The text is long enough to live on the heap, so this address can be read after the guard has
    // emptied the string, as long as the guard keeps the allocation.
    const char *pinStorage = pin.data();
    std::vector<uint8_t> plain(64, 0xCD);
    auto leaveEarly = [&](bool early) {
        WipeGuard k(key);
        WipeGuard p(pin);
        WipeGuard v(plain);
        if (early) return;
        // Appending may move the string to new storage, which is why pinStorage is checked after
        // the early return alone.
        pin += " and more";  // the guard wipes what the string holds at the end
    };
    leaveEarly(true);
    for (uint8_t b : key) ASSERT_EQ(b, 0);
    EXPECT_TRUE(pin.empty());
    EXPECT_EQ(pinStorage[0], '\0');
    EXPECT_TRUE(plain.empty());

    pin = "second";
    leaveEarly(false);
    EXPECT_TRUE(pin.empty());
}

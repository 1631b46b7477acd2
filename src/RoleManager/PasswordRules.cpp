/*
 * Accepts or refuses a password through a chain of checks, from length and pattern to runs,
 * repetitions and variety, where the first failure ends the chain.
 */
#include "RoleManager/PasswordRules.h"

#include <regex>

#include "util/Constants.h"

namespace {

bool isAsciiAlnum(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool hasRun(const std::string &p) {
    // Runs starting at 0 .. L-4: a run formed by the last three characters is allowed.
    for (size_t i = 0; i + 4 <= p.size(); ++i) {
        unsigned char a = p[i], b = p[i + 1], c = p[i + 2];
        // Without this test, neighbouring codes across a class border, such as '/', '0', '1' (47,
        // 48, 49), would count as a run.
        if (!isAsciiAlnum(a) || !isAsciiAlnum(b) || !isAsciiAlnum(c)) continue;
        int d1 = b - a, d2 = c - b;
        // Both steps must go the same way: "abc" gives 1, 1 and "321" gives -1, -1, but "aba"
        // gives 1, -1 and passes.
        if ((d1 == 1 && d2 == 1) || (d1 == -1 && d2 == -1)) return true;
    }
    return false;
}

bool hasRepetition(const std::string &p) {
    // Adding to i instead of subtracting from the size avoids unsigned wrap-around for strings
    // shorter than three.
    for (size_t i = 0; i + 3 <= p.size(); ++i) {
        if (p[i] == p[i + 1] && p[i + 1] == p[i + 2]) return true;
    }
    return false;
}

int classCount(const std::string &p) {
    static const std::regex classes[] = {std::regex("[a-z]"), std::regex("[A-Z]"),
                                         std::regex("[0-9]"), std::regex("[^a-zA-Z0-9]")};
    int count = 0;
    for (const std::regex &c : classes) {
        if (std::regex_search(p, c)) ++count;
    }
    return count;
}

}  // namespace

bool checkPasswordComplexity(const std::string &password) {
    // Checked first, so the regular expressions never see more than 128 bytes.
    if (password.size() < PASSWORD_MIN_LENGTH || password.size() > PASSWORD_MAX_LENGTH) {
        return false;
    }
    const std::regex pattern(PASSWORD_PATTERN, std::regex::ECMAScript);
    if (!std::regex_match(password, pattern)) return false;
    if (hasRun(password) || hasRepetition(password)) return false;
    return classCount(password) >= 3;
}

bool isPasswordValid(const std::string &password) { return checkPasswordComplexity(password); }

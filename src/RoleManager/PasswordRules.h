// The complexity rule of account passwords.
#pragma once

#include <string>

constexpr size_t PASSWORD_MIN_LENGTH = 8;
constexpr size_t PASSWORD_MAX_LENGTH = 128;

// 8 to 128 bytes of PASSWORD_PATTERN; no run of three letters or digits rising
// or falling by one (the last three characters are not examined for runs); no
// character three times in a row; at least three of lower case, upper case,
// digits and other characters.
bool checkPasswordComplexity(const std::string &password);
// The same rule, asked by module initialisation.
bool isPasswordValid(const std::string &password);

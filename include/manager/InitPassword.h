// The initialisation password of an uninitialised module: 16 characters drawn
// by the USB key, or 12 to 16 from the system's random source without one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// The 89-character alphabet: letters, digits and "!@#$%^&*()_+-=[]{}|;:',.<>?".
extern const char INIT_PASSWORD_ALPHABET[];
constexpr size_t INIT_PASSWORD_ALPHABET_SIZE = 89;

void genRandomPassword(std::string &password);
void genFallbackPassword(std::string &password);
// One character per byte: alphabet[byte % 89].
std::string passwordFromRandomBytes(const uint8_t *bytes, size_t count);

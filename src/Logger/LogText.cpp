/*
 * Checks a caller's text byte by byte and hex-encodes the whole of it if one byte, or its
 * beginning, rules out plain use.
 */
#include "Logger/LogText.h"

#include <cstring>

bool logTextNeedsEncoding(const char *text) {
    if (std::strncmp(text, AUDIT_HEX_MARK, sizeof(AUDIT_HEX_MARK) - 1) == 0) return true;
    for (const char *p = text; *p != '\0'; ++p) {
        // Unsigned, so that bytes from 0x80 up do not count as control bytes and pass unchanged.
        const unsigned char c = static_cast<unsigned char>(*p);
        if (c < 0x20 || c == 0x7F || c == '\'' || c == '"' || c == '=') return true;
    }
    return false;
}

std::string encodeLogText(const char *text) {
    if (!logTextNeedsEncoding(text)) return text;
    static const char digits[] = "0123456789ABCDEF";
    const size_t length = std::strlen(text);
    std::string encoded(AUDIT_HEX_MARK);
    encoded.reserve(encoded.size() + 2 * length);
    for (size_t i = 0; i < length; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        // High half first: "=" is 0x3D and gives "3D".
        encoded.push_back(digits[c >> 4]);
        encoded.push_back(digits[c & 0x0F]);
    }
    return encoded;
}

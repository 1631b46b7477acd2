/*
 * Derives a key and IV from a name and password, and builds and reads the login token. The token
 * is salt, decimal time, then the tails of the X and Y coordinates, without separators, so the
 * builder and the readers must agree on the same lengths and order. The readers check the salt,
 * the time and the key separately; none of them calls another's check.
 */
#include "Payload/LoginCrypto.h"

#include <cstring>

namespace payload {

bool deriveKeyIv(const std::string &name, const std::string &password, std::string *key,
                 std::string *iv) {
    constexpr size_t n = SM4_BLOCK;
    // The joint length check keeps fromName below from exceeding the name, and a non-empty name
    // lets the repeat loop end. On false, key and iv are untouched.
    if (name.empty() || name.size() + password.size() < n) return false;
    if (password.size() >= n) {
        key->assign(password, password.size() - n, n);
    } else {
        // With a block of 16, password "secret1234" and name "alice123" need 6 more bytes, giving
        // "secret1234ice123".
        const size_t fromName = n - password.size();
        *key = password + name.substr(name.size() - fromName);
    }
    if (name.size() >= n) {
        iv->assign(name, name.size() - n, n);
    } else {
        std::string repeated;
        while (repeated.size() < n) repeated += name;
        // For 16 bytes, "bob" gives "bobbobbobbobbobb".
        iv->assign(repeated, 0, n);
    }
    return true;
}

std::vector<uint8_t> buildLoginToken(const std::vector<uint8_t> &salt, int64_t unixSeconds,
                                     const ECCPUBLICKEYBLOB &publicKey) {
    const std::string time = std::to_string(unixSeconds);
    // An empty token is the only sign of failure; a time with more or fewer digits would shift the
    // coordinates behind it.
    if (salt.size() != SESSION_SALT_LENGTH || time.size() != TOKEN_TIME_LENGTH) return {};
    std::vector<uint8_t> token(salt);
    token.insert(token.end(), time.begin(), time.end());
    // Only the last bytes of each coordinate field travel; any value in the bytes before them is
    // lost.
    const size_t from = sizeof(publicKey.XCoordinate) - TOKEN_COORD_LENGTH;
    token.insert(token.end(), publicKey.XCoordinate + from,
                 publicKey.XCoordinate + sizeof(publicKey.XCoordinate));
    token.insert(token.end(), publicKey.YCoordinate + from,
                 publicKey.YCoordinate + sizeof(publicKey.YCoordinate));
    return token;
}

bool parseTokenTime(const uint8_t *field, size_t length, int64_t *seconds) {
    size_t i = 0;
    while (i < length && (field[i] == ' ' || (field[i] >= '\t' && field[i] <= '\r'))) ++i;
    bool negative = false;
    // The index moves past either sign, but only a minus negates.
    if (i < length && (field[i] == '+' || field[i] == '-')) negative = field[i++] == '-';
    // At most 10 bytes of digits: the value always fits 64 bits.
    int64_t value = 0;
    size_t digits = 0;
    for (; i < length && field[i] >= '0' && field[i] <= '9'; ++i, ++digits) {
        value = value * 10 + (field[i] - '0');
    }
    // Blanks or a sign alone are refused; text after the digits is ignored, so "12x" reads as 12.
    if (digits == 0) return false;
    *seconds = negative ? -value : value;
    return true;
}

TokenTimeResult checkTokenTime(const uint8_t *field, size_t length, int64_t wallNow,
                               int64_t steadyElapsedNs) {
    TokenTimeResult result;
    result.steadyDiff = steadyElapsedNs / 1000000000LL;
    int64_t tokenTime = 0;
    // parseTokenTime has no overflow check of its own and relies on this cap.
    if (length > TOKEN_TIME_LENGTH) length = TOKEN_TIME_LENGTH;
    if (!parseTokenTime(field, length, &tokenTime)) {
        result.code = static_cast<int>(ERR_TIME_PARAM);
        return result;
    }
    result.eraDiff = wallNow - tokenTime;
    // A token time ahead of the wall clock gives a negative difference and is refused, even by one
    // second.
    const bool clockOk = result.eraDiff >= 0 && result.eraDiff <= TOKEN_MAX_CLOCK_LAG_S;
    // Compared in nanoseconds, since steadyDiff is truncated: 1999999999 ns shows as 1 s.
    const bool freshOk = steadyElapsedNs >= 0 && steadyElapsedNs <= TOKEN_MAX_STEADY_NS;
    if (!clockOk || !freshOk) result.code = static_cast<int>(ERR_TIME_PARAM);
    return result;
}

bool tokenSaltMatches(const std::vector<uint8_t> &token, const std::vector<uint8_t> &salt) {
    // Both sizes are checked first, so that memcmp stays inside the two vectors.
    return salt.size() == SESSION_SALT_LENGTH && token.size() >= SESSION_SALT_LENGTH &&
           std::memcmp(token.data(), salt.data(), SESSION_SALT_LENGTH) == 0;
}

void tokenPublicKey(const std::vector<uint8_t> &token, uint32_t bitLen, ECCPUBLICKEYBLOB *out) {
    std::memset(out, 0, sizeof(*out));
    out->BitLen = bitLen;
    // A short token leaves both coordinates zero with BitLen set, and the caller gets no other
    // signal.
    if (token.size() < LOGIN_TOKEN_LENGTH) return;
    const size_t from = sizeof(out->XCoordinate) - TOKEN_COORD_LENGTH;
    const uint8_t *x = token.data() + SESSION_SALT_LENGTH + TOKEN_TIME_LENGTH;
    // Right-aligned, mirroring buildLoginToken; the bytes in front stay zero from the memset.
    std::memcpy(out->XCoordinate + from, x, TOKEN_COORD_LENGTH);
    std::memcpy(out->YCoordinate + from, x + TOKEN_COORD_LENGTH, TOKEN_COORD_LENGTH);
}

}  // namespace payload

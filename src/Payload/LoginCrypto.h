// How a client proves it knows an account password without sending it: the
// login token layout, the key/IV derivation from name and password, and the
// checks the daemon runs on a decrypted token.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "Payload/PayloadLimits.h"
#include "skf/skf.h"

namespace payload {

// The 16-byte SM4 key and IV made from a name and a password. False when the
// two together have fewer than 16 bytes or the name is empty: no key can be formed.
bool deriveKeyIv(const std::string &name, const std::string &password, std::string *key,
                 std::string *iv);

// Salt, decimal seconds since the epoch, then X and Y (last 32 bytes of each
// 64-byte field) of the public key. Empty when the salt is not 16 bytes or the
// time does not take exactly 10 digits.
std::vector<uint8_t> buildLoginToken(const std::vector<uint8_t> &salt, int64_t unixSeconds,
                                     const ECCPUBLICKEYBLOB &publicKey);

// The time field read as a decimal number the way strtol does (leading blanks,
// a sign, digits up to the first other byte), in 64 bits. False when it holds no digits.
bool parseTokenTime(const uint8_t *field, size_t length, int64_t *seconds);

struct TokenTimeResult {
    int code = 0;            // 0 or ERR_TIME_PARAM
    int64_t eraDiff = 0;     // daemon wall clock minus token time, seconds
    int64_t steadyDiff = 0;  // seconds since the session was opened
};

// The time check: the token's clock trails wallNow by 0..2 s and the session
// was opened at most about 31 s ago.
TokenTimeResult checkTokenTime(const uint8_t *field, size_t length, int64_t wallNow,
                               int64_t steadyElapsedNs);

// Bytes 0..15 of the token equal the session's 16-byte salt.
bool tokenSaltMatches(const std::vector<uint8_t> &token, const std::vector<uint8_t> &salt);

// The public key carried in a token of at least LOGIN_TOKEN_LENGTH bytes.
void tokenPublicKey(const std::vector<uint8_t> &token, uint32_t bitLen, ECCPUBLICKEYBLOB *out);

}  // namespace payload

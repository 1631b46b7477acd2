// Sizes and result codes of the payload conventions, shared by daemon and client.
#pragma once

#include <cstddef>
#include <cstdint>

#include "util/ResultCode.h"

namespace payload {

// Largest byte string accepted in one repeated uint32 field. Requests stay
// far below it (key blobs, data to encrypt within the request limit); the
// largest replies (random numbers) come close.
constexpr size_t MAX_BYTE_ARRAY_LENGTH = 16u * 1024u * 1024u;
// Requests: gRPC's default receive limit. The largest legitimate request is a
// 1 MiB CRL; anything larger is refused before it is parsed.
constexpr int MAX_RPC_REQUEST_BYTES = 4 * 1024 * 1024;
// Replies: room for MAX_BYTE_ARRAY_LENGTH elements of up to 2 bytes each.
constexpr int MAX_RPC_MESSAGE_BYTES = 40 * 1024 * 1024;

constexpr size_t SM4_BLOCK = 16;
constexpr size_t SESSION_SALT_LENGTH = 16;
constexpr size_t TOKEN_TIME_LENGTH = 10;
constexpr size_t TOKEN_COORD_LENGTH = 32;
// Salt, decimal time, X and Y of the client's encryption public key.
constexpr size_t LOGIN_TOKEN_LENGTH =
    SESSION_SALT_LENGTH + TOKEN_TIME_LENGTH + 2 * TOKEN_COORD_LENGTH;
// Room of the LoginCipher output area: the plaintext plus one padding block fits.
constexpr size_t LOGIN_CIPHER_AREA = 1024;
constexpr size_t MAX_LOGIN_PLAINTEXT = LOGIN_CIPHER_AREA - SM4_BLOCK;

// The token's clock may trail the daemon's by up to this many seconds, never lead it.
constexpr int64_t TOKEN_MAX_CLOCK_LAG_S = 2;
// A login must come within this time of the opening of its session.
constexpr int64_t TOKEN_MAX_STEADY_NS = 30999999999LL;

}  // namespace payload

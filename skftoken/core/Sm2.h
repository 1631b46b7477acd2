// SM2 on the raw curve arithmetic, so that any input length can be signed and
// the ciphertext comes out in the plain C1 || C3 || C2 form.
#pragma once
#include <array>
#include <cstdint>
#include <optional>

#include "Bytes.h"
#include "Crypto.h"

namespace skft::sm2 {

using Coord = std::array<uint8_t, 32>;

struct Point {
    Coord x{}, y{};
};

struct KeyPair {
    Secret d;  // 32 bytes
    Point pub;
};

struct Signature {
    Coord r{}, s{};
};

struct Cipher {
    Point c1;
    Digest32 c3{};
    Bytes c2;
};

enum class Status { Ok, BadKey, BadInput, HashMismatch, Error };

KeyPair generate();
bool onCurve(const Point &p);
// 1 <= d <= n-2; fills pub with d*G.
bool publicFromPrivate(const uint8_t d[32], Point *pub);
Status sign(const uint8_t d[32], const uint8_t *data, std::size_t n, Signature *sig);
// Ok when valid, BadInput when the signature does not verify, BadKey for a bad point.
Status verify(const Point &pub, const uint8_t *data, std::size_t n, const Signature &sig);
Status encrypt(const Point &pub, const uint8_t *m, std::size_t n, Cipher *out);
Status decrypt(const uint8_t d[32], const Cipher &c, Secret *plain);
// Z = SM3(ENTL || ID || a || b || xG || yG || xA || yA); no point check on purpose.
Digest32 zValue(const uint8_t *id, std::size_t idLen, const Point &pub);

}  // namespace skft::sm2

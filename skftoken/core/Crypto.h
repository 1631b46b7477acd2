// SM3 and SM4 through OpenSSL, with RAII owners for every EVP object.
#pragma once
#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <memory>

#include "Bytes.h"

namespace skft {

struct CipherCtxFree { void operator()(EVP_CIPHER_CTX *c) const { EVP_CIPHER_CTX_free(c); } };
struct MdCtxFree { void operator()(EVP_MD_CTX *c) const { EVP_MD_CTX_free(c); } };
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

using Digest32 = std::array<uint8_t, 32>;
using Block16 = std::array<uint8_t, 16>;

// Throws std::runtime_error only on an OpenSSL failure (out of memory).
Digest32 sm3(const uint8_t *p, std::size_t n);
Digest32 sm3(const Bytes &b);

enum class Sm4Mode { Ecb, Cbc, Mac };

// One streaming SM4 operation with OpenSSL's padding semantics.
class Sm4Stream {
public:
    enum class Status { Ok, BadLength, BadPadding, Error };
    Status init(bool encrypt, Sm4Mode mode, const uint8_t key[16], const uint8_t iv[16], bool pad);
    // out needs room for n + 16 bytes.
    Status update(const uint8_t *in, std::size_t n, uint8_t *out, std::size_t *outLen);
    Status final(uint8_t *out, std::size_t *outLen);
    bool active() const { return ctx_ != nullptr; }
    bool encrypting() const { return encrypt_; }
    bool padded() const { return pad_; }
    // Bytes held back inside the context (not yet output).
    std::size_t pending() const { return static_cast<std::size_t>(fed_ % 16); }
    void reset() { ctx_.reset(); }

private:
    CipherCtx ctx_;
    bool encrypt_ = true;
    bool pad_ = false;
    uint64_t fed_ = 0;
};

bool sm4EcbBlocks(const uint8_t key[16], const uint8_t *in, std::size_t n, uint8_t *out,
                  bool encrypt);

}  // namespace skft

/*
 * Computes SM3 digests and runs SM4 through OpenSSL, either streamed or as whole ECB blocks. A
 * stream goes through init, then updates, then one final, which releases the context, so another
 * init is needed before further use. The count of bytes fed lets final tell a wrong length from
 * wrong padding, which OpenSSL reports alike.
 */
#include "Crypto.h"

#include <algorithm>
#include <stdexcept>

namespace skft {

Digest32 sm3(const uint8_t *p, std::size_t n) {
    Digest32 d{};
    unsigned int len = 0;
    if (!EVP_Digest(p, n, d.data(), &len, EVP_sm3(), nullptr) || len != 32)
        throw std::runtime_error("SM3 failed");
    return d;
}

Digest32 sm3(const Bytes &b) { return sm3(b.data(), b.size()); }

Sm4Stream::Status Sm4Stream::init(bool encrypt, Sm4Mode mode, const uint8_t key[16],
                                  const uint8_t iv[16], bool pad) {
    ctx_.reset(EVP_CIPHER_CTX_new());
    if (!ctx_) return Status::Error;
    // Any mode other than Ecb, Mac included, runs as CBC and needs an IV.
    const EVP_CIPHER *c = mode == Sm4Mode::Ecb ? EVP_sm4_ecb() : EVP_sm4_cbc();
    if (!EVP_CipherInit_ex(ctx_.get(), c, nullptr, key, mode == Sm4Mode::Ecb ? nullptr : iv,
                           encrypt ? 1 : 0)) {
        ctx_.reset();
        return Status::Error;
    }
    EVP_CIPHER_CTX_set_padding(ctx_.get(), pad ? 1 : 0);
    encrypt_ = encrypt;
    pad_ = pad;
    fed_ = 0;
    return Status::Ok;
}

Sm4Stream::Status Sm4Stream::update(const uint8_t *in, std::size_t n, uint8_t *out,
                                    std::size_t *outLen) {
    *outLen = 0;
    if (!ctx_) return Status::Error;
    std::size_t done = 0;
    // EVP takes int lengths; feed large inputs in slices.
    while (done < n) {
        // A slice of 1 << 30 bytes fits in an int, so 3 GiB goes through in three calls.
        int chunk = static_cast<int>(std::min<std::size_t>(n - done, 1u << 30));
        int got = 0;
        if (!EVP_CipherUpdate(ctx_.get(), out + *outLen, &got, in + done, chunk)) return Status::Error;
        *outLen += static_cast<std::size_t>(got);
        done += static_cast<std::size_t>(chunk);
    }
    fed_ += n;
    return Status::Ok;
}

Sm4Stream::Status Sm4Stream::final(uint8_t *out, std::size_t *outLen) {
    *outLen = 0;
    if (!ctx_) return Status::Error;
    bool aligned = fed_ % 16 == 0;
    // Only padded encryption can complete a partial block. After 20 bytes it emits a second block
    // of 16, while the other cases return BadLength.
    if (!aligned && (!encrypt_ || !pad_)) {
        ctx_.reset();
        return Status::BadLength;
    }
    // Padded ciphertext holds at least one block, but zero bytes pass the alignment test, so empty
    // input is refused here.
    if (!encrypt_ && pad_ && fed_ == 0) {
        ctx_.reset();
        return Status::BadLength;
    }
    int got = 0;
    int ok = EVP_CipherFinal_ex(ctx_.get(), out, &got);
    ctx_.reset();
    // Length errors were ruled out above, so a failed decryption here is put down to the padding.
    if (!ok) return encrypt_ ? Status::Error : Status::BadPadding;
    *outLen = static_cast<std::size_t>(got);
    return Status::Ok;
}

bool sm4EcbBlocks(const uint8_t key[16], const uint8_t *in, std::size_t n, uint8_t *out,
                  bool encrypt) {
    // Without padding only whole blocks can be processed. Zero bytes succeed and write nothing.
    if (n % 16) return false;
    Sm4Stream s;
    if (s.init(encrypt, Sm4Mode::Ecb, key, nullptr, false) != Sm4Stream::Status::Ok) return false;
    std::size_t a = 0, b = 0;
    if (s.update(in, n, out, &a) != Sm4Stream::Status::Ok) return false;
    if (s.final(out + a, &b) != Sm4Stream::Status::Ok) return false;
    return a + b == n;
}

}  // namespace skft

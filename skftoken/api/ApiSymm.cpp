// Symmetric keys (SM4, with the SM1 ids carried by SM4), SM3 digests and CBC-MAC.
#include <vector>

#include "Sm2.h"
#include "Wall.h"

using namespace skft;

namespace skft {

// Gate for newKeyHandle, which asks here before it builds anything. Only the ECB, CBC and MAC ids
// of the two ciphers pass; an id for another mode or cipher ends there as SAR_NOTSUPPORTYETERR.
bool symmAlgSupported(ULONG alg) {
    switch (alg) {
    case SGD_SM1_ECB: case SGD_SM1_CBC: case SGD_SM1_MAC:
    case SGD_SM4_ECB: case SGD_SM4_CBC: case SGD_SM4_MAC:
        return true;
    default:
        return false;
    }
}

// Reads exactly 16 bytes from key, so the caller must supply that many. The handle is written to
// *ph only on success; after an error *ph still holds whatever the caller had in it.
ULONG newKeyHandle(const std::shared_ptr<Conn> &conn, ULONG alg, const uint8_t key[16], HANDLE *ph) {
    if (!symmAlgSupported(alg)) return SAR_NOTSUPPORTYETERR;
    auto k = std::make_shared<KeyObj>();
    k->conn = conn;
    k->alg = alg;
    // The mode comes from the id alone and is fixed for the life of the handle. Anything that is
    // neither ECB nor MAC falls through to CBC, which is sound only because symmAlgSupported has
    // already narrowed the ids; a newly admitted id needs its own case here.
    k->mode = (alg == SGD_SM1_ECB || alg == SGD_SM4_ECB) ? Sm4Mode::Ecb
              : (alg == SGD_SM1_MAC || alg == SGD_SM4_MAC) ? Sm4Mode::Mac
                                                           : Sm4Mode::Cbc;
    k->key.assign(key, key + 16);
    // Zero is the failure value of registerObj, so a valid handle is never zero.
    HANDLE h = registerObj(k);
    if (!h) return SAR_MEMORYERR;
    *ph = h;
    return SAR_OK;
}

}  // namespace skft

namespace {

ULONG streamError(Sm4Stream::Status s) {
    switch (s) {
    case Sm4Stream::Status::Ok: return SAR_OK;
    case Sm4Stream::Status::BadLength: return SAR_INDATALENERR;
    case Sm4Stream::Status::BadPadding: return SAR_DECRYPTPADERR;
    case Sm4Stream::Status::Error: return SAR_FAIL;
    }
    // Reached only if s holds a value outside the enumerators, since each named status returns
    // above.
    return SAR_UNKNOWNERR;
}

// Starts or restarts the stream held in the key object; the Update, Final and one-shot calls then
// continue it through cipherStep. The mode belongs to the key, while direction, IV and padding are
// chosen anew at each init.
ULONG cipherInit(HANDLE hKey, const BLOCKCIPHERPARAM &p, bool encrypt, const char *fn) {
    std::shared_ptr<KeyObj> k;
    if (ULONG rv = resolve(hKey, HType::Key, fn, &k)) return rv;
    // PaddingType is 0 for none or 1 for padded; other values are refused before the key object is
    // touched.
    if (p.PaddingType > 1 || p.IVLen > MAX_IV_LEN) return SAR_INVALIDPARAMERR;
    // One mutex covers IV, key and stream, so an init cannot interleave with a cipherStep on the
    // same handle.
    std::lock_guard<std::mutex> g(k->mu);
    // Short IVs are zero-padded to the block size.
    k->iv.fill(0);
    // At most 16 bytes are taken: an IVLen of 8 fills the first half and leaves the rest zero, and
    // a length above 16 that passed the check is cut to its first 16 bytes.
    std::memcpy(k->iv.data(), p.IV, std::min<std::size_t>(p.IVLen, 16));
    // A key made with a MAC id is run as CBC when it is used for encryption or decryption; only
    // ECB keeps its own mode.
    return streamError(k->stream.init(encrypt, k->mode == Sm4Mode::Ecb ? Sm4Mode::Ecb : Sm4Mode::Cbc,
                                      k->key.data(), k->iv.data(), p.PaddingType == 1));
}

enum class Step { Update, Final, OneShot };

// The output length given by the caller is not checked unless strict mode is on:
// callers size their buffers as input plus one block.
ULONG cipherStep(HANDLE hKey, bool encrypt, Step step, const BYTE *in, ULONG inLen, BYTE *out,
                 ULONG *outLen, const char *fn) {
    std::shared_ptr<KeyObj> k;
    bool corrupt = false;
    if (ULONG rv = resolve(hKey, HType::Key, fn, &k, &corrupt)) return rv;
    // A null input is accepted when its length is zero, which is how the Final calls arrive here.
    if (!outLen || (!in && inLen)) return SAR_INVALIDPARAMERR;
    std::lock_guard<std::mutex> g(k->mu);
    Sm4Stream &s = k->stream;
    // The stream must have been started by an init in the same direction: SKF_Decrypt after
    // SKF_EncryptInit fails here and leaves the encryption stream as it was.
    if (!s.active() || s.encrypting() != encrypt) return SAR_NOTINITIALIZEERR;
    // Bytes left over from earlier updates count too, because they come out together with the new
    // input.
    std::size_t total = s.pending() + inLen;
    std::size_t need;
    // Update yields whole blocks only: 5 pending plus 30 new bytes make 35, so 32. Padded
    // decryption holds back the last full block, as it may carry the padding: a total of 32 gives
    // 16, and 33 gives 32. Finishing a padded encryption always adds 1 to 16 bytes, so 32 becomes
    // 48 and 0 becomes 16. For a padded decryption that finishes, need is an upper bound, since
    // the padding is still to be removed.
    if (step == Step::Update)
        need = encrypt || !s.padded() ? total / 16 * 16 : (total ? (total - 1) / 16 * 16 : 0);
    else if (encrypt)
        need = s.padded() ? total / 16 * 16 + 16 : total;
    else
        need = total;
    // Ciphertext must come in whole blocks. The test stands before the size query, so even a call
    // with a null output reports the bad length and drops the stream, and a new init is needed.
    if (step == Step::OneShot && !encrypt && total % 16) {
        s.reset();
        return SAR_INDATALENERR;
    }
    // A size query returns before any input is fed, so the caller can repeat the call with the
    // same data and a real buffer.
    if (!out) {
        *outLen = ULONG(need);
        return SAR_OK;
    }
    // The stream is untouched here as well, so a retry with a larger buffer continues correctly.
    if (strictLengths() && *outLen < need) {
        *outLen = ULONG(need);
        return SAR_BUFFER_TOO_SMALL;
    }
    // a counts what update wrote and b what final wrote; final writes at out + a, directly behind
    // the first part.
    std::size_t a = 0, b = 0;
    if (step != Step::Final) {
        if (auto st = s.update(in, inLen, out, &a); st != Sm4Stream::Status::Ok) {
            // After a failed update the position in the stream is uncertain, so it is dropped
            // rather than continued.
            s.reset();
            return streamError(st);
        }
    }
    if (step != Step::Update) {
        if (auto st = s.final(out + a, &b); st != Sm4Stream::Status::Ok) return streamError(st);
    }
    // Flips the lowest bit of the first output byte when resolve asked for a damaged result.
    // Without the length test, a call that produced nothing would touch a byte it never wrote.
    if (corrupt && a + b) out[0] ^= 0x01;
    *outLen = ULONG(a + b);
    return SAR_OK;
}

}  // namespace

SKF_EXPORT ULONG SKF_SetSymmKey(DEVHANDLE hDev, BYTE *pbKey, ULONG ulAlgID, HANDLE *phKey) {
    return wall([&]() -> ULONG {
        std::shared_ptr<DevObj> d;
        if (ULONG rv = resolve(hDev, HType::Dev, "SKF_SetSymmKey", &d)) return rv;
        // There is no length parameter for the key: pbKey must point at 16 readable bytes.
        if (!pbKey || !phKey) return SAR_INVALIDPARAMERR;
        return newKeyHandle(d->conn, ulAlgID, pbKey, phKey);
    });
}

SKF_EXPORT ULONG SKF_EncryptInit(HANDLE hKey, BLOCKCIPHERPARAM EncryptParam) {
    return wall([&] { return cipherInit(hKey, EncryptParam, true, "SKF_EncryptInit"); });
}
SKF_EXPORT ULONG SKF_Encrypt(HANDLE hKey, BYTE *pbData, ULONG ulDataLen, BYTE *pbEncryptedData,
                             ULONG *pulEncryptedLen) {
    return wall([&] {
        return cipherStep(hKey, true, Step::OneShot, pbData, ulDataLen, pbEncryptedData,
                          pulEncryptedLen, "SKF_Encrypt");
    });
}
SKF_EXPORT ULONG SKF_EncryptUpdate(HANDLE hKey, BYTE *pbData, ULONG ulDataLen,
                                   BYTE *pbEncryptedData, ULONG *pulEncryptedLen) {
    return wall([&] {
        return cipherStep(hKey, true, Step::Update, pbData, ulDataLen, pbEncryptedData,
                          pulEncryptedLen, "SKF_EncryptUpdate");
    });
}
SKF_EXPORT ULONG SKF_EncryptFinal(HANDLE hKey, BYTE *pbEncryptedData, ULONG *pulEncryptedDataLen) {
    return wall([&] {
        return cipherStep(hKey, true, Step::Final, nullptr, 0, pbEncryptedData,
                          pulEncryptedDataLen, "SKF_EncryptFinal");
    });
}
SKF_EXPORT ULONG SKF_DecryptInit(HANDLE hKey, BLOCKCIPHERPARAM DecryptParam) {
    return wall([&] { return cipherInit(hKey, DecryptParam, false, "SKF_DecryptInit"); });
}
SKF_EXPORT ULONG SKF_Decrypt(HANDLE hKey, BYTE *pbEncryptedData, ULONG ulEncryptedLen,
                             BYTE *pbData, ULONG *pulDataLen) {
    return wall([&] {
        return cipherStep(hKey, false, Step::OneShot, pbEncryptedData, ulEncryptedLen, pbData,
                          pulDataLen, "SKF_Decrypt");
    });
}
SKF_EXPORT ULONG SKF_DecryptUpdate(HANDLE hKey, BYTE *pbEncryptedData, ULONG ulEncryptedLen,
                                   BYTE *pbData, ULONG *pulDataLen) {
    return wall([&] {
        return cipherStep(hKey, false, Step::Update, pbEncryptedData, ulEncryptedLen, pbData,
                          pulDataLen, "SKF_DecryptUpdate");
    });
}
SKF_EXPORT ULONG SKF_DecryptFinal(HANDLE hKey, BYTE *pbDecryptedData, ULONG *pulDecryptedDataLen) {
    return wall([&] {
        return cipherStep(hKey, false, Step::Final, nullptr, 0, pbDecryptedData,
                          pulDecryptedDataLen, "SKF_DecryptFinal");
    });
}

SKF_EXPORT ULONG SKF_DigestInit(DEVHANDLE hDev, ULONG ulAlgID, ECCPUBLICKEYBLOB *pPubKey,
                                unsigned char *pucID, ULONG ulIDLen, HANDLE *phHash) {
    return wall([&]() -> ULONG {
        std::shared_ptr<DevObj> d;
        if (ULONG rv = resolve(hDev, HType::Dev, "SKF_DigestInit", &d)) return rv;
        if (!phHash) return SAR_INVALIDPARAMERR;
        if (ulAlgID != SGD_SM3) return SAR_NOTSUPPORTYETERR;
        auto h = std::make_shared<HashObj>();
        h->conn = d->conn;
        h->ctx.reset(EVP_MD_CTX_new());
        if (!h->ctx || !EVP_DigestInit_ex(h->ctx.get(), EVP_sm3(), nullptr)) return SAR_MEMORYERR;
        // With a public key the SM2 value Z, computed from signer ID and key, is hashed ahead of
        // the message. The final digest is then SM3(Z || M), the value an SM2 signature is made
        // over. Without a key it is plain SM3 of the message, and pucID is ignored.
        if (pPubKey) {
            // No point check: callers hash with an all-zero key on purpose.
            const uint8_t *id = reinterpret_cast<const uint8_t *>(kDefaultAuthKey);
            std::size_t idLen = 16;
            // A null or empty ID falls back to the 16 bytes chosen above instead of being hashed
            // as an empty one.
            if (pucID && ulIDLen) {
                if (ulIDLen > kMaxIdLen) return SAR_INVALIDPARAMERR;
                id = pucID;
                idLen = ulIDLen;
            }
            sm2::Point p;
            // Coordinates sit right-aligned in 64-byte fields, so the 32 bytes of a 256-bit value
            // start at offset 32. The left half is not read.
            std::memcpy(p.x.data(), pPubKey->XCoordinate + 32, 32);
            std::memcpy(p.y.data(), pPubKey->YCoordinate + 32, 32);
            Digest32 z = sm2::zValue(id, idLen, p);
            if (!EVP_DigestUpdate(h->ctx.get(), z.data(), z.size())) return SAR_HASHERR;
        }
        // Registration comes last, so an earlier error return simply frees the object and no
        // half-prepared handle is ever visible.
        HANDLE hh = registerObj(h);
        if (!hh) return SAR_MEMORYERR;
        *phHash = hh;
        return SAR_OK;
    });
}

namespace {

// Shared by SKF_DigestUpdate and the one-shot SKF_Digest. Empty input succeeds without reaching
// the hash, but still needs a live, unfinished handle.
ULONG digestUpdate(HANDLE hHash, const BYTE *data, ULONG len, const char *fn) {
    std::shared_ptr<HashObj> h;
    if (ULONG rv = resolve(hHash, HType::Hash, fn, &h)) return rv;
    if (!data && len) return SAR_INVALIDPARAMERR;
    std::lock_guard<std::mutex> g(h->mu);
    if (h->finished) return SAR_HASHOBJERR;
    if (len && !EVP_DigestUpdate(h->ctx.get(), data, len)) return SAR_HASHERR;
    return SAR_OK;
}

ULONG digestFinal(HANDLE hHash, BYTE *out, ULONG *outLen, const char *fn, bool corrupt = false) {
    std::shared_ptr<HashObj> h;
    if (ULONG rv = resolve(hHash, HType::Hash, fn, &h, &corrupt)) return rv;
    if (!outLen) return SAR_INVALIDPARAMERR;
    std::lock_guard<std::mutex> g(h->mu);
    if (h->finished) return SAR_HASHOBJERR;
    // The size query leaves finished unset, so more data may still be added after it.
    if (!out) {
        *outLen = 32;
        return SAR_OK;
    }
    if (strictLengths() && *outLen < 32) {
        *outLen = 32;
        return SAR_BUFFER_TOO_SMALL;
    }
    unsigned int n = 0;
    // Set before the computation, so the handle cannot be updated or finalised again even if
    // OpenSSL fails: the context is spent either way.
    h->finished = true;
    if (!EVP_DigestFinal_ex(h->ctx.get(), out, &n)) return SAR_HASHERR;
    if (corrupt) out[0] ^= 0x01;
    *outLen = n;
    return SAR_OK;
}

}  // namespace

SKF_EXPORT ULONG SKF_DigestUpdate(HANDLE hHash, BYTE *pbData, ULONG ulDataLen) {
    return wall([&] { return digestUpdate(hHash, pbData, ulDataLen, "SKF_DigestUpdate"); });
}
SKF_EXPORT ULONG SKF_DigestFinal(HANDLE hHash, BYTE *pHashData, ULONG *pulHashLen) {
    return wall([&] { return digestFinal(hHash, pHashData, pulHashLen, "SKF_DigestFinal"); });
}
SKF_EXPORT ULONG SKF_Digest(HANDLE hHash, BYTE *pbData, ULONG ulDataLen, BYTE *pbHashData,
                            ULONG *pulHashLen) {
    return wall([&]() -> ULONG {
        // A size query only looks the handle up: the data is not hashed, so passing it again in
        // the real call does not count it twice.
        if (!pbHashData) {
            if (!pulHashLen) return SAR_INVALIDPARAMERR;
            if (!lookupObj(hHash, HType::Hash)) return SAR_INVALIDHANDLEERR;
            *pulHashLen = 32;
            return SAR_OK;
        }
        std::shared_ptr<HashObj> h;
        bool corrupt = false;
        if (ULONG rv = resolve(hHash, HType::Hash, "SKF_Digest", &h, &corrupt)) return rv;
        // The handle was already resolved under the public name, so the two inner steps pass no
        // function name of their own.
        if (ULONG rv = digestUpdate(hHash, pbData, ulDataLen, nullptr)) return rv;
        return digestFinal(hHash, pbHashData, pulHashLen, nullptr, corrupt);
    });
}

namespace {

// Chains whole blocks: Y = E(Y xor M) for each, done as one CBC pass with IV = Y.
bool macBlocks(MacObj &m, const uint8_t *p, std::size_t n) {
    // n must be zero or a multiple of 16. For zero the chaining value stays as it is.
    if (!n) return true;
    Sm4Stream s;
    // Padding is off, so update returns every block at once and nothing is held back.
    if (s.init(true, Sm4Mode::Cbc, m.key.data(), m.y.data(), false) != Sm4Stream::Status::Ok)
        return false;
    Secret out(n);
    std::size_t got = 0;
    if (s.update(p, n, out.data(), &got) != Sm4Stream::Status::Ok || got != n) return false;
    // The last ciphertext block is the new chaining value; the earlier blocks are discarded.
    // Because y is carried forward, splitting a message over several calls gives the same MAC as
    // one call.
    std::memcpy(m.y.data(), out.data() + n - 16, 16);
    return true;
}

ULONG macUpdate(HANDLE hMac, const BYTE *data, ULONG len, const char *fn) {
    std::shared_ptr<MacObj> m;
    if (ULONG rv = resolve(hMac, HType::Mac, fn, &m)) return rv;
    if (!data && len) return SAR_INVALIDPARAMERR;
    std::lock_guard<std::mutex> g(m->mu);
    if (m->finished) return SAR_NOTINITIALIZEERR;
    m->pending.insert(m->pending.end(), data, data + len);
    // Only whole blocks are chained and at most 15 bytes remain pending: 10 held plus 30 new make
    // 40, so 32 are processed and 8 wait.
    std::size_t whole = m->pending.size() / 16 * 16;
    if (!macBlocks(*m, m->pending.data(), whole)) return SAR_FAIL;
    m->pending.erase(m->pending.begin(), m->pending.begin() + long(whole));
    return SAR_OK;
}

ULONG macFinal(HANDLE hMac, BYTE *out, ULONG *outLen, const char *fn, bool corrupt = false) {
    std::shared_ptr<MacObj> m;
    if (ULONG rv = resolve(hMac, HType::Mac, fn, &m, &corrupt)) return rv;
    if (!outLen) return SAR_INVALIDPARAMERR;
    std::lock_guard<std::mutex> g(m->mu);
    if (m->finished) return SAR_NOTINITIALIZEERR;
    if (!out) {
        *outLen = 16;
        return SAR_OK;
    }
    if (strictLengths() && *outLen < 16) {
        *outLen = 16;
        return SAR_BUFFER_TOO_SMALL;
    }
    // From here on the handle is spent, even when one of the checks below fails.
    m->finished = true;
    if (m->pad) {
        // PKCS#7 style padding: 13 pending bytes gain three bytes of value 3, and an empty
        // remainder gains a full block of sixteen bytes of value 16. macUpdate leaves at most 15
        // bytes, so padLen is 1 to 16.
        uint8_t padLen = uint8_t(16 - m->pending.size());
        m->pending.insert(m->pending.end(), padLen, padLen);
    } else if (!m->pending.empty()) {
        return SAR_INDATALENERR;
    }
    if (!macBlocks(*m, m->pending.data(), m->pending.size())) return SAR_FAIL;
    std::memcpy(out, m->y.data(), 16);
    if (corrupt) out[0] ^= 0x01;
    *outLen = 16;
    return SAR_OK;
}

}  // namespace

SKF_EXPORT ULONG SKF_MacInit(HANDLE hKey, BLOCKCIPHERPARAM *pMacParam, HANDLE *phMac) {
    return wall([&]() -> ULONG {
        // Any key handle will do, whatever its algorithm id: the MAC uses only the key bytes and
        // its own CBC chain.
        std::shared_ptr<KeyObj> k;
        if (ULONG rv = resolve(hKey, HType::Key, "SKF_MacInit", &k)) return rv;
        if (!pMacParam || !phMac) return SAR_INVALIDPARAMERR;
        if (pMacParam->PaddingType > 1 || pMacParam->IVLen > MAX_IV_LEN) return SAR_INVALIDPARAMERR;
        auto m = std::make_shared<MacObj>();
        m->conn = k->conn;
        {
            std::lock_guard<std::mutex> g(k->mu);
            m->key = k->key;  // a copy: closing the key handle later is safe
        }
        // The IV is the first chaining value, so it takes part in the MAC of the first block.
        std::memcpy(m->y.data(), pMacParam->IV, std::min<std::size_t>(pMacParam->IVLen, 16));
        m->pad = pMacParam->PaddingType == 1;
        HANDLE h = registerObj(m);
        if (!h) return SAR_MEMORYERR;
        *phMac = h;
        return SAR_OK;
    });
}
SKF_EXPORT ULONG SKF_MacUpdate(HANDLE hMac, BYTE *pbData, ULONG ulDataLen) {
    return wall([&] { return macUpdate(hMac, pbData, ulDataLen, "SKF_MacUpdate"); });
}
SKF_EXPORT ULONG SKF_MacFinal(HANDLE hMac, BYTE *pbMacData, ULONG *pulMacDataLen) {
    return wall([&] { return macFinal(hMac, pbMacData, pulMacDataLen, "SKF_MacFinal"); });
}
SKF_EXPORT ULONG SKF_Mac(HANDLE hMac, BYTE *pbData, ULONG ulDataLen, BYTE *pbMacData,
                         ULONG *pulMacLen) {
    return wall([&]() -> ULONG {
        // Answers the size without absorbing the data, so the real call that follows starts from
        // the same state.
        if (!pbMacData) {
            if (!pulMacLen) return SAR_INVALIDPARAMERR;
            if (!lookupObj(hMac, HType::Mac)) return SAR_INVALIDHANDLEERR;
            *pulMacLen = 16;
            return SAR_OK;
        }
        std::shared_ptr<MacObj> m;
        bool corrupt = false;
        if (ULONG rv = resolve(hMac, HType::Mac, "SKF_Mac", &m, &corrupt)) return rv;
        if (ULONG rv = macUpdate(hMac, pbData, ulDataLen, nullptr)) return rv;
        return macFinal(hMac, pbMacData, pulMacLen, nullptr, corrupt);
    });
}

SKF_EXPORT ULONG SKF_CloseHandle(HANDLE hHandle) {
    return wall([&]() -> ULONG {
        // The caller does not say what kind of handle it is, so the three kinds made in this API
        // are tried in turn. A device handle matches none of them and is refused.
        for (HType t : {HType::Key, HType::Hash, HType::Mac})
            if (removeObj(hHandle, t)) return SAR_OK;
        return SAR_INVALIDHANDLEERR;
    });
}

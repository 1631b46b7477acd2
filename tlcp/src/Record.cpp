/*
 * Turns plaintext into protected records and back, and checks the header in front of each record.
 * A factory picks the CBC or GCM form by cipher suite and hands it out only after its keys are set
 * up, so callers see one interface for both. Sealing appends a complete record, header included,
 * to the caller's buffer, while opening takes just the body, after the header has been parsed. The
 * caller supplies the sequence number; it is authenticated but not sent, so both sides must count
 * records alike.
 */
#include "tlcp/Record.h"

#include <openssl/crypto.h>

#include <cstring>

#include "tlcp/Protocol.h"

namespace tlcp {

void putU16(Bytes &out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
}

// Big-endian; the top byte of v is dropped, so v must be below 0x1000000.
void putU24(Bytes &out, uint32_t v) {
    out.push_back(static_cast<uint8_t>(v >> 16));
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
}

// Writes in place rather than appending, so out must have room for eight bytes.
void putU64(uint8_t *out, uint64_t v) {
    for (int i = 7; i >= 0; --i) {
        out[i] = static_cast<uint8_t>(v);
        v >>= 8;
    }
}

namespace {

// seq(8) || type || version || length(2): the MAC header of CBC and the AAD of GCM.
void pseudoHeader(uint8_t out[13], uint64_t seq, uint8_t type, size_t len) {
    // len is the plaintext length, not the body length on the wire, so a receiver has to work it
    // out before it can authenticate.
    putU64(out, seq);
    out[8] = type;
    out[9] = kProtocolVersion >> 8;
    out[10] = kProtocolVersion & 0xff;
    out[11] = static_cast<uint8_t>(len >> 8);
    out[12] = static_cast<uint8_t>(len);
}

// Returns where the body goes. The pointer lasts only until out is next resized, and the body
// bytes are still to be filled in.
uint8_t *appendHeader(Bytes &out, uint8_t type, size_t bodyLen) {
    const size_t at = out.size();
    out.resize(at + kRecordHeaderLen + bodyLen);
    uint8_t *h = out.data() + at;
    h[0] = type;
    h[1] = kProtocolVersion >> 8;
    h[2] = kProtocolVersion & 0xff;
    h[3] = static_cast<uint8_t>(bodyLen >> 8);
    h[4] = static_cast<uint8_t>(bodyLen);
    return h + kRecordHeaderLen;
}

class CbcProtection : public RecordProtection {
public:
    bool init(const TrafficKeys &keys) {
        if (keys.key.size() != kSm4KeyLen || keys.macKey.size() != kMacKeyLen) return false;
        key_.get() = keys.key.get();
        return mac_.setKey(keys.macKey.data(), keys.macKey.size());
    }

    size_t maxSealedLen(size_t len) const override {
        return kSm4BlockLen + paddedLen(len);
    }

    // For 100 bytes of data, padded is 144: 100 data, 32 MAC and 12 padding bytes, each holding
    // 11. With the IV the body is 160 bytes.
    bool seal(uint8_t type, const uint8_t *data, size_t len, uint64_t seq, Bytes &out) override {
        if (len > kMaxPlaintext) return false;
        const size_t padded = paddedLen(len);
        scratch_.resize(padded);
        if (len > 0) std::memcpy(scratch_.data(), data, len);
        uint8_t header[13];
        pseudoHeader(header, seq, type, len);
        if (!mac_.compute(header, sizeof header, data, len, scratch_.data() + len)) return false;
        const size_t padLen = padded - len - kSm3Len;
        std::memset(scratch_.data() + len + kSm3Len, static_cast<int>(padLen - 1), padLen);
        uint8_t *body = appendHeader(out, type, kSm4BlockLen + padded);
        // The IV must be drawn before encryption, which reads it from the start of the body.
        return randomBytes(body, kSm4BlockLen) &&
               cipher_.crypt(true, key_.data(), body, scratch_.data(), padded,
                             body + kSm4BlockLen);
    }

    bool open(uint8_t type, const uint8_t *body, size_t len, uint64_t seq,
              Bytes &plain) override {
        // The smallest body is an IV, a MAC and one block, because even empty data is padded up to
        // 48 bytes.
        if (len < kSm4BlockLen + kSm3Len + kSm4BlockLen || len % kSm4BlockLen != 0 ||
            len > kMaxCiphertext)
            return false;
        const size_t cipherLen = len - kSm4BlockLen;
        scratch_.resize(cipherLen);
        if (!cipher_.crypt(false, key_.data(), body, body + kSm4BlockLen, cipherLen,
                           scratch_.data()))
            return false;
        // Padding and MAC faults give one answer, and the MAC is computed
        // either way, so the failure does not tell which check failed.
        const size_t padValue = scratch_[cipherLen - 1];
        // An impossible padding length is replaced by 1, which keeps dataLen from wrapping below
        // zero. With 48 decrypted bytes, padValue may be at most 15; for 200 the MAC is computed
        // over 48 - 1 - 32 = 15 bytes and the record is still refused.
        bool good = padValue + 1 + kSm3Len <= cipherLen;
        const size_t padLen = good ? padValue + 1 : 1;
        uint8_t padDiff = 0;
        for (size_t i = 0; i < padLen; ++i) padDiff |= scratch_[cipherLen - 1 - i] ^ padValue;
        good = good && padDiff == 0;
        const size_t dataLen = cipherLen - padLen - kSm3Len;
        if (dataLen > kMaxPlaintext) good = false;
        uint8_t header[13];
        pseudoHeader(header, seq, type, dataLen);
        uint8_t mac[kSm3Len];
        if (!mac_.compute(header, sizeof header, scratch_.data(), dataLen, mac)) return false;
        // The comparison stands first so that && cannot skip it when the padding was already bad.
        good = (CRYPTO_memcmp(mac, scratch_.data() + dataLen, kSm3Len) == 0) && good;
        if (!good) return false;
        // plain is written only here, so a refused record leaves it as it was.
        plain.assign(scratch_.begin(), scratch_.begin() + static_cast<long>(dataLen));
        return true;
    }

private:
    // Plaintext, MAC and the minimal padding of at least one byte.
    static size_t paddedLen(size_t len) {
        // Adding a full block before rounding down guarantees the padding byte: 15 bytes of data
        // give 48 with one byte of padding, 16 give 64 with sixteen.
        return (len + kSm3Len + kSm4BlockLen) / kSm4BlockLen * kSm4BlockLen;
    }

    SecretBytes key_;
    HmacSm3 mac_;
    Sm4Cbc cipher_;
    // Working buffer of both seal() and open(), so calls on one object must not overlap.
    Bytes scratch_;
};

class GcmProtection : public RecordProtection {
public:
    bool init(const TrafficKeys &keys) {
        if (keys.key.size() != kSm4KeyLen || keys.fixedIv.size() != kGcmFixedIvLen) return false;
        std::memcpy(nonce_, keys.fixedIv.data(), kGcmFixedIvLen);
        // The explicit part starts at a random value and counts up, so a
        // nonce never repeats under one key.
        uint8_t start[8];
        if (!randomBytes(start, sizeof start)) return false;
        // Reads the bytes as a big-endian number: 01 then 02 gives 0x0102.
        for (uint8_t b : start) nextExplicit_ = nextExplicit_ << 8 | b;
        return gcm_.setKey(keys.key.data());
    }

    size_t maxSealedLen(size_t len) const override {
        return kGcmExplicitNonceLen + len + kGcmTagLen;
    }

    // data must not point into out, since appendHeader() may move that buffer before data is read.
    bool seal(uint8_t type, const uint8_t *data, size_t len, uint64_t seq, Bytes &out) override {
        if (len > kMaxPlaintext) return false;
        uint8_t aad[13];
        pseudoHeader(aad, seq, type, len);
        uint8_t *body = appendHeader(out, type, maxSealedLen(len));
        // The counter advances even if encryption then fails, so a retry gets a new nonce.
        putU64(nonce_ + kGcmFixedIvLen, nextExplicit_++);
        std::memcpy(body, nonce_ + kGcmFixedIvLen, kGcmExplicitNonceLen);
        return gcm_.seal(nonce_, aad, sizeof aad, data, len, body + kGcmExplicitNonceLen,
                         body + kGcmExplicitNonceLen + len);
    }

    bool open(uint8_t type, const uint8_t *body, size_t len, uint64_t seq,
              Bytes &plain) override {
        if (len < kGcmExplicitNonceLen + kGcmTagLen || len > kMaxCiphertext) return false;
        const size_t dataLen = len - kGcmExplicitNonceLen - kGcmTagLen;
        if (dataLen > kMaxPlaintext) return false;
        // Built in a local copy, with the explicit part taken from the record, so opening does not
        // disturb the nonce used for sealing.
        uint8_t nonce[12];
        std::memcpy(nonce, nonce_, kGcmFixedIvLen);
        std::memcpy(nonce + kGcmFixedIvLen, body, kGcmExplicitNonceLen);
        uint8_t aad[13];
        pseudoHeader(aad, seq, type, dataLen);
        plain.resize(dataLen);
        if (!gcm_.open(nonce, aad, sizeof aad, body + kGcmExplicitNonceLen, dataLen,
                       body + kGcmExplicitNonceLen + dataLen, plain.data())) {
            // Decryption writes into plain before the tag verdict is known, so rejected output is
            // wiped.
            if (!plain.empty()) OPENSSL_cleanse(plain.data(), plain.size());
            plain.clear();
            return false;
        }
        return true;
    }

private:
    uint8_t nonce_[12] = {0};
    uint64_t nextExplicit_ = 0;
    Sm4Gcm gcm_;
};

}  // namespace

// Returns null for an unknown suite as well as for keys of the wrong length or a failed setup.
std::unique_ptr<RecordProtection> RecordProtection::create(uint16_t suite,
                                                           const TrafficKeys &keys) {
    if (suite == kEccSm2Sm4CbcSm3) {
        auto p = std::make_unique<CbcProtection>();
        if (p->init(keys)) return p;
    } else if (suite == kEccSm2Sm4GcmSm3) {
        auto p = std::make_unique<GcmProtection>();
        if (p->init(keys)) return p;
    }
    return nullptr;
}

// type is set once the five header bytes are there, bodyLen only after type and version pass.
// Length bytes 01 05 mean 261.
HeaderStatus parseRecordHeader(const uint8_t *p, size_t avail, bool protectedRecord,
                               uint8_t &type, size_t &bodyLen) {
    if (avail < kRecordHeaderLen) return HeaderStatus::kNeedMore;
    type = p[0];
    if (type < kChangeCipherSpec || type > kApplicationData) return HeaderStatus::kBadType;
    if ((p[1] << 8 | p[2]) != kProtocolVersion) return HeaderStatus::kBadVersion;
    bodyLen = static_cast<size_t>(p[3] << 8 | p[4]);
    // Checked before waiting for the body, so an oversized record is refused from its header
    // alone.
    if (bodyLen > (protectedRecord ? kMaxCiphertext : kMaxPlaintext)) return HeaderStatus::kTooLong;
    if (avail < kRecordHeaderLen + bodyLen) return HeaderStatus::kNeedMore;
    return HeaderStatus::kComplete;
}

}  // namespace tlcp

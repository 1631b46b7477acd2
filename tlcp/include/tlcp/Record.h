// Record protection of both suites and the record header check.
#pragma once

#include <cstdint>
#include <memory>

#include "tlcp/Crypto.h"
#include "tlcp/KeySchedule.h"

namespace tlcp {

class RecordProtection {
public:
    virtual ~RecordProtection() = default;
    static std::unique_ptr<RecordProtection> create(uint16_t suite, const TrafficKeys &keys);

    // Appends one whole record (header and protected body) to out.
    virtual bool seal(uint8_t type, const uint8_t *data, size_t len, uint64_t seq, Bytes &out) = 0;
    // Opens a record body (after the header); false on any failure of length,
    // padding, MAC or tag, which the caller answers with bad_record_mac.
    virtual bool open(uint8_t type, const uint8_t *body, size_t len, uint64_t seq,
                      Bytes &plain) = 0;
    // Largest record body that seal produces for len plaintext bytes.
    virtual size_t maxSealedLen(size_t len) const = 0;
};

enum class HeaderStatus { kNeedMore, kComplete, kBadVersion, kBadType, kTooLong };

// Checks the 5-byte header at p: known type, version 0x0101, body length within
// the plaintext limit (or the ciphertext limit once protection is on).
HeaderStatus parseRecordHeader(const uint8_t *p, size_t avail, bool protectedRecord,
                               uint8_t &type, size_t &bodyLen);

void putU16(Bytes &out, uint16_t v);
void putU24(Bytes &out, uint32_t v);
void putU64(uint8_t *out, uint64_t v);

}  // namespace tlcp

/*
 * Narrows 32-bit elements to bytes, checking the count before allocating and swapping the result
 * in last.
 */
#include "Payload/ByteArray.h"

namespace payload {

int bytesFromElements(const uint32_t *elements, size_t count, std::vector<uint8_t> *out,
                      size_t limit) {
    if (count > limit || count > MAX_BYTE_ARRAY_LENGTH) return static_cast<int>(ERR_BAD_PARAM);
    std::vector<uint8_t> bytes(count);
    // Higher bits are dropped without an error: 0x1FF becomes 0xFF.
    for (size_t i = 0; i < count; ++i) bytes[i] = static_cast<uint8_t>(elements[i] & 0xFFu);
    out->swap(bytes);
    return 0;
}

}  // namespace payload

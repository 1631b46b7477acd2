// Byte strings ride in repeated uint32 fields, one byte per element. Readers
// take the low byte of each element and refuse counts no real payload reaches,
// so a hostile length never turns into a huge allocation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "Payload/PayloadLimits.h"

namespace payload {

// 0 and the bytes in out, or ERR_BAD_PARAM (out untouched) when count > limit.
int bytesFromElements(const uint32_t *elements, size_t count, std::vector<uint8_t> *out,
                      size_t limit = MAX_BYTE_ARRAY_LENGTH);

template <class RepeatedField>
int readByteArray(const RepeatedField &field, std::vector<uint8_t> *out,
                  size_t limit = MAX_BYTE_ARRAY_LENGTH) {
    return bytesFromElements(field.data(), static_cast<size_t>(field.size()), out, limit);
}

template <class RepeatedField>
void writeByteArray(const uint8_t *data, size_t length, RepeatedField *field) {
    field->Clear();
    field->Reserve(static_cast<int>(length));
    for (size_t i = 0; i < length; ++i) field->Add(data[i]);
}

template <class RepeatedField>
void writeByteArray(const std::vector<uint8_t> &bytes, RepeatedField *field) {
    writeByteArray(bytes.data(), bytes.size(), field);
}

}  // namespace payload

/*
 * The first append that does not fit blocks all later ones, so the text is a complete beginning
 * and never has a gap.
 */
#include "FileManager/BoundedText.h"

#include <cstdio>
#include <cstring>

BoundedText::BoundedText(char *buffer, size_t capacity) : buffer_(buffer), capacity_(capacity) {
    if (buffer_ != nullptr && capacity_ > 0) {
        buffer_[0] = '\0';
    } else {
        // Makes append refuse at once, before it computes room or touches the unusable buffer.
        overflowed_ = true;
    }
}

bool BoundedText::append(const char *data, size_t length) {
    if (overflowed_) return false;
    // One byte stays free for the terminating zero.
    if (length >= capacity_ - length_) {
        overflowed_ = true;
        return false;
    }
    if (length > 0) std::memcpy(buffer_ + length_, data, length);
    length_ += length;
    buffer_[length_] = '\0';
    return true;
}

bool BoundedText::appendDecimal(unsigned long value) {
    char digits[24];
    int n = std::snprintf(digits, sizeof digits, "%lu", value);
    return n > 0 && append(digits, static_cast<size_t>(n));
}

// Text built into a buffer of fixed size that the caller owns. Secrets are
// assembled here rather than in a growing string: a string that grows leaves
// copies of its earlier storage behind in freed memory, where nothing wipes
// them, while one fixed buffer is wiped once by its owner.
#pragma once

#include <cstddef>
#include <string>

class BoundedText {
public:
    // buffer must hold capacity bytes; the text is kept zero-terminated, so at
    // most capacity - 1 bytes of text fit.
    BoundedText(char *buffer, size_t capacity);

    // Appends the bytes when they fit; otherwise writes nothing and marks the
    // text as overflowed. Answers whether they were appended.
    bool append(const char *data, size_t length);
    bool append(const std::string &text) { return append(text.data(), text.size()); }
    bool append(char c) { return append(&c, 1); }
    bool appendDecimal(unsigned long value);

    size_t size() const { return length_; }
    bool overflowed() const { return overflowed_; }
    const char *data() const { return buffer_; }

private:
    char *buffer_;
    size_t capacity_;
    size_t length_ = 0;
    bool overflowed_ = false;
};

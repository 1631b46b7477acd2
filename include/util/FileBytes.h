// Reads a whole file exactly as it lies on disk. Certificates and signatures
// are binary: a DER value may well end in 0x0A, so no byte is ever trimmed.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

namespace qelm::util {

enum class FileReadResult { Ok, CannotOpen, TooLarge, ReadError };

// Fills `out` with the file's bytes. A file longer than `maxSize` bytes is
// refused rather than cut, so a caller never works on part of a value; on any
// failure `out` is left empty.
inline FileReadResult readFileBytes(const std::string &path, std::vector<unsigned char> &out,
                                    std::size_t maxSize) {
    out.clear();
    std::FILE *file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) return FileReadResult::CannotOpen;
    struct Closer {
        std::FILE *f;
        ~Closer() { std::fclose(f); }
    } closer{file};

    unsigned char chunk[4096];
    for (;;) {
        std::size_t n = std::fread(chunk, 1, sizeof chunk, file);
        if (n > maxSize - out.size()) {
            out.clear();
            return FileReadResult::TooLarge;
        }
        out.insert(out.end(), chunk, chunk + n);
        if (n < sizeof chunk) break;
    }
    if (std::ferror(file)) {
        out.clear();
        return FileReadResult::ReadError;
    }
    return FileReadResult::Ok;
}

}  // namespace qelm::util

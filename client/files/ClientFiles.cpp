/*
 * Moves bytes between files and memory for the console's commands, and decodes or checks text.
 * File reads go through readBounded, which keeps to a byte limit and answers with a status;
 * readByteFile and readFileToString turn a bad status into a printed line and -1. The two write
 * helpers hand their bytes to writeOutputFile and add a line of their own when it fails.
 */
#include "ClientFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <iostream>
#include <utility>

#include "util/WipeGuard.h"

namespace ClientCommand {

namespace {

class FileCloser {
public:
    explicit FileCloser(std::FILE *file) : file_(file) {}
    ~FileCloser() {
        if (file_ != nullptr) std::fclose(file_);
    }
    FileCloser(const FileCloser &) = delete;
    FileCloser &operator=(const FileCloser &) = delete;

private:
    std::FILE *file_;
};

// Reads in chunks and keeps out.size() at or below maxBytes, so room cannot wrap below zero. With
// maxBytes 10 and refuseLonger, 11 bytes are requested: a 12-byte file delivers 11, more than the
// room of 10, and is refused, while a 10-byte file delivers 10 and is accepted. Without
// refuseLonger 10 are requested, and the next round finds no room and stops.
ReadStatus readBounded(const std::string &path, std::string &out, std::size_t maxBytes,
                       bool refuseLonger) {
    out.clear();
    std::FILE *file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) return ReadStatus::CannotOpen;
    FileCloser closer(file);
    // A directory opens fine but cannot be read; report it as unopenable.
    struct stat info {};
    if (::fstat(::fileno(file), &info) == 0 && S_ISDIR(info.st_mode)) {
        errno = EISDIR;
        return ReadStatus::CannotOpen;
    }
    char chunk[4096];
    for (;;) {
        std::size_t room = maxBytes - out.size();
        // Ask for one byte beyond the limit so a longer file shows itself.
        std::size_t want = refuseLonger ? std::min(sizeof chunk, room + 1)
                                        : std::min(sizeof chunk, room);
        if (want == 0) break;
        std::size_t n = std::fread(chunk, 1, want, file);
        if (n > room) {
            out.clear();
            return ReadStatus::TooLarge;
        }
        out.append(chunk, n);
        // fread delivers less than asked only at the end of the file or on an error; ferror below
        // tells the two apart.
        if (n < want) break;
    }
    if (std::ferror(file)) {
        out.clear();
        return ReadStatus::ReadError;
    }
    return ReadStatus::Ok;
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

void reportTooLarge(const std::string &path) {
    std::cout << "File is larger than " << kMaxInputFileBytes << " bytes: " << path << std::endl;
}

}  // namespace

ReadStatus readWholeFile(const std::string &path, std::string &out, std::size_t maxBytes) {
    return readBounded(path, out, maxBytes, true);
}

ReadStatus readFilePrefix(const std::string &path, std::string &out, std::size_t maxBytes) {
    return readBounded(path, out, maxBytes, false);
}

int readByteFile(const std::string &path, ByteElements &out) {
    std::string content;
    ReadStatus status = readWholeFile(path, content, kMaxInputFileBytes);
    if (status == ReadStatus::TooLarge) {
        reportTooLarge(path);
        return -1;
    }
    if (status != ReadStatus::Ok) {
        std::cout << "Failed to open input file" << std::endl;
        return -1;
    }
    // Reached only after a complete read, so a failure leaves out as it was; on success the new
    // elements follow those already there.
    out.reserve(out.size() + content.size());
    // The unsigned type matters: byte 0xFF becomes element 255, where a signed char would widen to
    // 0xFFFFFFFF.
    for (unsigned char byte : content) out.push_back(byte);
    return 0;
}

int writeByteFile(const std::string &path, const ByteElements &data, NewFileMode mode) {
    std::string bytes;
    WipeGuard bytesGuard(bytes);
    bytes.reserve(data.size());
    // Bits above the low eight are dropped without an error: element 0x141 is written as byte
    // 0x41.
    for (uint32_t element : data) bytes.push_back(static_cast<char>(element & 0xFFu));
    if (!writeOutputFile(path, bytes.data(), bytes.size(), mode)) {
        std::cout << "Failed to open output file" << std::endl;
        return -1;
    }
    return 0;
}

int readFileToString(const std::string &path, std::string &out) {
    std::string content;
    ReadStatus status = readWholeFile(path, content, kMaxInputFileBytes);
    if (status == ReadStatus::TooLarge) {
        reportTooLarge(path);
        return -1;
    }
    if (status != ReadStatus::Ok) {
        std::cout << "Failed to open file." << std::endl;
        return -1;
    }
    // Swapped in only after success, so the caller's text survives a failed read.
    out.swap(content);
    return 0;
}

int writeStringToFile(const std::string &path, const std::string &content, NewFileMode mode) {
    if (!writeOutputFile(path, content.data(), content.size(), mode)) {
        std::cout << "Failed to open file: " << path << std::endl;
        return -1;
    }
    return 0;
}

std::string getBaseName(const std::string &path) {
    std::size_t cut = path.find_last_of("/\\");
    return cut == std::string::npos ? path : path.substr(cut + 1);
}

int checkParentDirectory(const std::string &path) {
    std::size_t cut = path.find_last_of("/\\");
    if (cut == std::string::npos) return 0;
    std::string directory = path.substr(0, cut);
    struct stat info {};
    if (directory.empty() || ::stat(directory.c_str(), &info) != 0) {
        std::cout << "FilePath does not exist: " << std::endl;
        return -1;
    }
    return 0;
}

std::pair<bool, std::vector<uint8_t>> hexStringToBytes(const std::string &text) {
    std::vector<uint8_t> bytes;
    bool ok = text.size() % 2 == 0;
    if (ok) bytes.reserve(text.size() / 2);
    // The even length checked above guarantees that text[at + 1] exists. "1aF0" gives 1 * 16 + 10
    // = 26 and 15 * 16 + 0 = 240; empty text is accepted and gives no bytes.
    for (std::size_t at = 0; ok && at < text.size(); at += 2) {
        const int high = hexDigit(text[at]);
        const int low = hexDigit(text[at + 1]);
        ok = high >= 0 && low >= 0;
        if (ok) bytes.push_back(static_cast<uint8_t>(high * 16 + low));
    }
    if (!ok) {
        // Keys are decoded here: what was decoded of a bad one is wiped.
        secureWipe(bytes);
        bytes.clear();
        std::cerr << "Invalid hexadecimal text: two hexadecimal digits are needed for each byte."
                  << std::endl;
    }
    return {ok, std::move(bytes)};
}

// Decodes one character per round: more is the number of continuation bytes, value collects the
// payload bits, and least is the smallest value that needs this length. For C3 A9 the lead gives
// more 1 and value 3, then (3 << 6) | 0x29 is 0xE9, which passes. C0 80 decodes to 0, below the
// least value 0x80, and is refused.
bool isUtf8Text(const std::string &bytes) {
    std::size_t at = 0;
    while (at < bytes.size()) {
        const unsigned char lead = static_cast<unsigned char>(bytes[at]);
        std::size_t more = 0;
        uint32_t value = 0;
        uint32_t least = 0;
        if (lead < 0x80) {
            ++at;
            continue;
        } else if ((lead & 0xE0) == 0xC0) {
            more = 1, value = lead & 0x1F, least = 0x80;
        } else if ((lead & 0xF0) == 0xE0) {
            more = 2, value = lead & 0x0F, least = 0x800;
        } else if ((lead & 0xF8) == 0xF0) {
            more = 3, value = lead & 0x07, least = 0x10000;
        } else {
            return false;
        }
        // The bytes left include the lead, so there must be more of them than more; this refuses a
        // sequence cut off by the end of the text before the loop reads past it.
        if (bytes.size() - at <= more) return false;
        for (std::size_t i = 1; i <= more; ++i) {
            const unsigned char next = static_cast<unsigned char>(bytes[at + i]);
            if ((next & 0xC0) != 0x80) return false;
            value = (value << 6) | (next & 0x3F);
        }
        // Overlong forms, UTF-16 surrogates and values past U+10FFFF are not UTF-8.
        if (value < least || (value >= 0xD800 && value <= 0xDFFF) || value > 0x10FFFF) {
            return false;
        }
        at += more + 1;
    }
    return true;
}

}  // namespace ClientCommand

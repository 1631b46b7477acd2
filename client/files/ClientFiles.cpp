#include "ClientFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <iostream>
#include <stdexcept>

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
        if (n < want) break;
    }
    if (std::ferror(file)) {
        out.clear();
        return ReadStatus::ReadError;
    }
    return ReadStatus::Ok;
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

bool writeFileAtomically(const std::string &path, const void *data, std::size_t length) {
    if (path.empty() || path.back() == '/') {
        errno = EISDIR;
        return false;
    }
    std::string temp = path + ".XXXXXX";
    int fd = ::mkstemp(&temp[0]);
    if (fd < 0) return false;
    const char *bytes = static_cast<const char *>(data);
    std::size_t done = 0;
    bool ok = true;
    while (ok && done < length) {
        ssize_t n = ::write(fd, bytes + done, length - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) ok = false;
        else done += static_cast<std::size_t>(n);
    }
    if (ok) ok = ::fsync(fd) == 0;
    int savedErrno = errno;
    if (::close(fd) != 0 && ok) {
        ok = false;
        savedErrno = errno;
    }
    if (ok && ::rename(temp.c_str(), path.c_str()) != 0) {
        ok = false;
        savedErrno = errno;
    }
    if (!ok) {
        ::unlink(temp.c_str());
        errno = savedErrno;
    }
    return ok;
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
    out.reserve(out.size() + content.size());
    for (unsigned char byte : content) out.push_back(byte);
    return 0;
}

int writeByteFile(const std::string &path, const ByteElements &data) {
    std::string bytes;
    bytes.reserve(data.size());
    for (uint32_t element : data) bytes.push_back(static_cast<char>(element & 0xFFu));
    if (!writeFileAtomically(path, bytes.data(), bytes.size())) {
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
    out.swap(content);
    return 0;
}

int writeStringToFile(const std::string &path, const std::string &content) {
    if (!writeFileAtomically(path, content.data(), content.size())) {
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
    bytes.reserve(text.size() / 2 + 1);
    for (std::size_t at = 0; at < text.size(); at += 2) {
        std::string piece = text.substr(at, 2);
        try {
            int value = std::stoi(piece, nullptr, 16);
            bytes.push_back(static_cast<uint8_t>(value & 0xFF));
        } catch (const std::invalid_argument &e) {
            std::cerr << "Invalid argument: " << e.what() << std::endl;
            return {false, bytes};
        } catch (const std::out_of_range &e) {
            std::cerr << "Out of range: " << e.what() << std::endl;
            return {false, bytes};
        }
    }
    return {true, bytes};
}

}  // namespace ClientCommand

// A file in memory for fuzz entries whose code under test opens a path: the
// entry rewrites it for each input, and the code opens it by its /proc path.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <string>

class MemoryFile {
public:
    MemoryFile() : fd_(memfd_create("fuzz-input", MFD_CLOEXEC)) {}
    ~MemoryFile() {
        if (fd_ >= 0) close(fd_);
    }
    MemoryFile(const MemoryFile &) = delete;
    MemoryFile &operator=(const MemoryFile &) = delete;

    const std::string &path() const { return path_; }

    // Replaces the content; false when the file cannot hold it.
    bool hold(const void *data, size_t size) const {
        if (fd_ < 0 || ftruncate(fd_, 0) != 0) return false;
        const char *bytes = static_cast<const char *>(data);
        size_t done = 0;
        while (done < size) {
            const ssize_t n = pwrite(fd_, bytes + done, size - done, static_cast<off_t>(done));
            if (n <= 0) return false;
            done += static_cast<size_t>(n);
        }
        return true;
    }

private:
    int fd_;
    std::string path_ = "/proc/self/fd/" + std::to_string(fd_);
};

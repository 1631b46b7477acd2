// Output files written as Unix tools write them (see writeOutputFile).
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <string>

#include "ClientFiles.h"
#include "OutputFileHooks.h"

namespace ClientCommand {

OutputFileHooks gOutputFileHooks;

namespace {

class Descriptor {
  public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;
    int get() const { return fd_; }
    // Closes now; false (errno set) when closing reported an error.
    bool close() {
        const int fd = fd_;
        fd_ = -1;
        return ::close(fd) == 0;
    }

  private:
    int fd_;
};

volatile sig_atomic_t interrupted = 0;

void noteInterrupt(int) { interrupted = 1; }

// While an output is opened and written, Ctrl-C ends that write (an open of a
// FIFO without a reader, or a write to a full one, can wait for ever) and the
// console goes on; elsewhere the signal keeps the console's own handling.
class InterruptEndsWrite {
  public:
    InterruptEndsWrite() {
        interrupted = 0;
        struct sigaction action {};
        action.sa_handler = &noteInterrupt;
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0;  // no restart: a waiting open or write returns EINTR
        installed_ = ::sigaction(SIGINT, &action, &previous_) == 0;
    }
    ~InterruptEndsWrite() {
        if (installed_) ::sigaction(SIGINT, &previous_, nullptr);
        interrupted = 0;
    }
    InterruptEndsWrite(const InterruptEndsWrite &) = delete;
    InterruptEndsWrite &operator=(const InterruptEndsWrite &) = delete;

    // True when a call that failed with EINTR is to be tried again.
    static bool retry() { return errno == EINTR && interrupted == 0; }

  private:
    struct sigaction previous_ {};
    bool installed_ = false;
};

int openOutput(const std::string &path, int flags, mode_t mode) {
    for (;;) {
        const int fd = ::open(path.c_str(), flags, mode);
        if (fd >= 0 || !InterruptEndsWrite::retry()) return fd;
    }
}

bool writeAll(int fd, const char *bytes, std::size_t length) {
    std::size_t done = 0;
    while (done < length) {
        const ssize_t n = ::write(fd, bytes + done, length - done);
        if (n < 0 && InterruptEndsWrite::retry()) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

bool sameFile(const struct stat &a, const struct stat &b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Removes the file open on `fd`, which this command created, under the name
// it has: `path` itself, or, where links led to it, the name the kernel
// reports for it. A name that no longer leads to this file is left alone.
void removeCreated(int fd, const std::string &path, bool throughLinks) {
    struct stat mine {};
    if (::fstat(fd, &mine) != 0) return;
    std::string name = path;
    if (throughLinks) {
        char resolved[PATH_MAX + 1];
        const std::string self = "/proc/self/fd/" + std::to_string(fd);
        const ssize_t length = ::readlink(self.c_str(), resolved, PATH_MAX);
        if (length <= 0) return;
        name.assign(resolved, static_cast<std::size_t>(length));
    }
    struct stat there {};
    if (::lstat(name.c_str(), &there) == 0 && sameFile(there, mine)) ::unlink(name.c_str());
}

// Writes the bytes into the open output. A regular file gets room for the new
// content before its old content is touched, then exactly the new content.
bool fill(int fd, const char *bytes, std::size_t length, const std::string &path) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) return false;
    const bool regular = S_ISREG(info.st_mode);
    if (regular && length > 0 && ::fallocate(fd, 0, 0, static_cast<off_t>(length)) != 0 &&
        errno != EOPNOTSUPP && errno != ENOSYS) {
        return false;
    }
    if (!writeAll(fd, bytes, length)) return false;
    if (gOutputFileHooks.afterWrite) gOutputFileHooks.afterWrite(path);
    return !regular || (::ftruncate(fd, static_cast<off_t>(length)) == 0 && ::fsync(fd) == 0);
}

bool writeOutput(const std::string &path, const char *bytes, std::size_t length, NewFileMode mode) {
    if (path.empty()) {
        errno = ENOENT;
        return false;
    }
    InterruptEndsWrite interruptible;
    const mode_t newFileMode = mode == NewFileMode::OwnerOnly ? 0600 : 0666;
    constexpr int kFlags = O_WRONLY | O_CREAT | O_NOCTTY | O_CLOEXEC;
    if (gOutputFileHooks.beforeOpen) gOutputFileHooks.beforeOpen(path);
    // A new name is created here and is this command's own. Anything else
    // (a file, a device, a FIFO, or symbolic links, followed by the kernel
    // with its own checks) is opened as it is; the kernel creates the file a
    // link to nothing yet leads to.
    bool created = true;
    bool throughLinks = false;
    int fd = openOutput(path, kFlags | O_EXCL, newFileMode);
    if (fd < 0 && errno == EEXIST) {
        struct stat existing {};
        throughLinks = ::stat(path.c_str(), &existing) != 0 && errno == ENOENT;
        created = throughLinks;
        fd = openOutput(path, kFlags, newFileMode);
    }
    if (fd < 0) return false;
    Descriptor output(fd);
    struct stat opened {};
    // Created through a link only when the file is still empty: another
    // writer's file that appeared meanwhile is not this command's to remove.
    if (throughLinks && (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode) ||
                         opened.st_size != 0)) {
        created = false;
    }
    bool ok = fill(fd, bytes, length, path);
    int error = ok ? 0 : errno;
    if (!ok && created) removeCreated(fd, path, throughLinks);
    if (!output.close() && ok) {
        ok = false;
        error = errno;
    }
    errno = error;
    return ok;
}

}  // namespace

bool writeOutputFile(const std::string &path, const void *data, std::size_t length,
                     NewFileMode mode) {
    if (writeOutput(path, static_cast<const char *>(data), length, mode)) return true;
    std::cout << path << ": " << std::strerror(errno) << std::endl;
    return false;
}

}  // namespace ClientCommand

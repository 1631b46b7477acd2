// Output files written as Unix tools write them (see writeOutputFile).
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <string>

#include "ClientFiles.h"

namespace ClientCommand {

namespace {

// As many links as the kernel follows in one path.
constexpr int kMaxLinks = 40;
constexpr int kTempNameTries = 64;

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

std::string directoryOf(const std::string &path) {
    const std::size_t cut = path.find_last_of('/');
    if (cut == std::string::npos) return ".";
    return cut == 0 ? "/" : path.substr(0, cut);
}

// True for a link of /proc: the kernel resolves such a link to an open file
// itself (/dev/stdout leads to one), and its text is no path to rename over.
bool isKernelLink(const struct stat &link) {
    struct stat proc {};
    return ::stat("/proc", &proc) == 0 && link.st_dev == proc.st_dev;
}

// The path the chain of symbolic links starting at `path` leads to; the last
// one may name nothing yet. False (errno set) for a loop or an unreadable link.
// `kernelLink` tells whether the chain passes a link of /proc.
bool followLinks(const std::string &path, std::string &target, bool &kernelLink) {
    target = path;
    kernelLink = false;
    for (int followed = 0; followed <= kMaxLinks; ++followed) {
        struct stat info {};
        if (::lstat(target.c_str(), &info) != 0) return errno == ENOENT;
        if (!S_ISLNK(info.st_mode)) return true;
        if (isKernelLink(info)) {
            kernelLink = true;
            return true;
        }
        std::string next(static_cast<std::size_t>(info.st_size > 0 ? info.st_size : 256) + 1, '\0');
        const ssize_t length = ::readlink(target.c_str(), &next[0], next.size());
        if (length < 0) return false;
        if (static_cast<std::size_t>(length) >= next.size()) {
            errno = ENAMETOOLONG;
            return false;
        }
        next.resize(static_cast<std::size_t>(length));
        target = next.front() == '/' ? next : directoryOf(target) + "/" + next;
    }
    errno = ELOOP;
    return false;
}

bool writeAll(int fd, const char *bytes, std::size_t length) {
    std::size_t done = 0;
    while (done < length) {
        const ssize_t n = ::write(fd, bytes + done, length - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Writes into what the path names as it is: a device, a FIFO, or a regular
// file whose inode must stay (hard links, or a link the kernel resolves
// itself such as /dev/stdout). A regular file gets room for the new content
// before its old content is touched, then exactly the new content.
bool writeInPlace(const std::string &path, const char *bytes, std::size_t length) {
    Descriptor fd(::open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC));
    if (fd.get() < 0) return false;
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) return false;
    const bool regular = S_ISREG(info.st_mode);
    if (regular && length > 0 && ::fallocate(fd.get(), 0, 0, static_cast<off_t>(length)) != 0 &&
        errno != EOPNOTSUPP && errno != ENOSYS) {
        return false;
    }
    if (!writeAll(fd.get(), bytes, length)) return false;
    if (regular &&
        (::ftruncate(fd.get(), static_cast<off_t>(length)) != 0 || ::fsync(fd.get()) != 0)) {
        return false;
    }
    return fd.close();
}

// A new file beside `target`, named after it, opened for writing.
int createTemporary(const std::string &target, mode_t mode, std::string &temporary) {
    static const char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    for (int attempt = 0; attempt < kTempNameTries; ++attempt) {
        unsigned char random[8];
        if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
            return -1;
        }
        temporary = target + ".";
        for (unsigned char r : random) temporary.push_back(kLetters[r % (sizeof kLetters - 1)]);
        const int fd =
            ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    errno = EEXIST;
    return -1;
}

// Replaces (or creates) the regular file `target` whole: a temporary file
// beside it, flushed, then renamed over it, and the folder flushed. An
// existing file's owner and mode are carried over.
bool replaceFile(const std::string &target, const struct stat *existing, const char *bytes,
                 std::size_t length, NewFileMode mode) {
    const mode_t createMode = existing != nullptr || mode == NewFileMode::OwnerOnly ? 0600 : 0666;
    std::string temporary;
    Descriptor fd(createTemporary(target, createMode, temporary));
    if (fd.get() < 0) return false;
    bool ok = writeAll(fd.get(), bytes, length);
    if (ok && existing != nullptr) {
        // Another owner's file stays theirs where this user may give it back;
        // where not, the replacement is this user's, with the same mode.
        struct stat mine {};
        if (::fstat(fd.get(), &mine) == 0 &&
            (mine.st_uid != existing->st_uid || mine.st_gid != existing->st_gid)) {
            (void)::fchown(fd.get(), existing->st_uid, existing->st_gid);
        }
        ok = ::fchmod(fd.get(), existing->st_mode & 07777) == 0;
    }
    ok = ok && ::fsync(fd.get()) == 0;
    ok = fd.close() && ok;
    ok = ok && ::rename(temporary.c_str(), target.c_str()) == 0;
    if (!ok) {
        const int saved = errno;
        ::unlink(temporary.c_str());
        errno = saved;
        return false;
    }
    Descriptor folder(::open(directoryOf(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() >= 0) (void)::fsync(folder.get());
    return true;
}

bool writeOutput(const std::string &path, const char *bytes, std::size_t length, NewFileMode mode) {
    if (path.empty()) {
        errno = ENOENT;
        return false;
    }
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        if (errno != ENOENT) return false;
        // Nothing there yet, or a link to nothing yet: the file is made where
        // the links lead, and the links stay.
        std::string target;
        bool kernelLink = false;
        if (path.back() == '/') errno = EISDIR;
        if (path.back() == '/' || !followLinks(path, target, kernelLink)) return false;
        if (kernelLink) {
            errno = ENOENT;
            return false;
        }
        return replaceFile(target, nullptr, bytes, length, mode);
    }
    if (S_ISDIR(info.st_mode)) {
        errno = EISDIR;
        return false;
    }
    if (!S_ISREG(info.st_mode)) return writeInPlace(path, bytes, length);
    std::string target;
    bool kernelLink = false;
    struct stat targetInfo {};
    if (!followLinks(path, target, kernelLink)) return false;
    // A file reached through a link of /proc (an open file, such as the one
    // behind /dev/stdout), and one with other names, is written where it is:
    // renaming would leave the holder of the file or the other names behind.
    const bool sameFile = !kernelLink && ::lstat(target.c_str(), &targetInfo) == 0 &&
                          targetInfo.st_dev == info.st_dev && targetInfo.st_ino == info.st_ino;
    if (!sameFile || info.st_nlink > 1) return writeInPlace(path, bytes, length);
    // A file this user may not write is not replaced behind its back.
    if (::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0) return false;
    return replaceFile(target, &info, bytes, length, mode);
}

}  // namespace

bool writeOutputFile(const std::string &path, const void *data, std::size_t length,
                     NewFileMode mode) {
    if (writeOutput(path, static_cast<const char *>(data), length, mode)) return true;
    std::cout << path << ": " << std::strerror(errno) << std::endl;
    return false;
}

}  // namespace ClientCommand

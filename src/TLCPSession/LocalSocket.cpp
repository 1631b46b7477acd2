/*
 * Creates a listening socket and publishes its name last. create() first drops what the object
 * held, binds under a temporary name, hard-links that to the requested path and records the device
 * and inode found there. remove() compares this pair before it unlinks, so a different file found
 * there stays. The members are set once everything has succeeded, so a failed create() leaves the
 * object empty.
 */
#include "TLCPSession/LocalSocket.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// Removes the private bind folder and its entry on every path.
struct BindFolder {
    std::string dir;
    std::string entry;
    // rmdir() takes only an empty folder, so the entry goes first. After a successful create() the
    // socket lives on through its link at the final path.
    ~BindFolder() {
        if (!entry.empty()) ::unlink(entry.c_str());
        if (!dir.empty()) ::rmdir(dir.c_str());
    }
};

std::string folderOf(const std::string &path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

LocalSocket::Result LocalSocket::create(const std::string &path) {
    remove();
    sockaddr_un address{};
    // The bind name lives in the private folder next to the final path.
    std::string pattern = folderOf(path) + "/.qelm-bind-XXXXXX";
    // The 3 counts "/s" and the closing zero: for /tmp the pattern has 22 characters, so the bind
    // name needs 25 bytes.
    if (path.empty() || pattern.size() + 3 >= sizeof address.sun_path ||
        path.size() >= sizeof address.sun_path) {
        errno = ENAMETOOLONG;
        return Result::kBindFailed;
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return Result::kSocketFailed;
    auto fail = [fd] {
        const int saved = errno;
        ::close(fd);
        errno = saved;
        return Result::kBindFailed;
    };
    std::vector<char> dirName(pattern.begin(), pattern.end());
    dirName.push_back('\0');
    BindFolder folder;
    if (::mkdtemp(dirName.data()) == nullptr) return fail();  // mode 0700
    folder.dir = dirName.data();
    const std::string bindPath = folder.dir + "/s";
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, bindPath.c_str(), bindPath.size() + 1);
    if (::bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) return fail();
    // Set after bind(), so that cleanup does not unlink a name this call did not make.
    folder.entry = bindPath;
    // Mode and listen come before the link, so whoever finds the final path meets a socket that is
    // ready.
    if (::chmod(bindPath.c_str(), 0600) != 0 || ::listen(fd, 1) != 0) return fail();

    // link() never follows or replaces what is at the final path.
    if (::link(bindPath.c_str(), path.c_str()) != 0) return fail();
    struct stat made {};
    if (::lstat(path.c_str(), &made) != 0) {
        const Result result = fail();
        ::unlink(path.c_str());
        return result;
    }
    fd_ = fd;
    path_ = path;
    dev_ = made.st_dev;
    ino_ = made.st_ino;
    return Result::kCreated;
}

void LocalSocket::remove() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    if (!path_.empty()) {
        struct stat now {};
        if (::lstat(path_.c_str(), &now) == 0 && now.st_dev == dev_ && now.st_ino == ino_)
            ::unlink(path_.c_str());
        path_.clear();
    }
}

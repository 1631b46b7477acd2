#include "TLCPSession/StaleSockets.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>

#include "Logger/Logger.h"
#include "TLCPSession/TLCPSession.h"

namespace {

struct DirCloser { void operator()(DIR *d) const { closedir(d); } };

// The folder of the tunnels' socket paths.
const std::string &socketFolder() {
    static const std::string folder = [] {
        const std::string full = TLCPSession::PIPE_PREFIX;
        return full.substr(0, full.rfind('/'));
    }();
    return folder;
}

// The names TLCPSession::initLocalSocket gives in that folder: "qelm-", the
// characters drawn for the connection, "-send.sock" or "-recive.sock".
bool isTunnelSocketName(const std::string &name) {
    static const std::string prefix = [] {
        const std::string full = TLCPSession::PIPE_PREFIX;
        return full.substr(full.rfind('/') + 1);
    }();
    const size_t drawn = TLCPSession::PIPE_NAME_LENGTH;
    if (name.size() <= prefix.size() + drawn || name.compare(0, prefix.size(), prefix) != 0)
        return false;
    const std::string suffix = name.substr(prefix.size() + drawn);
    return TLCPSession::isPipeName(name.substr(prefix.size(), drawn)) &&
           (suffix == TLCPSession::SEND_SUFFIX || suffix == TLCPSession::RECEIVE_SUFFIX);
}

// Only the owner, or nobody else at all, can replace an entry of the folder
// between the checks and the removal.
bool folderKeepsEntriesToTheirOwners(int dirFd) {
    struct stat st {};
    if (fstat(dirFd, &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    if ((st.st_mode & S_ISVTX) != 0) return true;
    return (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 && (st.st_uid == geteuid() || st.st_uid == 0);
}

// A socket of this user with no other link, old enough not to be in the making.
bool looksLikeOwnLeftover(const struct stat &st, std::chrono::seconds minAge) {
    const time_t now = time(nullptr);
    return S_ISSOCK(st.st_mode) && st.st_uid == geteuid() && st.st_nlink == 1 &&
           now != static_cast<time_t>(-1) && st.st_mtime <= now &&
           now - st.st_mtime >= static_cast<time_t>(minAge.count());
}

// Nobody listens: a connection is refused. Anything else (accepted, queued,
// an error of another kind) leaves the socket alive as far as we know.
bool refusesConnection(const std::string &path) {
    sockaddr_un address{};
    if (path.size() >= sizeof address.sun_path) return false;
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const bool refused =
        connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0 &&
        errno == ECONNREFUSED;
    close(fd);
    return refused;
}

}  // namespace

size_t removeStaleTunnelSockets() { return removeStaleTunnelSocketsIn(socketFolder()); }

size_t removeStaleTunnelSocketsIn(const std::string &folder, std::chrono::seconds minAge) {
    const int dirFd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dirFd < 0) return 0;
    std::unique_ptr<DIR, DirCloser> dir(fdopendir(dirFd));
    if (!dir) {
        close(dirFd);
        return 0;
    }
    if (!folderKeepsEntriesToTheirOwners(dirFd)) {
        QLOG(TLCP, "Stale tunnel sockets left in %s: others may replace its files", folder.c_str());
        return 0;
    }
    size_t removed = 0;
    while (const dirent *entry = readdir(dir.get())) {
        const std::string name = entry->d_name;
        if (!isTunnelSocketName(name)) continue;
        struct stat before {};
        if (fstatat(dirFd, name.c_str(), &before, AT_SYMLINK_NOFOLLOW) != 0 ||
            !looksLikeOwnLeftover(before, minAge))
            continue;
        const std::string path = folder + "/" + name;
        if (!refusesConnection(path)) continue;
        // Still the file judged above: then it goes.
        struct stat now {};
        if (fstatat(dirFd, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 ||
            now.st_dev != before.st_dev || now.st_ino != before.st_ino)
            continue;
        if (unlinkat(dirFd, name.c_str(), 0) == 0) {
            ++removed;
            QLOG(TLCP, "Removed stale tunnel socket %s", path.c_str());
        }
    }
    return removed;
}

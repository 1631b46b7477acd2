#include "main/LockFile.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "main/DaemonOptions.h"
#include "util/Constants.h"

int lockFd = -1;
struct flock lockInfo {};

namespace {
void wholeFileWriteLock(struct flock &info) {
    info = {};
    info.l_type = F_WRLCK;
    info.l_whence = SEEK_SET;
    info.l_start = 0;
    info.l_len = 0;
}

[[noreturn]] void alreadyRunning(int fd) {
    printf("%s is already running. Exiting.\n", DAEMON_NAME);
    fflush(stdout);
    close(fd);
    exit(0);
}
}  // namespace

int checkLockFile(int fd) {
    struct flock probe;
    wholeFileWriteLock(probe);
    if (fcntl(fd, F_GETLK, &probe) == -1) {
        perror("Failed to get lock file status");
        return -1;
    }
    if (probe.l_type != F_UNLCK && kill(probe.l_pid, 0) == 0) return 1;
    return 0;
}

void acquireLockFile(const std::string &path, struct flock &info, int &fd) {
    // Owner-only: whoever may write the file may also lock it and keep the daemon out.
    fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        printf("Failed to open lock file");
        fflush(stdout);
        exit(EXIT_LOCK_FILE);
    }
    int held = checkLockFile(fd);
    if (held < 0) {
        printf("Failed to Check lock file");
        fflush(stdout);
        close(fd);
        exit(EXIT_LOCK_FILE);
    }
    if (held == 1) alreadyRunning(fd);
    wholeFileWriteLock(info);
    // A holder that kill may not signal still owns the lock: this call says so.
    if (fcntl(fd, F_SETLK, &info) == -1) alreadyRunning(fd);
}

namespace {
// perror may itself change errno; the caller wants the failing step's value.
void reportFailure(const char *what) {
    int saved = errno;
    perror(what);
    errno = saved;
}
}  // namespace

int releaseLockFile(const std::string &path, struct flock &info, int &fd) {
    errno = 0;
    if (fd >= 0) {
        info.l_type = F_UNLCK;
        if (fcntl(fd, F_SETLK, &info) == -1) reportFailure("Failed to unlock lock file");
        close(fd);
        fd = -1;
    }
    if (unlink(path.c_str()) == -1) reportFailure("Failed to remove lock file");
    return errno;
}

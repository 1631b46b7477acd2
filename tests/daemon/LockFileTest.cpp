// The single-instance lock across processes: the lock, not the file, tells
// whether a daemon runs.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "TestSupport.h"
#include "main/LockFile.h"

namespace {

// A status of -1 means that the child could not be started or did not exit normally.
struct ChildResult {
    int status = -1;
    std::string output;
};

// Runs body in a child process with its standard output captured.
ChildResult runInChild(const std::function<void()> &body) {
    int out[2];
    if (pipe(out) != 0) return {};
    // Text still in the buffer would be copied by fork and flushed by the child into the captured
    // output.
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], STDOUT_FILENO);
        close(out[0]);
        body();
        fflush(stdout);
        // Status 100 says that body returned. A call that ends the process itself leaves its own
        // status, so the tests can tell the two apart. _exit does not flush stdio, hence the flush
        // before it.
        _exit(100);
    }
    // While the parent keeps its write end open, the read loop below would never see the end of
    // the output. Reading comes before waitpid so that a child with a full pipe is not left
    // blocked.
    close(out[1]);
    ChildResult result;
    char buffer[256];
    ssize_t n;
    while ((n = read(out[0], buffer, sizeof(buffer))) > 0) result.output.append(buffer, n);
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

// A process that holds the lock until told to go.
class LockHolder {
public:
    // The lock belongs to a process, so a conflict needs a second one. The child reports on the
    // ready pipe once it has the lock, and the constructor waits for that byte.
    explicit LockHolder(const std::string &path) {
        int ready[2];
        if (pipe(ready) != 0 || pipe(go_) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            struct flock info {};
            int fd = -1;
            acquireLockFile(path, info, fd);
            char c = 1;
            if (write(ready[1], &c, 1) != 1) _exit(1);
            if (read(go_[0], &c, 1) < 0) _exit(1);
            _exit(0);
        }
        // With the parent's write end closed, a child that ends before reporting makes the read
        // return 0, and holding() is then false.
        close(ready[1]);
        char c;
        if (read(ready[0], &c, 1) != 1) pid_ = -1;
        close(ready[0]);
    }
    // One byte on go_ lets the child exit, which drops the lock but leaves the file. Waiting for
    // it ensures that the lock is free when the destructor returns.
    ~LockHolder() {
        if (pid_ > 0) {
            char c = 1;
            if (write(go_[1], &c, 1) != 1) kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    bool holding() const { return pid_ > 0; }

private:
    pid_t pid_ = -1;
    int go_[2] = {-1, -1};
};

}  // namespace

TEST(LockFile, SecondInstanceIsRefusedWhileTheFirstHoldsTheLock) {
    TempDir dir;
    std::string path = dir.file("qelm-daemon.lock");
    LockHolder first(path);
    ASSERT_TRUE(first.holding());

    int fd = open(path.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(checkLockFile(fd), 1);
    close(fd);

    ChildResult second = runInChild([&] {
        struct flock info {};
        int secondFd = -1;
        acquireLockFile(path, info, secondFd);
    });
    // Status 0 and not 100 shows that acquireLockFile ended the second process itself and did not
    // return.
    EXPECT_EQ(second.status, 0);
    EXPECT_EQ(second.output, "qelm-daemon is already running. Exiting.\n");
    EXPECT_EQ(access(path.c_str(), F_OK), 0);  // the first keeps its file
}

TEST(LockFile, FileLeftByADeadDaemonIsReusedAndRemovedOnRelease) {
    TempDir dir;
    std::string path = dir.file("qelm-daemon.lock");
    { LockHolder died(path); }  // exits without removing its file
    ASSERT_EQ(access(path.c_str(), F_OK), 0);

    struct flock info {};
    int fd = -1;
    acquireLockFile(path, info, fd);
    ASSERT_GE(fd, 0);
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // The probe runs in a child because a process does not conflict with its own record locks.
    // Closing another descriptor of the file in this process would also release the lock.
    ChildResult probe = runInChild([&] {
        int probeFd = open(path.c_str(), O_RDWR);
        _exit(checkLockFile(probeFd) == 1 ? 0 : 1);
    });
    EXPECT_EQ(probe.status, 0);

    EXPECT_EQ(releaseLockFile(path, info, fd), 0);
    EXPECT_EQ(fd, -1);
    EXPECT_NE(access(path.c_str(), F_OK), 0);
}

TEST(LockFile, NewFileIsOwnerOnly) {
    TempDir dir;
    std::string path = dir.file("qelm-daemon.lock");
    // With an umask of 0 the mode comes from the creating call alone, so 0600 cannot be the work
    // of the caller's umask.
    mode_t old = umask(0);
    struct flock info {};
    int fd = -1;
    acquireLockFile(path, info, fd);
    umask(old);
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    releaseLockFile(path, info, fd);
}

TEST(LockFile, UnopenableFileEndsWithStatus2) {
    // The failure ends the process with status 2, so the call must run in a child to spare the
    // test program.
    ChildResult child = runInChild([] {
        struct flock info {};
        int fd = -1;
        acquireLockFile("/nonexistent-qelm-dir/qelm-daemon.lock", info, fd);
    });
    EXPECT_EQ(child.status, 2);
    EXPECT_EQ(child.output, "Failed to open lock file");
}

TEST(LockFile, ReleaseOfAMissingFileReportsErrno) {
    TempDir dir;
    struct flock info {};
    int fd = -1;
    // The errno value itself is the return value, not -1.
    EXPECT_EQ(releaseLockFile(dir.file("gone.lock"), info, fd), ENOENT);
}

// The start-up step that keeps the daemon's memory its own, run in a child so
// that the test process itself stays dumpable.
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "main/MemoryPrivacy.h"

namespace {

// What a process reports of itself: bit 0 dumpable, bit 1 a core-size limit
// other than 0, bit 2 the step failed.
int selfReport() {
    struct rlimit core {};
    int bits = prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) != 0 ? 1 : 0;
    if (getrlimit(RLIMIT_CORE, &core) != 0 || core.rlim_cur != 0 || core.rlim_max != 0) bits |= 2;
    return bits;
}

int exitStatus(pid_t pid) {
    int st = 0;
    if (waitpid(pid, &st, 0) != pid || !WIFEXITED(st)) return -1;
    return WEXITSTATUS(st);
}

// Runs `body` in a child; its exit status.
template <class Body>
int inChild(Body body) {
    pid_t pid = fork();
    if (pid == 0) _exit(body());
    return pid > 0 ? exitStatus(pid) : -1;
}

TEST(MemoryPrivacy, ProcessIsNotDumpableAndWritesNoCore) {
    EXPECT_EQ(inChild([] { return selfReport(); }) & 1, 1) << "a new process starts dumpable";
    EXPECT_EQ(inChild([] { return keepMemoryPrivate() ? selfReport() : 4; }), 0);
}

// The daemon goes to the background by forking after this step.
TEST(MemoryPrivacy, KeptByTheBackgroundChild) {
    EXPECT_EQ(inChild([] {
                  if (!keepMemoryPrivate()) return 4;
                  pid_t pid = fork();
                  if (pid == 0) _exit(selfReport());
                  return pid > 0 ? exitStatus(pid) : 8;
              }),
              0);
}

}  // namespace

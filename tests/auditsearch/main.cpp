// The installed paths are read before main, so the program sets its
// environment and starts itself again: times in a fixed zone without daylight
// saving (UTC+8, so expected local times are plain arithmetic), the file sink
// into a log of this process alone, and this program as "the daemon".
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "util/Constants.h"

namespace {
const char *READY = "QELM_AUDITSEARCH_TEST_READY";
}

int main(int argc, char **argv) {
    if (std::getenv(READY) == nullptr) {
        char exe[4096] = {};
        char dir[] = "/tmp/auditsearch-own-XXXXXX";
        if (readlink("/proc/self/exe", exe, sizeof(exe) - 1) <= 0 || mkdtemp(dir) == nullptr) {
            perror("auditsearch_test set-up");
            return 1;
        }
        setenv("TZ", "CST-8", 1);
        setenv("QELM_AUDIT_SINK", "file", 1);
        setenv("QELM_AUDIT_LOG", (std::string(dir) + "/audit.log").c_str(), 1);
        setenv("QELM_DAEMON_PATH", exe, 1);
        setenv(READY, dir, 1);
        execv(exe, argv);
        perror("auditsearch_test restart");
        return 1;
    }
    testing::InitGoogleTest(&argc, argv);
    const int rc = RUN_ALL_TESTS();
    unlink(AUDIT_LOG_PATH.c_str());
    rmdir(std::getenv(READY));
    return rc;
}

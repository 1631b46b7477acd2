// Paths the daemon code reads once, before main, come from the environment:
// this main sets them for the test process and starts it again with them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "Logger/Logger.h"

int main(int argc, char **argv) {
    if (std::getenv("QELM_LOGIN_TEST_READY") == nullptr) {
        setenv("QELM_LOGIN_TEST_READY", "1", 1);
        setenv("QELM_CERT_DIR", LOGIN_TEST_CERT_DIR, 1);
        setenv("QELM_DAEMON_PATH", LOGIN_TEST_SIGNED_DAEMON, 1);
        setenv("SKF_TOKEN_TOOL", LOGIN_TEST_TOKEN_TOOL, 1);
        const std::string audit = "/tmp/qelm-login-audit-" + std::to_string(getpid()) + ".log";
        setenv("QELM_AUDIT_LOG", audit.c_str(), 1);
        setenv("QELM_AUDIT_SINK", "file", 1);
        execv("/proc/self/exe", argv);
        return 127;
    }
    ::testing::InitGoogleTest(&argc, argv);
    const bool audited = openAudit() == 0;
    const int rc = RUN_ALL_TESTS();
    if (audited) closeAudit();
    unlink(std::getenv("QELM_AUDIT_LOG"));
    return rc;
}

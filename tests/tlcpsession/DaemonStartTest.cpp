// The real daemon at start-up: tunnel sockets that a killed daemon left in
// /tmp go, while what it cannot prove its own and dead stays.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "ChildProcess.h"
#include "FreePort.h"
#include "TLCPSession/StaleSockets.h"
#include "TlcpFixture.h"

namespace {

using namespace std::chrono_literals;

const char *const SERVING = "\xe5\x90\xaf\xe5\x8a\xa8rpc";  // the "RPC service started" line

// A path that cannot be opened gives an empty string instead of an error, so the wait loop may
// call this before the daemon has written any output.
std::string fileText(const std::string &path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Twice the minimum age puts the socket clearly past the limit; without aged it keeps its fresh
// time stamp and must count as possibly still in use.
void leaveDeadSocket(const std::string &path, bool aged) {
    tlcpfixture::leaveDeadSocket(path);
    if (aged) tlcpfixture::backdate(path, 2 * STALE_SOCKET_MIN_AGE.count());
}

TEST(DaemonStartUp, RemovesTheTunnelSocketsAKilledDaemonLeftAndNothingElse) {
    using tlcpfixture::pathExists;
    const std::string killed = tlcpfixture::uniquePipeName(90);
    const std::string young = tlcpfixture::uniquePipeName(91);
    const std::string file = tlcpfixture::uniquePipeName(92);
    leaveDeadSocket(tlcpfixture::sendPath(killed), true);
    leaveDeadSocket(tlcpfixture::receivePath(killed), true);
    leaveDeadSocket(tlcpfixture::sendPath(young), false);
    std::ofstream(tlcpfixture::sendPath(file)) << "someone's file";

    // mkdtemp overwrites the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/tlcpsession-daemon-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string dir = pattern;
    ChildPlan plan;
    plan.program = TLCPSESSION_DAEMON;
    plan.arguments = {"qelm-daemon", "-A", "admin", "-s", "STALESOCKETKEY01", "-p",
                      std::to_string(freeLoopbackPort()), "-t", "3600"};
    plan.environment = environmentWith({
        {"SKF_TOKEN_ROOT", dir},
        {"QELM_LOCK_FILE", dir + "/qelm-daemon.lock"},
        {"QELM_AUDIT_LOG", dir + "/audit.log"},
        {"QELM_AUDIT_SINK", "file"},
    });
    plan.outputPath = dir + "/output";
    const pid_t pid = spawnChild(plan);
    ASSERT_GT(pid, 0);
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (fileText(plan.outputPath).find(SERVING) == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
    }
    // The loop ends on the line or on the deadline, so the output is read once more to tell which
    // it was.
    const bool served = fileText(plan.outputPath).find(SERVING) != std::string::npos;
    // SIGKILL cannot be handled, so the daemon gets no chance to tidy up on exit: a socket that is
    // gone was removed while it started. waitpid makes sure the process has ended before the paths
    // are checked.
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);

    EXPECT_TRUE(served) << fileText(plan.outputPath);
    EXPECT_FALSE(pathExists(tlcpfixture::sendPath(killed)));
    EXPECT_FALSE(pathExists(tlcpfixture::receivePath(killed)));
    EXPECT_TRUE(pathExists(tlcpfixture::sendPath(young))) << "removed a socket in the making";
    EXPECT_TRUE(pathExists(tlcpfixture::sendPath(file))) << "removed someone's file";

    // The sockets of the killed name should already be gone; unlink then just fails and its result
    // is not looked at.
    for (const std::string &name : {killed, young, file}) {
        unlink(tlcpfixture::sendPath(name).c_str());
        unlink(tlcpfixture::receivePath(name).c_str());
    }
    // The overload with an error code does not throw, so a failed clean-up cannot fail the test.
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
}

}  // namespace

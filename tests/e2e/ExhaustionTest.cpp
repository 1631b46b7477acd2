// Hostile local traffic against the real qelm-daemon on loopback: a flood of
// large requests that need no session, and more idle connections than the
// daemon has descriptors. Each case is bounded in count and time, and ends
// with the daemon answering GetState. The daemon runs with a descriptor limit
// of its own, so the machine's descriptors are never at stake.
#include <arpa/inet.h>
#include <fcntl.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ChildProcess.h"
#include "FreePort.h"
#include "qelm.grpc.pb.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

const char *const ADMIN = "ADMINKEY00000001";
const char *const SERIAL = "FLOODKEY00000001";
constexpr size_t RECEIVE_LIMIT = 4u * 1024u * 1024u;  // gRPC's default

const std::string DAEMON = EXHAUSTION_DAEMON;
const std::string TOKEN_TOOL = EXHAUSTION_TOKEN_TOOL;

// One daemon on a blank simulated key in a folder of its own.
class DaemonProcess {
  public:
    DaemonProcess(rlim_t softFiles, rlim_t hardFiles) {
        char pattern[] = "/tmp/qelm-exhaust-XXXXXX";
        if (mkdtemp(pattern) == nullptr) return;
        dir_ = pattern;
        port_ = freeLoopbackPort();
        const std::string root = dir_ + "/tokens";
        std::filesystem::create_directory(root);
        const std::string create =
            "'" + TOKEN_TOOL + "' --root '" + root + "' create " + SERIAL + " >/dev/null 2>&1";
        if (std::system(create.c_str()) != 0) return;
        ChildPlan plan;
        plan.program = DAEMON;
        plan.arguments = {DAEMON, "-A",  ADMIN, "-s", SERIAL, "-p", std::to_string(port_),
                          "-t",   "3600"};
        plan.environment = {
            "SKF_TOKEN_ROOT=" + root,
            "QELM_LOCK_FILE=" + dir_ + "/qelm-daemon.lock",
            "QELM_AUDIT_LOG=" + dir_ + "/audit.log",
            "QELM_AUDIT_SINK=file",
            "QELM_DAEMON_PATH=" + DAEMON,
            "QELM_CERT_DIR=" + dir_ + "/certs",
            "PATH=/usr/bin:/bin",
        };
        plan.outputPath = dir_ + "/daemon.out";
        plan.descriptorLimit = rlimit{softFiles, hardFiles};
        pid_ = spawnChild(plan);
    }
    ~DaemonProcess() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        std::error_code ignored;
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
    }

    pid_t pid() const { return pid_; }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
    bool alive() const { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }
    std::string output() const {
        std::ifstream in(dir_ + "/daemon.out");
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // A value from /proc/<pid>/status in kB ("VmHWM", "VmRSS"), -1 when unknown.
    long statusKb(const std::string &field) const {
        std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
        std::string line;
        while (std::getline(in, line)) {
            if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
        }
        return -1;
    }
    // The soft descriptor limit the daemon runs with.
    long softFileLimit() const {
        std::ifstream in("/proc/" + std::to_string(pid_) + "/limits");
        std::string line;
        while (std::getline(in, line)) {
            if (line.rfind("Max open files", 0) == 0) {
                std::istringstream fields(line.substr(14));
                long soft = -1;
                fields >> soft;
                return soft;
            }
        }
        return -1;
    }

    // True once GetState answers on a fresh connection within the time given.
    bool answersGetState(std::chrono::seconds within) const {
        const auto deadline = Clock::now() + within;
        while (Clock::now() < deadline && alive()) {
            auto channel = grpc::CreateChannel(address(), grpc::InsecureChannelCredentials());
            auto stub = ManagerService::NewStub(channel);
            grpc::ClientContext context;
            context.set_deadline(std::chrono::system_clock::now() + 2s);
            GetStatReply reply;
            if (stub->GetState(&context, Empty(), &reply).ok() && reply.ret() == 0) return true;
            std::this_thread::sleep_for(200ms);
        }
        return false;
    }

  private:
    std::string dir_;
    int port_ = 0;
    pid_t pid_ = -1;
};

// A serialized VerifyCertChainReq of about `bytes` bytes whose middleCerts are
// empty strings (two bytes each on the wire): the costliest form to parse.
grpc::ByteBuffer emptyStringsRequest(size_t bytes) {
    std::string wire;
    wire.reserve(bytes);
    while (wire.size() + 2 <= bytes) wire.append("\x12\x00", 2);
    if (wire.size() < bytes) wire.append("\x0a\x00", 2);  // an empty cert field pads it out
    grpc::Slice slice(wire);
    return grpc::ByteBuffer(&slice, 1);
}

// Sends one raw request to /CertService/VerifyCertificateChain.
grpc::Status sendRaw(const std::string &address, const grpc::ByteBuffer &request) {
    auto channel = grpc::CreateChannel(address, grpc::InsecureChannelCredentials());
    grpc::GenericStub stub(channel);
    grpc::CompletionQueue queue;
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + 60s);
    auto call =
        stub.PrepareUnaryCall(&context, "/CertService/VerifyCertificateChain", request, &queue);
    grpc::ByteBuffer response;
    grpc::Status status;
    call->StartCall();
    call->Finish(&response, &status, reinterpret_cast<void *>(1));
    void *tag = nullptr;
    bool ok = false;
    queue.Next(&tag, &ok);
    queue.Shutdown();
    while (queue.Next(&tag, &ok)) {
    }
    return status;
}

class Exhaustion : public ::testing::Test {};

TEST_F(Exhaustion, FloodOfLargeRequestsLeavesTheDaemonServing) {
    DaemonProcess daemon(1024, 1024);
    ASSERT_TRUE(daemon.answersGetState(30s)) << daemon.output();

    // Requests above the receive limit are refused before they are parsed;
    // the largest ones below it are parsed by a bounded number of threads.
    const grpc::ByteBuffer over = emptyStringsRequest(RECEIVE_LIMIT + 16);
    const grpc::ByteBuffer under = emptyStringsRequest(RECEIVE_LIMIT - 64);
    constexpr int OVER_CALLS = 16;
    constexpr int UNDER_CALLS = 4;
    std::atomic<int> overRefused{0};
    std::atomic<int> underAnswered{0};
    std::atomic<long> peakKb{0};
    std::atomic<bool> flooding{true};
    std::thread sampler([&] {
        while (flooding) {
            const long rss = daemon.statusKb("VmRSS");
            if (rss > peakKb) peakKb = rss;
            std::this_thread::sleep_for(20ms);
        }
    });
    std::vector<std::thread> callers;
    for (int i = 0; i < OVER_CALLS; ++i) {
        callers.emplace_back([&] {
            if (sendRaw(daemon.address(), over).error_code() == grpc::RESOURCE_EXHAUSTED) {
                ++overRefused;
            }
        });
    }
    for (int i = 0; i < UNDER_CALLS; ++i) {
        callers.emplace_back([&] {
            const grpc::Status status = sendRaw(daemon.address(), under);
            // Parsed and refused (more than eight intermediates), or turned away
            // while every worker thread was busy.
            if (status.ok() || status.error_code() == grpc::RESOURCE_EXHAUSTED) ++underAnswered;
        });
    }
    for (auto &caller : callers) caller.join();
    flooding = false;
    sampler.join();

    ASSERT_TRUE(daemon.alive()) << daemon.output().substr(0, 4000);
    EXPECT_EQ(overRefused.load(), OVER_CALLS);
    EXPECT_EQ(underAnswered.load(), UNDER_CALLS);
    EXPECT_TRUE(daemon.answersGetState(10s));
    // What four of the costliest requests may take, with room to spare.
    const long highWater = daemon.statusKb("VmHWM");
    std::cout << "daemon peak resident memory: " << highWater << " kB" << std::endl;
    EXPECT_LT(highWater, 1024L * 1024L) << "peak RSS sampled: " << peakKb << " kB";
}

TEST_F(Exhaustion, DescriptorExhaustionEndsWhenTheConnectionsAreReleased) {
    constexpr rlim_t LIMIT = 256;
    DaemonProcess daemon(LIMIT / 2, LIMIT);
    ASSERT_TRUE(daemon.answersGetState(30s)) << daemon.output();
    // The soft limit was raised to the hard one at start.
    EXPECT_EQ(daemon.softFileLimit(), static_cast<long>(LIMIT));

    // More connections than the daemon has descriptors: half complete the
    // HTTP/2 preface and then idle, half never send a byte.
    static const char PREFACE[] = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
    static const unsigned char EMPTY_SETTINGS[] = {0, 0, 0, 4, 0, 0, 0, 0, 0};
    const int port = std::stoi(daemon.address().substr(daemon.address().rfind(':') + 1));
    std::vector<int> held;
    for (rlim_t i = 0; i < LIMIT + 150; ++i) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
            close(fd);
            continue;
        }
        if (i % 2 == 0) {
            (void)!send(fd, PREFACE, sizeof PREFACE - 1, MSG_NOSIGNAL);
            (void)!send(fd, EMPTY_SETTINGS, sizeof EMPTY_SETTINGS, MSG_NOSIGNAL);
        }
        held.push_back(fd);
    }
    std::this_thread::sleep_for(2s);
    ASSERT_TRUE(daemon.alive()) << daemon.output().substr(0, 4000);
    for (int fd : held) close(fd);

    // Accepting goes on once the descriptors are free again.
    EXPECT_TRUE(daemon.answersGetState(15s)) << "the daemon stopped accepting";
    EXPECT_EQ(daemon.output().find("Failed accept4"), std::string::npos);
}

}  // namespace

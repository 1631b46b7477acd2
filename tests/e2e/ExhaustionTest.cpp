// Hostile local traffic against the real qelm-daemon on loopback, beside a
// well-behaved client whose GetState probes must all be answered: a flood of
// large requests that need no session; connections that never speak, that
// leave a call unfinished, or that outnumber the daemon's descriptors; and a
// burst of clients connecting at once. Each case is bounded in count and
// time. The daemon runs with a descriptor limit of its own, so the machine's
// descriptors are never at stake. QELM_FLOOD_CLIENTS sets the number of
// flooding clients (16 by default) for measurements by hand.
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
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ChildProcess.h"
#include "FreePort.h"
#include "RawCalls.h"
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

    int port() const { return port_; }

    // count GetState probes, each on a fresh connection with a 5 s deadline,
    // spacing apart; how many were answered (status OK and ret 0).
    int answeredProbes(int count, std::chrono::milliseconds spacing) const {
        int answered = 0;
        for (int i = 0; i < count; ++i) {
            auto stub = ManagerService::NewStub(separateChannel(address(), i));
            grpc::ClientContext context;
            context.set_deadline(std::chrono::system_clock::now() + 5s);
            GetStatReply reply;
            const grpc::Status status = stub->GetState(&context, Empty(), &reply);
            if (status.ok() && reply.ret() == 0) {
                ++answered;
            } else {
                std::cout << "probe " << i << ": " << status.error_code() << " "
                          << status.error_message() << std::endl;
            }
            std::this_thread::sleep_for(spacing);
        }
        return answered;
    }

  private:
    std::string dir_;
    int port_ = 0;
    pid_t pid_ = -1;
};

class Exhaustion : public ::testing::Test {};

int floodClients() {
    const char *given = std::getenv("QELM_FLOOD_CLIENTS");
    const int count = given != nullptr ? std::atoi(given) : 0;
    return count > 0 ? count : 16;
}

// A loopback connection to port, or -1.
int connectTo(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

void sendAll(int fd, const std::string &bytes) {
    (void)!send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
}

// The client's HTTP/2 preface with empty settings.
const std::string PREFACE = std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") +
                            std::string("\0\0\0\4\0\0\0\0\0", 9);

// A HEADERS frame that opens stream 1 for a GetState call and never ends it:
// the call's message never follows.
std::string unfinishedCallHeaders() {
    auto literal = [](const std::string &name, const std::string &value) {
        return std::string(1, '\0') + char(name.size()) + name + char(value.size()) + value;
    };
    // :method POST and :scheme http from the static table.
    const std::string block = std::string("\x83\x86", 2) + literal(":path", "/ManagerService/GetState") +
                              literal(":authority", "localhost") +
                              literal("content-type", "application/grpc") + literal("te", "trailers");
    std::string frame;
    frame += char((block.size() >> 16) & 0xFF);
    frame += char((block.size() >> 8) & 0xFF);
    frame += char(block.size() & 0xFF);
    frame += '\x01';                        // HEADERS
    frame += '\x04';                        // END_HEADERS, not END_STREAM
    frame += std::string("\0\0\0\1", 4);  // stream 1
    return frame + block;
}

// This process may hold as many descriptors as its hard limit allows.
void raiseOwnDescriptorLimit() {
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0) {
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
    }
}

struct HeldConnections {
    std::vector<int> fds;
    ~HeldConnections() {
        for (int fd : fds) close(fd);
    }
};

TEST_F(Exhaustion, FloodOfLargeRequestsLeavesOthersServed) {
    DaemonProcess daemon(1024, 1024);
    ASSERT_TRUE(daemon.answersGetState(30s)) << daemon.output();

    // Each flooding client sends, one after the other, requests of empty
    // strings as large as the transport takes, or larger: all are refused, at
    // a bounded cost, while a well-behaved client's probes are answered.
    const grpc::ByteBuffer largest = emptyStringsRequest(RECEIVE_LIMIT - 64);
    const grpc::ByteBuffer oversized = emptyStringsRequest(RECEIVE_LIMIT + 16);
    const int clients = floodClients();
    std::atomic<bool> flooding{true};
    std::atomic<int> sent{0};
    std::atomic<int> notRefused{0};
    std::vector<std::thread> flooders;
    for (int c = 0; c < clients; ++c) {
        flooders.emplace_back([&, c] {
            auto channel = separateChannel(daemon.address(), 1000 + c);
            while (flooding) {
                const grpc::Status status =
                    sendRaw(channel, VERIFY_CHAIN_METHOD, c % 4 == 0 ? oversized : largest);
                ++sent;
                if (status.error_code() != grpc::RESOURCE_EXHAUSTED) ++notRefused;
            }
        });
    }
    constexpr int PROBES = 20;
    const int answered = daemon.answeredProbes(PROBES, 250ms);
    flooding = false;
    for (auto &flooder : flooders) flooder.join();

    ASSERT_TRUE(daemon.alive()) << daemon.output().substr(0, 4000);
    EXPECT_EQ(answered, PROBES);
    EXPECT_GT(sent.load(), clients);
    EXPECT_EQ(notRefused.load(), 0);
    const long highWater = daemon.statusKb("VmHWM");
    std::cout << clients << " flooding clients, " << sent.load()
              << " requests; daemon peak resident memory: " << highWater << " kB" << std::endl;
    EXPECT_LT(highWater, 1024L * 1024L);
}

// A serialized Sm2SignDataReq whose data (one number an element, as the
// payload travels) fills about `bytes` bytes.
grpc::ByteBuffer signRequestOf(size_t bytes) {
    const size_t elements = bytes - 8;
    std::string wire(1, '\x1a');  // origData, packed
    for (size_t v = elements; ; v >>= 7) {
        if (v < 0x80) {
            wire += char(v);
            break;
        }
        wire += char((v & 0x7F) | 0x80);
    }
    wire.append(elements, '\x01');
    grpc::Slice slice(wire);
    return grpc::ByteBuffer(&slice, 1);
}

constexpr const char *SIGN_METHOD = "/CryptoService/Sm2SignData";

// Sends count requests at once on one connection; their statuses.
std::vector<grpc::Status> sendConcurrently(const std::shared_ptr<grpc::Channel> &channel,
                                           const grpc::ByteBuffer &request, int count) {
    grpc::GenericStub stub(channel);
    grpc::CompletionQueue queue;
    struct Call {
        grpc::ClientContext context;
        grpc::ByteBuffer response;
        grpc::Status status;
        std::unique_ptr<grpc::GenericClientAsyncResponseReader> reader;
    };
    std::vector<std::unique_ptr<Call>> calls;
    for (int i = 0; i < count; ++i) {
        auto call = std::make_unique<Call>();
        call->context.set_deadline(std::chrono::system_clock::now() + 60s);
        call->reader = stub.PrepareUnaryCall(&call->context, SIGN_METHOD, request, &queue);
        call->reader->StartCall();
        call->reader->Finish(&call->response, &call->status, call.get());
        calls.push_back(std::move(call));
    }
    for (int i = 0; i < count; ++i) {
        void *tag = nullptr;
        bool ok = false;
        queue.Next(&tag, &ok);
    }
    queue.Shutdown();
    std::vector<grpc::Status> statuses;
    for (const auto &call : calls) statuses.push_back(call->status);
    return statuses;
}

TEST_F(Exhaustion, ManyLargeCallsOnFewConnectionsLeaveAnotherClientServed) {
    DaemonProcess daemon(1024, 1024);
    ASSERT_TRUE(daemon.answersGetState(30s)) << daemon.output();
    // A few connections each keep as many of the largest requests open as
    // they can, more than the daemon holds for calls waiting to be served; a
    // client with one large call at a time must still be answered (never
    // refused), and the daemon's memory stay bounded.
    const grpc::ByteBuffer largest = signRequestOf(RECEIVE_LIMIT - 64);
    const grpc::ByteBuffer oneMiB = signRequestOf(1u << 20);
    constexpr int FLOODERS = 2;
    constexpr int AT_ONCE = 32;
    std::atomic<bool> flooding{true};
    std::atomic<int> floodRounds{0};
    std::atomic<int> floodRefused{0};
    std::vector<std::thread> flooders;
    for (int c = 0; c < FLOODERS; ++c) {
        flooders.emplace_back([&, c] {
            auto channel = separateChannel(daemon.address(), 2000 + c);
            while (flooding) {
                for (const grpc::Status &status : sendConcurrently(channel, largest, AT_ONCE)) {
                    if (status.error_code() == grpc::RESOURCE_EXHAUSTED) ++floodRefused;
                }
                ++floodRounds;
            }
        });
    }
    std::this_thread::sleep_for(2s);
    auto channel = separateChannel(daemon.address(), 3000);
    int served = 0;
    constexpr int CALLS = 5;
    for (int i = 0; i < CALLS; ++i) {
        const grpc::Status status = sendRaw(channel, SIGN_METHOD, oneMiB, 30s);
        if (status.ok()) {
            ++served;
        } else {
            std::cout << "call " << i << ": " << status.error_code() << " "
                      << status.error_message() << std::endl;
        }
    }
    const int probes = daemon.answeredProbes(5, 100ms);
    flooding = false;
    for (auto &flooder : flooders) flooder.join();

    ASSERT_TRUE(daemon.alive()) << daemon.output().substr(0, 4000);
    EXPECT_GT(floodRounds.load(), 0);
    // What the flood keeps open exceeds what the daemon holds for waiting
    // calls: its own calls gave way, nobody else's.
    EXPECT_GT(floodRefused.load(), 0);
    EXPECT_EQ(served, CALLS);
    EXPECT_EQ(probes, 5);
    const long highWater = daemon.statusKb("VmHWM");
    std::cout << FLOODERS << " connections with " << AT_ONCE
              << " large calls each; daemon peak resident memory: " << highWater << " kB"
              << std::endl;
    EXPECT_LT(highWater, 1024L * 1024L);
}

TEST_F(Exhaustion, ConnectionsThatNeverSpeakLockNoOneOut) {
    raiseOwnDescriptorLimit();
    struct Case {
        int held;                // connections that never send a byte
        rlim_t daemonDescriptors;
    } cases[] = {{64, 1024}, {1000, 512}};
    for (const Case &c : cases) {
        DaemonProcess daemon(c.daemonDescriptors, c.daemonDescriptors);
        ASSERT_TRUE(daemon.answersGetState(30s)) << daemon.output();
        HeldConnections silent;
        for (int i = 0; i < c.held; ++i) {
            const int fd = connectTo(daemon.port());
            if (fd >= 0) silent.fds.push_back(fd);
        }
        ASSERT_EQ(static_cast<int>(silent.fds.size()), c.held);
        std::this_thread::sleep_for(1s);
        EXPECT_EQ(daemon.answeredProbes(10, 100ms), 10) << c.held << " silent connections";
    }
}

TEST_F(Exhaustion, BurstOfClientsIsAllAnswered) {
    DaemonProcess daemon(1024, 1024);
    ASSERT_TRUE(daemon.answersGetState(30s)) << daemon.output();
    constexpr int CLIENTS = 200;
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::atomic<int> answered{0};
    std::mutex failuresLock;
    std::ostringstream failures;
    std::vector<std::thread> clients;
    for (int c = 0; c < CLIENTS; ++c) {
        clients.emplace_back([&, c] {
            auto stub = ManagerService::NewStub(separateChannel(daemon.address(), c));
            ++ready;
            while (!go) std::this_thread::yield();
            grpc::ClientContext context;
            context.set_deadline(std::chrono::system_clock::now() + 20s);
            GetStatReply reply;
            const grpc::Status status = stub->GetState(&context, Empty(), &reply);
            if (status.ok() && reply.ret() == 0) {
                ++answered;
            } else {
                std::lock_guard<std::mutex> hold(failuresLock);
                failures << "client " << c << ": " << status.error_code() << " "
                         << status.error_message() << " ret " << reply.ret() << "\n";
            }
        });
    }
    while (ready < CLIENTS) std::this_thread::sleep_for(1ms);
    go = true;
    for (auto &client : clients) client.join();
    EXPECT_EQ(answered.load(), CLIENTS) << failures.str() << daemon.output().substr(0, 4000);
}

TEST_F(Exhaustion, UnfinishedCallsLockNoOneOut) {
    raiseOwnDescriptorLimit();
    constexpr rlim_t LIMIT = 256;
    DaemonProcess daemon(LIMIT, LIMIT);
    ASSERT_TRUE(daemon.answersGetState(30s)) << daemon.output();
    // More connections than the daemon has descriptors, each with a call
    // whose message never comes: the probes find every descriptor taken.
    HeldConnections unfinished;
    const std::string headers = unfinishedCallHeaders();
    for (rlim_t i = 0; i < LIMIT + 100; ++i) {
        const int fd = connectTo(daemon.port());
        if (fd < 0) continue;
        sendAll(fd, PREFACE);
        sendAll(fd, headers);
        unfinished.fds.push_back(fd);
        // At a pace at which each one has spoken before many more come.
        if (i % 16 == 15) std::this_thread::sleep_for(10ms);
    }
    // Silent for longer than a connection may be before it is closed to make
    // room (2 s).
    std::this_thread::sleep_for(3s);
    ASSERT_TRUE(daemon.alive()) << daemon.output().substr(0, 4000);
    EXPECT_EQ(daemon.answeredProbes(5, 200ms), 5);
}

TEST_F(Exhaustion, DescriptorExhaustionEndsWhenTheConnectionsAreReleased) {
    constexpr rlim_t LIMIT = 256;
    DaemonProcess daemon(LIMIT / 2, LIMIT);
    ASSERT_TRUE(daemon.answersGetState(30s)) << daemon.output();
    // The soft limit was raised to the hard one at start.
    EXPECT_EQ(daemon.softFileLimit(), static_cast<long>(LIMIT));

    // More connections than the daemon has descriptors: half complete the
    // HTTP/2 preface and then idle, half never send a byte.
    std::vector<int> held;
    for (rlim_t i = 0; i < LIMIT + 150; ++i) {
        const int fd = connectTo(daemon.port());
        if (fd < 0) continue;
        if (i % 2 == 0) sendAll(fd, PREFACE);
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

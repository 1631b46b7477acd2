// The real qelm-daemon killed (SIGKILL) at a random moment of a
// state-changing operation (provisioning, CRL imports, list changes, trusted
// CA replacements, account changes), started again on the same simulated key
// with its lock file left as it was, and checked. Every trial must show the
// state from before the operation or the one after it, on a module that
// works: blank with an initialisation password that provisions, or
// provisioned with the administrator's password working; the certificate
// store loaded with all its lists and verifying as before.
//
// QELM_CRASH_TRIALS sets the trials per kind (30 by default, 5 in a sanitizer
// build), QELM_CRASH_SEED the seed of the delays (fixed by default); with
// QELM_CRASH_KEEP set the folders (key, daemon output, audit trail) stay for a
// look afterwards.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

#include "ChildProcess.h"
#include "FreePort.h"
#include "LoginClient.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const char *const DAEMON_KEY = "CRASHKEY00000001";
const char *const NOT_INITIALIZED =
    "Device is not initialized, The password used to initialize the module is: ";
const char *const RESET_PASSWORD =
    "Device was reset, the password used to initialize the module is: ";
const char *const SERVING =
    "\xe5\x90\xaf\xe5\x8a\xa8rpc";  // the daemon's "RPC service started" line
const char *const TESTED = "The self-test was successful";
const char *const APPLICATION = "QELMWorkspace";
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// A sanitizer build looks for memory and thread faults, which a few trials show.
constexpr long DEFAULT_TRIALS = 5;
#else
constexpr long DEFAULT_TRIALS = 30;
#endif
constexpr int INIT = 0;
constexpr int RESET = 1;

std::string environment(const char *name) {
    const char *value = std::getenv(name);
    return value == nullptr ? "" : value;
}

long setting(const char *name, long fallback) {
    const std::string value = environment(name);
    return value.empty() ? fallback : std::strtol(value.c_str(), nullptr, 10);
}

std::string fileText(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

Bytes pattern(uint8_t seed, size_t size) {
    Bytes bytes(size);
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 7 + 1);
    return bytes;
}

// What a kind of trial saw after its restarts, and how long its operation
// took when it was not killed.
struct Tally {
    int oldState = 0;
    int newState = 0;
    std::vector<long> operationMs;

    // Twice the middle of the measured durations: the kills reach past the end
    // of most operations, and one slow run on a busy machine does not push
    // them all after it.
    long killWindowMs() const {
        if (operationMs.empty()) return 1;
        std::vector<long> sorted = operationMs;
        std::sort(sorted.begin(), sorted.end());
        return std::max(2 * sorted[sorted.size() / 2], 1L);
    }
};

// A folder with its own token root, lock file, audit sink and port, and the
// daemon running in it.
class World : public LoginClient {
  public:
    World() {
        char pattern[] = "/tmp/qelm-crash-XXXXXX";
        if (mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp");
        dir_ = pattern;
        std::filesystem::create_directory(dir_ + "/tokens");
        port_ = freeLoopbackPort();
        token("create " + std::string(DAEMON_KEY));
    }
    ~World() {
        kill();
        std::error_code ignored;
        if (std::getenv("QELM_CRASH_KEEP") == nullptr) std::filesystem::remove_all(dir_, ignored);
    }
    World(const World &) = delete;
    World &operator=(const World &) = delete;

    const std::string &dir() const { return dir_; }

    void token(const std::string &arguments) {
        const std::string command = "'" + std::string(CRASH_TEST_TOKEN_TOOL) + "' --root '" + dir_ +
                                    "/tokens' " + arguments + " >/dev/null 2>&1";
        const int status = std::system(command.c_str());
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << command;
    }

    // Starts the daemon and waits until it serves; the output of this run
    // begins at startOffset().
    void start() {
        startOffset_ = fileText(outPath()).size();
        ChildPlan plan;
        plan.program = CRASH_TEST_DAEMON;
        plan.arguments = {"qelm-daemon",         "-A", ADMIN_NAME, "-s", DAEMON_KEY, "-p",
                          std::to_string(port_), "-t", "3600"};
        plan.environment = environmentWith({
            {"SKF_TOKEN_ROOT", dir_ + "/tokens"},
            {"QELM_LOCK_FILE", dir_ + "/qelm-daemon.lock"},
            {"QELM_AUDIT_LOG", dir_ + "/audit.log"},
            {"QELM_AUDIT_SINK", "file"},
            // The integrity self-test checks the signed build-tree daemon.
            {"QELM_DAEMON_PATH", CRASH_TEST_DAEMON},
            {"QELM_CERT_DIR", CRASH_TEST_CERT_DIR},
        });
        plan.outputPath = outPath();
        plan.appendOutput = true;
        pid_ = spawnChild(plan);
        ASSERT_GT(pid_, 0);
        // Connecting before the server listens would leave the channel in
        // gRPC's reconnect back-off.
        const auto deadline = Clock::now() + 30s;
        while (output().find(SERVING) == std::string::npos && Clock::now() < deadline) {
            std::this_thread::sleep_for(10ms);
        }
        connect(port_);
        while (Clock::now() < deadline && state() < 0) std::this_thread::sleep_for(20ms);
        ASSERT_GE(state(), 0) << "the daemon does not serve:\n" << output();
    }

    void kill() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = 0;
    }

    // The daemon's output since its last start.
    std::string output() const { return fileText(outPath()).substr(startOffset_); }

    // GetState, or -1 when the daemon does not answer.
    int state() {
        grpc::ClientContext context;
        context.set_deadline(std::chrono::system_clock::now() + 1s);
        Empty request;
        GetStatReply reply;
        if (!manager_->GetState(&context, request, &reply).ok() || reply.ret() != 0) return -1;
        return static_cast<int>(reply.stat());
    }

    // Waits until the module is uninitialised (1) or ready after its
    // power-up self-test (3); answers 0 for a module that stays failed.
    int settledState() {
        const auto deadline = Clock::now() + 30s;
        int seen = -1;
        while (Clock::now() < deadline) {
            seen = state();
            if (seen == 1) return 1;
            if (seen == 3 && output().find(TESTED) != std::string::npos) return 3;
            std::this_thread::sleep_for(50ms);
        }
        return seen == 3 ? 3 : 0;
    }

    // The initialisation password that the daemon printed after marker since its start.
    std::string printedPassword(const char *marker) const {
        const std::string text = output();
        const size_t at = text.rfind(marker);
        if (at == std::string::npos) return "";
        const size_t begin = at + std::string(marker).size();
        return text.substr(begin, text.find('\n', begin) - begin);
    }

    std::unique_ptr<CertService::Stub> certs() { return CertService::NewStub(channel_); }
    ManagerService::Stub &manager() { return *manager_; }

    // A session of the administrator with the given password; token empty when refused.
    std::pair<OpenedSession, std::string> administrator(const std::string &password) {
        OpenedSession session = openSession();
        LoginResult result = login(session, ADMIN_NAME, password, true);
        return {session, result.ret == 0 ? result.token : std::string()};
    }

  private:
    std::string outPath() const { return dir_ + "/daemon.out"; }

    std::string dir_;
    int port_ = 0;
    pid_t pid_ = 0;
    size_t startOffset_ = 0;
};

// The operation's call on the world's stubs; true when the daemon answered ret 0.
template <class Reply, class Request, class Stub, class Method>
bool answeredZero(Stub &stub, Method method, const Request &request) {
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + 60s);
    Reply reply;
    return (stub.*method)(&context, request, &reply).ok() && reply.ret() == 0;
}

template <class Request>
Request withSession(const OpenedSession &session, const std::string &token) {
    Request request;
    request.set_sid(session.sid);
    request.set_token(token);
    return request;
}

// The calls of the certificate service that the checks make.
struct Store {
    World &world;
    OpenedSession session;
    std::string token;
    std::unique_ptr<CertService::Stub> stub;
    bool open = true;  // false once the daemon that holds the session is gone

    Store(World &w, const std::string &password) : world(w), stub(w.certs()) {
        auto [s, t] = w.administrator(password);
        session = s;
        token = t;
    }
    ~Store() {
        if (open) world.closeSession(session, token);
    }

    // The call, again while the module answers "not ready" because a
    // self-test is running.
    template <class Reply, class Request, class Call>
    Reply call(Call method, const Request &request) {
        const auto deadline = Clock::now() + 20s;
        for (;;) {
            grpc::ClientContext context;
            context.set_deadline(std::chrono::system_clock::now() + 30s);
            Reply reply;
            grpc::Status status = (stub.get()->*method)(&context, request, &reply);
            EXPECT_TRUE(status.ok()) << status.error_message();
            if (!status.ok() || reply.ret() != 6 || Clock::now() > deadline) return reply;
            std::this_thread::sleep_for(50ms);
        }
    }
    std::string list(bool white) {
        auto request = withSession<GeneralRequest>(session, token);
        ListInfoReply reply = white
                                  ? call<ListInfoReply>(&CertService::Stub::ListWhiteList, request)
                                  : call<ListInfoReply>(&CertService::Stub::ListTrustList, request);
        EXPECT_EQ(reply.ret(), 0);
        return reply.listcontent();
    }
    uint32_t add(bool white, const std::string &element) {
        auto request = withSession<AddToListReq>(session, token);
        request.set_element(element);
        return (white ? call<Ack>(&CertService::Stub::AddWhiteList, request)
                      : call<Ack>(&CertService::Stub::AddTrustList, request))
            .ret();
    }
    uint32_t remove(const std::string &element) {
        auto request = withSession<DelFromListReq>(session, token);
        request.set_element(element);
        return call<Ack>(&CertService::Stub::DelWhiteList, request).ret();
    }
    ImportCrlReq importRequest(const std::string &name, const Bytes &content) {
        auto request = withSession<ImportCrlReq>(session, token);
        request.set_filename(name);
        request.set_crl(std::string(content.begin(), content.end()));
        return request;
    }
    uint32_t importCrl(const std::string &name, const Bytes &content) {
        return call<Ack>(&CertService::Stub::ImportCRL, importRequest(name, content)).ret();
    }
    uint32_t deleteCrl(const std::string &name) {
        auto request = withSession<DelCrlReq>(session, token);
        request.set_filename(name);
        return call<Ack>(&CertService::Stub::DelCRL, request).ret();
    }
    std::string crls() {
        return call<ListInfoReply>(&CertService::Stub::ListCRL,
                                   withSession<GeneralRequest>(session, token))
            .listcontent();
    }
    // The stored content, empty when the export fails.
    Bytes exportCrl(const std::string &fileName) {
        auto request = withSession<ExportCrlReq>(session, token);
        request.set_filename(fileName);
        ExportCrlReply reply = call<ExportCrlReply>(&CertService::Stub::ExportCRL, request);
        return reply.ret() == 0 ? Bytes(reply.filecontent().begin(), reply.filecontent().end())
                                : Bytes();
    }
    ImportTrustedCertReq trustedRootRequest(const std::string &pem) {
        auto request = withSession<ImportTrustedCertReq>(session, token);
        request.set_certname(TRUSTED_ROOT_CA);
        request.set_certcontent(pem);
        return request;
    }
    uint32_t importTrustedRoot(const std::string &pem) {
        return call<Ack>(&CertService::Stub::ImportTrustedCert, trustedRootRequest(pem)).ret();
    }
    std::string exportTrustedRoot() {
        auto request = withSession<ExportTrustedCertReq>(session, token);
        request.set_certname(TRUSTED_ROOT_CA);
        ExportTrustedCertReply reply =
            call<ExportTrustedCertReply>(&CertService::Stub::ExportTrustedCert, request);
        return reply.ret() == 0 ? reply.certcontent() : "<" + std::to_string(reply.ret()) + ">";
    }
    // The device certificate of the installed files, with its issuer.
    uint32_t verifyDevice() {
        const std::string certs = CRASH_TEST_CERT_DIR;
        VerifyCertChainReq request;
        request.set_cert(fileText(certs + "/integrity/certs/Corvane-DEV-SIGNATURE.pem"));
        request.add_middlecerts(fileText(certs + "/trusted-certificates/Corvane-ROOT.pem"));
        return call<Ack>(&CertService::Stub::VerifyCertificateChain, request).ret();
    }
};

bool contains(const std::string &text, const std::string &what) {
    return text.find(what) != std::string::npos;
}

// Users beside the administrator: one that every trial keeps, one that an
// account-change trial adds or deletes.
const char *const KEPT_USER = "CRASHUSER0000001";
const char *const TOGGLED_USER = "CRASHUSER0000002";
const char *const USER_PASSWORD = "Us3r#Crash9x";

// The administrator's account calls, in a session with a session key (a new
// password travels under it).
struct Accounts {
    World &world;
    OpenedSession session;
    LoginResult admin;
    bool open = true;  // false once the daemon that holds the session is gone

    Accounts(World &w, const std::string &password) : world(w) {
        session = w.openSession();
        admin = w.login(session, ADMIN_NAME, password);
    }
    ~Accounts() {
        if (open) world.closeSession(session, admin.token);
    }
    AddUserReq addRequest(const std::string &name, const std::string &password) {
        auto request = withSession<AddUserReq>(session, admin.token);
        request.set_newusername(name);
        for (uint8_t byte : sm4Reference(false, true, true, admin.sessionKey, {},
                                         Bytes(password.begin(), password.end()))) {
            request.add_blob(byte);
        }
        return request;
    }
    DeleteUserReq deleteRequest(const std::string &name) {
        auto request = withSession<DeleteUserReq>(session, admin.token);
        request.set_username(name);
        return request;
    }
    bool add(const std::string &name, const std::string &password) {
        return answeredZero<Ack>(world.manager(), &ManagerService::Stub::AddUser,
                                 addRequest(name, password));
    }
    bool remove(const std::string &name) {
        return answeredZero<Ack>(world.manager(), &ManagerService::Stub::DeleteUser,
                                 deleteRequest(name));
    }
};

// The result of a login in a session of its own.
uint32_t loginResult(World &w, const std::string &name, const std::string &password) {
    OpenedSession session = w.openSession();
    LoginResult result = w.login(session, name, password, true);
    w.closeSession(session, result.token);
    return result.ret;
}

class CrashTest : public ::testing::Test {
  protected:
    void SetUp() override {
        world_ = std::make_unique<World>();
        random_.seed(static_cast<unsigned>(setting("QELM_CRASH_SEED", 20240611)));
    }
    void TearDown() override {
        if (tally_.oldState + tally_.newState > 0) {
            std::printf("%s: %d trials, %d old state, %d new state, kills within %ld ms\n",
                        ::testing::UnitTest::GetInstance()->current_test_info()->name(),
                        tally_.oldState + tally_.newState, tally_.oldState, tally_.newState,
                        tally_.killWindowMs());
        }
        world_.reset();
    }

    // A blank key provisioned through the daemon, which then serves it.
    void provisioned() {
        World &w = *world_;
        w.start();
        ASSERT_EQ(w.settledState(), 1) << w.output();
        provisionWith(w.printedPassword(NOT_INITIALIZED));
    }

    void provisionWith(const std::string &initPassword) {
        World &w = *world_;
        ASSERT_FALSE(initPassword.empty()) << "no initialisation password:\n" << w.output();
        auto [session, token] = w.administrator(initPassword);
        ASSERT_FALSE(token.empty()) << w.output();
        ASSERT_EQ(
            w.initialize(session, token, INIT, initPassword, DEVICE_AUTH_CODE, ADMIN_PASSWORD), 0u)
            << w.output();
        // Ready, or already in the first self-test after it.
        EXPECT_GE(w.state(), 2);
    }

    // Runs the operation and SIGKILLs the daemon after a random delay within
    // the operation's duration (Tally::killWindowMs).
    void killDuring(const std::function<bool()> &operation) {
        std::uniform_int_distribution<long> delay(0, tally_.killWindowMs());
        const long killAfter = delay(random_);
        auto call = std::async(std::launch::async, operation);
        call.wait_for(std::chrono::milliseconds(killAfter));
        world_->kill();
        call.get();
    }

    // Times the operation once without a kill.
    void measure(const std::function<bool()> &operation) {
        const auto started = Clock::now();
        ASSERT_TRUE(operation());
        tally_.operationMs.push_back(
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count());
    }

    // The daemon started again; fails the test unless the module is usable.
    int restarted() {
        World &w = *world_;
        w.start();
        const int state = w.settledState();
        EXPECT_NE(state, 0) << "module unusable after the restart:\n" << w.output();
        return state;
    }

    int trials() const { return static_cast<int>(setting("QELM_CRASH_TRIALS", DEFAULT_TRIALS)); }

    std::unique_ptr<World> world_;
    std::mt19937 random_;
    Tally tally_;
};

TEST_F(CrashTest, Initialization) {
    provisioned();
    World &w = *world_;
    const std::string trustedRoot =
        fileText(std::string(CRASH_TEST_CERT_DIR) + "/trusted-rootca/ROOTCA.cer");
    uint32_t verified = 0;
    {
        Store store(w, ADMIN_PASSWORD);
        verified = store.verifyDevice();
    }
    int calibrations = 3;  // INITs that show how long one takes
    for (int trial = 0; trial < trials() && !HasFailure(); ++trial) {
        SCOPED_TRACE("trial " + std::to_string(trial));
        // Back to a blank key.
        auto [session, token] = w.administrator(ADMIN_PASSWORD);
        ASSERT_FALSE(token.empty());
        ASSERT_EQ(w.initialize(session, token, RESET, ADMIN_PASSWORD, DEVICE_AUTH_CODE, ""), 0u);
        const std::string initPassword = w.printedPassword(RESET_PASSWORD);
        auto [initSession, initToken] = w.administrator(initPassword);
        ASSERT_FALSE(initToken.empty());
        const InitializeReq request = initializeRequest(initSession, initToken, INIT, initPassword,
                                                        DEVICE_AUTH_CODE, ADMIN_PASSWORD);
        auto operation = [&] {
            return answeredZero<Ack>(w.manager(), &ManagerService::Stub::Initialize, request);
        };
        if (calibrations > 0) {
            measure(operation);
            --calibrations;
            --trial;
            continue;
        }
        killDuring(operation);

        const int state = restarted();
        ASSERT_NE(state, 0);
        if (state == 1) {
            ++tally_.oldState;
            provisionWith(w.printedPassword(NOT_INITIALIZED));
        } else {
            ++tally_.newState;
        }
        Store store(w, ADMIN_PASSWORD);
        ASSERT_FALSE(store.token.empty()) << "the administrator's password does not log in";
        EXPECT_EQ(store.exportTrustedRoot(), trustedRoot);
        EXPECT_EQ(store.verifyDevice(), verified);
    }
}

void expectListsAndVerification(Store &store, const std::string &whiteList, uint32_t verified) {
    EXPECT_EQ(store.list(true), whiteList);
    EXPECT_EQ(store.list(false), "issuer.example");
    // The white list holds no name of the device certificate: a verification
    // that passed would show a list that did not load.
    EXPECT_EQ(store.verifyDevice(), verified);
}

// A store with a white and a trusted list, and what a verification answers with it.
uint32_t prepareLists(Store &store) {
    EXPECT_EQ(store.add(true, "kept.example"), 0u);
    EXPECT_EQ(store.add(false, "issuer.example"), 0u);
    const uint32_t verified = store.verifyDevice();
    EXPECT_EQ(verified, 0x400Eu);
    return verified;
}

TEST_F(CrashTest, FirstCrlImport) {
    provisioned();
    World &w = *world_;
    const Bytes content = pattern(0x11, 1500);
    uint32_t verified = 0;
    {
        Store store(w, ADMIN_PASSWORD);
        verified = prepareLists(store);
        for (int i = 0; i < 3; ++i) {
            measure([&] { return store.importCrl("first", content) == 0; });
            ASSERT_EQ(store.deleteCrl("first"), 0u);
        }
    }
    for (int trial = 0; trial < trials() && !HasFailure(); ++trial) {
        SCOPED_TRACE("trial " + std::to_string(trial));
        {
            Store store(w, ADMIN_PASSWORD);
            ASSERT_FALSE(store.token.empty());
            // Whatever the trial before left under the name goes, readable or not.
            const uint32_t deleted = store.deleteCrl("first");
            EXPECT_TRUE(deleted == 0 || deleted == 0x5002u) << std::hex << deleted;
            ASSERT_FALSE(contains(store.crls(), "C-CRL-first"));
            const ImportCrlReq request = store.importRequest("first", content);
            killDuring([&] {
                return answeredZero<Ack>(*store.stub, &CertService::Stub::ImportCRL, request);
            });
            store.open = false;
        }
        ASSERT_EQ(restarted(), 3);
        Store store(w, ADMIN_PASSWORD);
        if (contains(store.crls(), "C-CRL-first\n")) {
            ++tally_.newState;
            EXPECT_EQ(store.exportCrl("C-CRL-first"), content);
        } else {
            ++tally_.oldState;
        }
        expectListsAndVerification(store, "kept.example", verified);
    }
}

TEST_F(CrashTest, CrlReplacement) {
    provisioned();
    World &w = *world_;
    const Bytes contents[] = {pattern(0x21, 1400), pattern(0x42, 1700)};
    int current = 0;
    uint32_t verified = 0;
    {
        Store store(w, ADMIN_PASSWORD);
        verified = prepareLists(store);
        ASSERT_EQ(store.importCrl("replaced", contents[0]), 0u);
        for (int i = 0; i < 4; ++i) {
            current = 1 - current;
            measure([&] { return store.importCrl("replaced", contents[current]) == 0; });
        }
    }
    for (int trial = 0; trial < trials() && !HasFailure(); ++trial) {
        SCOPED_TRACE("trial " + std::to_string(trial));
        const int next = 1 - current;
        {
            Store store(w, ADMIN_PASSWORD);
            ASSERT_FALSE(store.token.empty());
            const ImportCrlReq request = store.importRequest("replaced", contents[next]);
            killDuring([&] {
                return answeredZero<Ack>(*store.stub, &CertService::Stub::ImportCRL, request);
            });
            store.open = false;
        }
        ASSERT_EQ(restarted(), 3);
        Store store(w, ADMIN_PASSWORD);
        // The key has room for the old CRL beside the new one: the old one
        // stays until the new one is whole, so a cut never loses it.
        const Bytes stored = store.exportCrl("C-CRL-replaced");
        if (stored == contents[next]) {
            ++tally_.newState;
            current = next;
        } else {
            ASSERT_EQ(stored, contents[current]) << "neither the old nor the new CRL";
            ++tally_.oldState;
        }
        expectListsAndVerification(store, "kept.example", verified);
    }
}

TEST_F(CrashTest, WhiteListChange) {
    provisioned();
    World &w = *world_;
    const std::string lists[] = {"kept.example", "kept.example\ntoggle.example"};
    int current = 0;
    uint32_t verified = 0;
    {
        Store store(w, ADMIN_PASSWORD);
        verified = prepareLists(store);
        for (int i = 0; i < 4; ++i) {
            measure([&] {
                return (current == 0 ? store.add(true, "toggle.example")
                                     : store.remove("toggle.example")) == 0;
            });
            current = 1 - current;
        }
    }
    for (int trial = 0; trial < trials() && !HasFailure(); ++trial) {
        SCOPED_TRACE("trial " + std::to_string(trial));
        {
            Store store(w, ADMIN_PASSWORD);
            ASSERT_FALSE(store.token.empty());
            auto add = withSession<AddToListReq>(store.session, store.token);
            auto remove = withSession<DelFromListReq>(store.session, store.token);
            add.set_element("toggle.example");
            remove.set_element("toggle.example");
            killDuring([&] {
                return current == 0
                           ? answeredZero<Ack>(*store.stub, &CertService::Stub::AddWhiteList, add)
                           : answeredZero<Ack>(*store.stub, &CertService::Stub::DelWhiteList,
                                               remove);
            });
            store.open = false;
        }
        ASSERT_EQ(restarted(), 3);
        Store store(w, ADMIN_PASSWORD);
        const std::string list = store.list(true);
        if (list == lists[1 - current]) {
            ++tally_.newState;
            current = 1 - current;
        } else {
            EXPECT_EQ(list, lists[current]) << "neither the old nor the new list";
            ++tally_.oldState;
        }
        expectListsAndVerification(store, lists[current], verified);
    }
}

// A key holding a CRL file that was created but never written (what a kill
// during a first import could leave): the daemon starts with its lists, says
// which CRL it skipped and removes it, so that the name can be imported again.
TEST_F(CrashTest, StartsOnAKeyWithAnUnwrittenCrl) {
    provisioned();
    World &w = *world_;
    uint32_t verified = 0;
    {
        Store store(w, ADMIN_PASSWORD);
        verified = prepareLists(store);
        ASSERT_EQ(store.importCrl("whole", pattern(0x33, 900)), 0u);
    }
    w.kill();
    const std::string zeros = w.dir() + "/zeros";
    std::ofstream(zeros, std::ios::binary) << std::string(900, '\0');
    // The file as created and never written, and the mark its write leaves
    // until it is complete.
    for (const char *name : {"C-CRL-torn", "~-CRL-torn"}) {
        w.token("file put " + std::string(DAEMON_KEY) + " " + APPLICATION + " " + name +
                " --read 255 --write 1 < '" + zeros + "'");
    }

    ASSERT_EQ(restarted(), 3);
    EXPECT_TRUE(contains(w.output(), "CRL file C-CRL-torn was not completely written, skipped."))
        << w.output();
    EXPECT_TRUE(contains(w.output(), "Initialize cert successful.")) << w.output();
    Store store(w, ADMIN_PASSWORD);
    EXPECT_EQ(store.crls(), "C-CRL-whole\n");
    expectListsAndVerification(store, "kept.example", verified);
    // The load removed the file with its mark: the name is free again.
    EXPECT_EQ(store.deleteCrl("torn"), 0x5002u);
    EXPECT_EQ(store.importCrl("torn", pattern(0x44, 300)), 0u);
    EXPECT_EQ(store.exportCrl("C-CRL-torn"), pattern(0x44, 300));
    // A list change keeps what the key held.
    EXPECT_EQ(store.add(true, "zed"), 0u);
    EXPECT_EQ(store.list(true), "kept.example\nzed");
}

// A trusted CA slot replaced: the slot holds the old or the new certificate
// after every kill, and the module comes back Working with the administrator
// and a user able to log in.
TEST_F(CrashTest, TrustedCaReplacement) {
    provisioned();
    World &w = *world_;
    const std::string certs = CRASH_TEST_CERT_DIR;
    const std::string roots[] = {fileText(certs + "/trusted-rootca/ROOTCA.cer"),
                                 fileText(certs + "/trusted-rootca/DeviceROOT.cer")};
    int current = 0;
    {
        Accounts accounts(w, ADMIN_PASSWORD);
        ASSERT_TRUE(accounts.add(KEPT_USER, USER_PASSWORD));
    }
    {
        Store store(w, ADMIN_PASSWORD);
        ASSERT_EQ(store.exportTrustedRoot(), roots[current]);
        for (int i = 0; i < 4; ++i) {
            current = 1 - current;
            measure([&] { return store.importTrustedRoot(roots[current]) == 0; });
        }
    }
    for (int trial = 0; trial < trials() && !HasFailure(); ++trial) {
        SCOPED_TRACE("trial " + std::to_string(trial));
        const int next = 1 - current;
        {
            Store store(w, ADMIN_PASSWORD);
            ASSERT_FALSE(store.token.empty());
            const ImportTrustedCertReq request = store.trustedRootRequest(roots[next]);
            killDuring([&] {
                return answeredZero<Ack>(*store.stub, &CertService::Stub::ImportTrustedCert,
                                         request);
            });
            store.open = false;
        }
        ASSERT_EQ(restarted(), 3) << w.output();
        EXPECT_EQ(loginResult(w, ADMIN_NAME, ADMIN_PASSWORD), 0u);
        EXPECT_EQ(loginResult(w, KEPT_USER, USER_PASSWORD), 0u);
        Store store(w, ADMIN_PASSWORD);
        const std::string slot = store.exportTrustedRoot();
        if (slot == roots[next]) {
            ++tally_.newState;
            current = next;
        } else {
            ASSERT_EQ(slot, roots[current]) << "neither the old nor the new certificate";
            ++tally_.oldState;
        }
    }
}

// A user added or deleted beside a user who stays: after every kill the
// records are the old or the new ones, and the administrator and the kept user
// log in.
TEST_F(CrashTest, AccountChange) {
    provisioned();
    World &w = *world_;
    bool present = false;  // whether the toggled user has a record
    {
        Accounts accounts(w, ADMIN_PASSWORD);
        ASSERT_TRUE(accounts.add(KEPT_USER, USER_PASSWORD));
        for (int i = 0; i < 4; ++i) {
            measure([&] {
                return present ? accounts.remove(TOGGLED_USER)
                               : accounts.add(TOGGLED_USER, USER_PASSWORD);
            });
            present = !present;
        }
    }
    for (int trial = 0; trial < trials() && !HasFailure(); ++trial) {
        SCOPED_TRACE("trial " + std::to_string(trial));
        {
            Accounts accounts(w, ADMIN_PASSWORD);
            ASSERT_FALSE(accounts.admin.token.empty());
            const AddUserReq add = accounts.addRequest(TOGGLED_USER, USER_PASSWORD);
            const DeleteUserReq remove = accounts.deleteRequest(TOGGLED_USER);
            killDuring([&] {
                return present ? answeredZero<Ack>(w.manager(), &ManagerService::Stub::DeleteUser,
                                                   remove)
                               : answeredZero<Ack>(w.manager(), &ManagerService::Stub::AddUser,
                                                   add);
            });
            accounts.open = false;
        }
        ASSERT_EQ(restarted(), 3) << w.output();
        EXPECT_EQ(loginResult(w, ADMIN_NAME, ADMIN_PASSWORD), 0u);
        EXPECT_EQ(loginResult(w, KEPT_USER, USER_PASSWORD), 0u);
        const uint32_t toggled = loginResult(w, TOGGLED_USER, USER_PASSWORD);
        ASSERT_TRUE(toggled == 0 || toggled == 0x200Au) << std::hex << toggled;
        const bool now = toggled == 0;
        if (now == present) {
            ++tally_.oldState;
        } else {
            ++tally_.newState;
            present = now;
        }
    }
}

}  // namespace

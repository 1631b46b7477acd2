/*
 * Runs the console and the daemon's services in one process, so that a command line travels
 * through the client and a loopback gRPC connection to a service and its printed answer comes back
 * as a string. The two simulated keys, the manager and the server are made once per process and
 * shared by every suite; the daemon's state and sessions are reset around each test. The client's
 * key must be prepared before the first login, because the login wraps the session key for the
 * public key read from it. The OpenSSL helpers at the end build reference keys and points
 * independently of the services.
 */
#include "CollectorFixture.h"

#include <grpcpp/grpcpp.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <regex>
#include <stdexcept>

#include "Client.h"
#include "RoleManager/PinArchive.h"
#include "Session/RoleType.h"
#include "Session/SessionManager.h"
#include "TokenFixture.h"
#include "USBKey.h"
#include "command/CommandTable.h"
#include "manager/Manager.h"
#include "manager/ModuleState.h"
#include "server/CryptoServiceImpl.h"
#include "server/DataCollectorServiceImpl.h"
#include "server/SessionServiceImpl.h"
#include "server/TlcpSessionServiceImpl.h"

// gRPC's DNS resolver keeps a few bytes in c-ares for the life of the process
// once "localhost" has been resolved, and the console connects by that name.
extern "C" const char *__lsan_default_suppressions() { return "leak:libcares.so\n"; }

namespace clientcollector {

namespace {

const char *ADMIN_PIN = "AdminPin00000001";
const char *USER_PIN = "UserPin000000001";
const char *CLIENT_SERIAL = "COLLECTCLIENT001";
const char *CLIENT_PIN = "123456";
const char *TEST_TOKEN = "6f1c2d3e-0000-4000-8000-00000000c011";

// The key library takes non-const strings. The callee must not write through the pointer, because
// the arguments are string literals.
LPSTR text(const char *value) { return reinterpret_cast<LPSTR>(const_cast<char *>(value)); }

// Filled once by prepareClientKey() and afterwards only read, by the login running in the server's
// threads.
ECCPUBLICKEYBLOB clientEncryptionKey;

// Stands in for the daemon's login: the session of the request becomes a
// user session with a fresh session key on the daemon's key, and that key
// goes back wrapped to the client key's encryption key.
class StandInLogin final : public ManagerService::Service {
  public:
    grpc::Status Login(grpc::ServerContext *, const LoginReq *request, LoginReply *reply) override {
        std::shared_ptr<Session> session = managerInstance->sessionManager->getSession(request->sid());
        if (session == nullptr) {
            // An unknown session is reported in the reply under an OK status, as a result of the
            // service, whereas a failure to make the key below ends the call itself with an
            // INTERNAL status.
            reply->set_ret(5);
            return grpc::Status::OK;
        }
        const Bytes key = randomBytes(16);
        HANDLE keyObject = nullptr;
        // The cipher bytes run past the end of the struct, so 64 more bytes are reserved, enough
        // for the 16 that are wrapped. The alignment is needed because the byte array is accessed
        // as a struct.
        alignas(8) BYTE image[sizeof(ECCCIPHERBLOB) + 64] = {};
        auto *wrapped = reinterpret_cast<ECCCIPHERBLOB *>(image);
        DEVHANDLE device = tokenKey().device;
        // The same 16 bytes are loaded into the daemon's device and encrypted for the client,
        // which is what lets both sides work with one key afterwards.
        if (SKF_SetSymmKey(device, const_cast<BYTE *>(key.data()), SGD_SM4_ECB, &keyObject) != 0 ||
            SKF_ExtECCEncrypt(device, &clientEncryptionKey, const_cast<BYTE *>(key.data()), 16,
                              wrapped) != 0) {
            return grpc::Status(grpc::StatusCode::INTERNAL, "session key not made");
        }
        {
            // Other service calls may use the session at the same time, so key, token and role
            // change together under its lock.
            std::lock_guard<std::mutex> lock(session->fieldMutex);
            // A second login on the same session replaces the key; the old handle has to be closed
            // first or it would be lost.
            if (session->sessionKey != nullptr) SKF_CloseHandle(session->sessionKey);
            session->sessionKey = keyObject;
            session->token = TEST_TOKEN;
            session->role = ROLE_USER;
        }
        reply->set_token(TEST_TOKEN);
        EccCipherBlob *out = reply->mutable_cipherdata();
        // Both coordinates are sent as their full 64-byte fields, one list element per byte, while
        // only CipherLen bytes of the cipher are sent.
        for (int i = 0; i < 64; ++i) out->add_xcoordinate(wrapped->XCoordinate[i]);
        for (int i = 0; i < 64; ++i) out->add_ycoordinate(wrapped->YCoordinate[i]);
        for (int i = 0; i < 32; ++i) out->add_hash(wrapped->HASH[i]);
        out->set_cipherlen(wrapped->CipherLen);
        for (ULONG i = 0; i < wrapped->CipherLen; ++i) out->add_cipher(wrapped->Cipher[i]);
        return grpc::Status::OK;
    }
};

struct TestServer {
    SessionServiceImpl sessions;
    CryptoServiceImpl crypto;
    DataCollectorServiceImpl collector;
    TlcpServiceImpl tlcp;
    StandInLogin login;
    // Declared after the services so that it is destroyed before them: the server keeps plain
    // pointers to the registered services, which must outlive it.
    std::unique_ptr<grpc::Server> server;
    int port = 0;
};

TestServer &testServer() {
    static TestServer instance;
    // Later calls find the server running and return the same instance.
    if (instance.server == nullptr) {
        grpc::ServerBuilder builder;
        // Port 0 lets the system pick a free one. The number is written to instance.port when the
        // server starts, so it is not known before BuildAndStart() returns.
        builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &instance.port);
        builder.RegisterService(&instance.sessions);
        builder.RegisterService(&instance.crypto);
        builder.RegisterService(&instance.collector);
        builder.RegisterService(&instance.tlcp);
        builder.RegisterService(&instance.login);
        instance.server = builder.BuildAndStart();
        if (instance.server == nullptr || instance.port == 0) {
            throw std::runtime_error("test server did not start");
        }
    }
    return instance;
}

void prepareClientKey(const std::string &root) {
    ASSERT_EQ(tokenTool("--root '" + root + "' create " + CLIENT_SERIAL), 0);
    const char *code = "1234567812345678";
    // The code is copied without its terminating zero, exactly 16 bytes.
    ASSERT_EQ(ClientCommand::USBKey::initDevice(ClientCommand::USBKey::INIT, CLIENT_SERIAL,
                                                std::vector<uint8_t>(code, code + 16), CLIENT_PIN,
                                                ""),
              0u);
    DEVHANDLE dev = nullptr;
    HAPPLICATION app = nullptr;
    HCONTAINER container = nullptr;
    ASSERT_EQ(SKF_ConnectDev(text(CLIENT_SERIAL), &dev), 0u);
    ASSERT_EQ(SKF_OpenApplication(dev, text("corvane-client-application"), &app), 0u);
    ASSERT_EQ(SKF_OpenContainer(app, text("corvane-client-container"), &container), 0u);
    // Tells the export how large the buffer is; the call overwrites it with the length written.
    ULONG length = sizeof clientEncryptionKey;
    // FALSE selects the encryption key pair of the container, not the signing pair. EXPECT is used
    // instead of ASSERT so that the handles below are closed even if the export fails.
    EXPECT_EQ(SKF_ExportPublicKey(container, FALSE,
                                  reinterpret_cast<BYTE *>(&clientEncryptionKey), &length),
              0u);
    SKF_CloseContainer(container);
    SKF_CloseApplication(app);
    SKF_DisConnectDev(dev);
}

}  // namespace

int serverPort() { return testServer().port; }

void ConsoleTest::SetUpTestSuite() {
    // Every suite of the program shares the keys and the server: made once.
    static bool prepared = false;
    // Set only after the last step, so a failure on the way makes the next suite try again.
    if (prepared) return;
    TokenKey &key = tokenKey();
    if (managerInstance == nullptr) managerInstance = Manager::create();
    // The user PIN archive is written with administrator rights, as provisioning does.
    ASSERT_EQ(SKF_VerifyPIN(key.application, ADMIN_TYPE, text(ADMIN_PIN), nullptr), SAR_OK);
    ASSERT_EQ(recordPinCode(ROLE_USER, USER_PIN, key.application), 0u);
    // Comes before the server starts, so no login can meet an empty encryption key.
    ASSERT_NO_FATAL_FAILURE(prepareClientKey(key.root));
    testServer();
    prepared = true;
}

// Starts each test from a ready daemon without sessions, whatever the previous test left behind.
void ConsoleTest::SetUp() {
    Manager::setState(STATE_READY);
    managerInstance->sessionManager->removeAllSessions();
    ClientCommand::installCommands(console);
    // Outside a test (the benchmark program) the folder is named "bench".
    const ::testing::TestInfo *test = ::testing::UnitTest::GetInstance()->current_test_info();
    folder = tokenKey().root + "/" + (test != nullptr ? test->name() : "bench");
    for (char &c : folder) {
        if (c == '\\') c = '_';
    }
    std::filesystem::create_directories(folder);
}

void ConsoleTest::TearDown() {
    // The client is a global that SetUp() does not clear; left open, it would give the next test a
    // session it did not ask for.
    ClientCommand::gClient.reset();
    managerInstance->sessionManager->removeAllSessions();
    Manager::setState(STATE_READY);
}

// Only one capture per stream can be active at a time, so calls must not be nested, and both
// captures are taken back before returning.
Printed ConsoleTest::run(const std::string &line) {
    Printed printed;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    printed.result = console.executeCommand(line);
    // The services log to the same standard output: keep only the console's part.
    static const std::regex daemonRecord(R"(\[[A-Z]+\]: [^\n]*\n)");
    // A record such as "[INFO]: started" is removed with its line feed, while "[SM3 digest] 3
    // groups" stays, because its brackets hold more than capital letters. Standard error is not
    // filtered.
    printed.out = std::regex_replace(testing::internal::GetCapturedStdout(), daemonRecord, "");
    printed.err = testing::internal::GetCapturedStderr();
    return printed;
}

void ConsoleTest::openAndLogin() {
    Printed opened = run(std::string("open -d ") + CLIENT_SERIAL + " --pin " + CLIENT_PIN +
                         " -p " + std::to_string(serverPort()));
    ASSERT_EQ(opened.result, 0) << opened.out << opened.err;
    Printed logged = run("login -p \"Any#Passw0rd\"");
    ASSERT_EQ(logged.result, 0) << logged.out << logged.err;
}

std::string ConsoleTest::outputPath(const std::string &name) const { return folder + "/" + name; }

Pkey sm2KeyPair(const Bytes &x, const Bytes &y, const Bytes &d) {
    // OpenSSL expects the uncompressed form, a leading 04 and then X and Y, 65 bytes in all.
    Bytes point{0x04};
    point.insert(point.end(), x.begin(), x.end());
    point.insert(point.end(), y.begin(), y.end());
    BIGNUM *scalar = BN_bin2bn(d.data(), static_cast<int>(d.size()), nullptr);
    OSSL_PARAM_BLD *build = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_utf8_string(build, OSSL_PKEY_PARAM_GROUP_NAME, "SM2", 0);
    OSSL_PARAM_BLD_push_octet_string(build, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
    OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_PRIV_KEY, scalar);
    // The builder has kept only pointers to the point and the scalar; they are copied here, so
    // both must stay alive up to this call.
    OSSL_PARAM *params = OSSL_PARAM_BLD_to_param(build);
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr);
    EVP_PKEY *key = nullptr;
    const bool ok = ctx != nullptr && EVP_PKEY_fromdata_init(ctx) == 1 &&
                    EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_KEYPAIR, params) == 1;
    // Everything is released before the result is looked at, so the exception below leaks nothing.
    // The scalar is wiped as well as freed because it is a private key.
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(build);
    BN_clear_free(scalar);
    if (!ok) throw std::runtime_error("SM2 key pair not accepted by OpenSSL");
    return Pkey(key);
}

Bytes sm2PublicPoint(const Bytes &d) {
    EC_GROUP *group = EC_GROUP_new_by_curve_name(NID_sm2);
    BIGNUM *scalar = BN_bin2bn(d.data(), static_cast<int>(d.size()), nullptr);
    EC_POINT *point = EC_POINT_new(group);
    Bytes out(65);
    // The scalar stands in the generator's place of the argument list and no other point is given,
    // so the result is d x G. The export returns the number of bytes written, which must be all
    // 65.
    const bool ok = EC_POINT_mul(group, point, scalar, nullptr, nullptr, nullptr) == 1 &&
                    EC_POINT_point2oct(group, point, POINT_CONVERSION_UNCOMPRESSED, out.data(),
                                       out.size(), nullptr) == out.size();
    EC_POINT_free(point);
    BN_clear_free(scalar);
    EC_GROUP_free(group);
    if (!ok) throw std::runtime_error("SM2 point multiplication failed");
    return out;
}

}  // namespace clientcollector

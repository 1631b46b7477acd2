#include "LoginFixture.h"

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "Initialize/ApplicationObjects.h"
#include "KeyManager/DeviceHandles.h"
#include "Payload/LoginCrypto.h"
#include "RoleManager/AdminStatus.h"
#include "main/DaemonOptions.h"
#include "manager/Manager.h"
#include "manager/ModuleState.h"
#include "Session/SessionManager.h"
#include "server/RpcServer.h"
#include "util/Constants.h"

const char *const ADMIN_NAME = "ADMINKEY00000001";
const char *const DEVICE_AUTH_CODE = "1234567812345678";
const char *const ADMIN_PASSWORD = "Qx7#mP2$vL9!";

namespace {

// The initialisation password of a blank module in these tests.
const char *const INIT_PASSWORD = "Init#Pass0rdX9!k";

std::unique_ptr<RpcServer> &server() {
    static std::unique_ptr<RpcServer> instance;
    return instance;
}

template <class Field>
Bytes bytesOf(const Field &field) {
    return Bytes(field.begin(), field.end());
}

template <class Field>
void fill(Field *field, const Bytes &bytes) {
    for (uint8_t byte : bytes) field->Add(byte);
}

int64_t unixNow() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

Bytes loginCipher(const std::string &name, const std::string &password, const Bytes &plain) {
    std::string key;
    std::string iv;
    EXPECT_TRUE(payload::deriveKeyIv(name, password, &key, &iv));
    return sm4Reference(true, true, true, Bytes(key.begin(), key.end()),
                        Bytes(iv.begin(), iv.end()), plain);
}

std::string auditTrailText() {
    std::ifstream in(std::getenv("QELM_AUDIT_LOG"));
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void DaemonFixture::SetUp() {
    char pattern[] = "/tmp/qelm-login-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    setenv("SKF_TOKEN_ROOT", root_.c_str(), 1);
    serial_ = "DAEMONKEY0000001";
    tokenTool("create " + serial_);

    DEVHANDLE device = nullptr;
    ASSERT_EQ(SKF_ConnectDev(reinterpret_cast<LPSTR>(const_cast<char *>(serial_.c_str())), &device),
              SAR_OK);
    deviceHandles.clearAll();
    deviceHandles.hDev = device;

    if (managerInstance == nullptr) managerInstance = Manager::create();
    managerInstance->sessionManager->removeAllSessions();
    // What an earlier test of the program changed, as a starting daemon has it.
    managerInstance->sessionManager->defaultTimeout = SESSION_DEFAULT_TIMEOUT;
    adminAccountName = ADMIN_NAME;
    Manager::setAdminName(ADMIN_NAME);
    Manager::setInitPassword(INIT_PASSWORD);
    Manager::setInitPasswordRetries(INIT_PASSWORD_RETRIES);
    Manager::setDeviceConnected(1);
    Manager::setState(STATE_UNINITIALIZED);
    setAdminStatus(-1);
    setCurrentUserName("");

    if (server() == nullptr) server() = RpcServer::start("127.0.0.1:0");
    ASSERT_NE(server(), nullptr);
    auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(server()->port()),
                                       grpc::InsecureChannelCredentials());
    manager_ = ManagerService::NewStub(channel);
    sessions_ = SessionService::NewStub(channel);
    clientKey_ = generateSm2Key();
}

void DaemonFixture::TearDown() {
    if (managerInstance != nullptr) managerInstance->sessionManager->removeAllSessions();
    DEVHANDLE device = deviceHandles.hDev.load();
    deviceHandles.clearAll();
    if (device != nullptr) SKF_DisConnectDev(device);
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
}

void DaemonFixture::tokenTool(const std::string &arguments) {
    const char *tool = std::getenv("SKF_TOKEN_TOOL");
    ASSERT_NE(tool, nullptr) << "SKF_TOKEN_TOOL is not set";
    const std::string command = std::string("'") + tool + "' --root '" + root_ + "' " + arguments +
                                " >/dev/null 2>&1";
    const int status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << command;
}

bool DaemonFixture::keyHasApplication() {
    return objectExists(static_cast<int>(ObjectKind::APPLICATION), APPLICATION_NAME, deviceHandles);
}

OpenedSession DaemonFixture::openSession() {
    grpc::ClientContext context;
    Empty request;
    OpenSessionReply reply;
    grpc::Status status = sessions_->OpenSession(&context, request, &reply);
    EXPECT_TRUE(status.ok()) << status.error_message();
    EXPECT_EQ(reply.ret(), 0u);
    return OpenedSession{reply.sid(), bytesOf(reply.salt())};
}

void DaemonFixture::closeSession(const OpenedSession &session, const std::string &token) {
    grpc::ClientContext context;
    GeneralRequest request;
    request.set_sid(session.sid);
    request.set_token(token);
    Ack reply;
    EXPECT_TRUE(sessions_->CloseSession(&context, request, &reply).ok());
}

LoginResult DaemonFixture::login(const OpenedSession &session, const std::string &name,
                                 const std::string &password, bool noSessKey, int clockLag) {
    const ECCPUBLICKEYBLOB publicKey = publicBlobOf(clientKey_.get());
    const Bytes token = payload::buildLoginToken(session.salt, unixNow() - clockLag, publicKey);
    LoginReq request;
    request.set_username(name);
    request.set_sid(session.sid);
    request.set_keylen(publicKey.BitLen);
    request.set_nosesskey(noSessKey);
    // The client's name for the derivation is its own serial number.
    fill(request.mutable_tokenba(), loginCipher(name.empty() ? ADMIN_NAME : name, password, token));
    grpc::ClientContext context;
    LoginReply reply;
    grpc::Status status = manager_->Login(&context, request, &reply);
    EXPECT_TRUE(status.ok()) << status.error_message();
    LoginResult result{reply.ret(), reply.token(), reply.retrycount(), {}};
    if (reply.has_cipherdata() && reply.cipherdata().cipherlen() > 0) {
        const EccCipherBlob &blob = reply.cipherdata();
        Bytes image(164 + blob.cipherlen(), 0);
        auto *cipher = reinterpret_cast<ECCCIPHERBLOB *>(image.data());
        const Bytes x = bytesOf(blob.xcoordinate());
        const Bytes y = bytesOf(blob.ycoordinate());
        const Bytes hash = bytesOf(blob.hash());
        const Bytes wrapped = bytesOf(blob.cipher());
        EXPECT_EQ(x.size(), 64u);
        EXPECT_EQ(y.size(), 64u);
        EXPECT_EQ(hash.size(), 32u);
        EXPECT_EQ(wrapped.size(), blob.cipherlen());
        std::memcpy(cipher->XCoordinate, x.data(), std::min<size_t>(x.size(), 64));
        std::memcpy(cipher->YCoordinate, y.data(), std::min<size_t>(y.size(), 64));
        std::memcpy(cipher->HASH, hash.data(), std::min<size_t>(hash.size(), 32));
        cipher->CipherLen = blob.cipherlen();
        std::memcpy(cipher->Cipher, wrapped.data(), std::min<size_t>(wrapped.size(), blob.cipherlen()));
        result.sessionKey = opensslDecrypt(clientKey_.get(), cipherToDer(*cipher));
    }
    return result;
}

std::pair<OpenedSession, LoginResult> DaemonFixture::loggedIn(const std::string &name,
                                                              const std::string &password,
                                                              bool noSessKey) {
    OpenedSession session = openSession();
    LoginResult result = login(session, name, password, noSessKey);
    EXPECT_EQ(result.ret, 0u) << std::hex << result.ret;
    return {session, result};
}

uint32_t DaemonFixture::initialize(const OpenedSession &session, const std::string &token,
                                   int type, const std::string &currentPassword,
                                   const std::string &authCode, const std::string &newPassword) {
    InitializeReq request;
    request.set_sid(session.sid);
    request.set_token(token);
    request.set_inittype(static_cast<InitializeReq::InitType>(type));
    fill(request.mutable_devauthnum(),
         loginCipher(ADMIN_NAME, currentPassword, Bytes(authCode.begin(), authCode.end())));
    if (type == 0) {
        fill(request.mutable_password(),
             loginCipher(ADMIN_NAME, currentPassword, Bytes(newPassword.begin(), newPassword.end())));
    }
    grpc::ClientContext context;
    Ack reply;
    grpc::Status status = manager_->Initialize(&context, request, &reply);
    EXPECT_TRUE(status.ok()) << status.error_message();
    return reply.ret();
}

void DaemonFixture::provision(const std::string &password) {
    auto [session, result] = loggedIn(ADMIN_NAME, Manager::getInitPassword(), true);
    ASSERT_EQ(initialize(session, result.token, 0, Manager::getInitPassword(), DEVICE_AUTH_CODE,
                         password),
              0u);
    ASSERT_EQ(Manager::getState(), STATE_READY);
}

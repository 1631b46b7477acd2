/*
 * Plays the client's side of the login protocol against a daemon on the loopback address.
 * connect() must come first, as it makes the stubs and the SM2 key pair that the calls use.
 * openSession() yields an id and a salt; login() builds a token from that salt, the time and the
 * public key, encrypts it under a key derived from name and password, and opens the returned
 * session key with the private key. initialize() protects its secrets by the same derivation.
 * Failed checks are recorded without stopping the test, while the codes of login() and
 * initialize() go back to the caller.
 */
#include "LoginClient.h"

#include <chrono>
#include <cstring>

#include "Payload/LoginCrypto.h"

const char *const ADMIN_NAME = "ADMINKEY00000001";
// 16 characters long; the daemon refuses a shorter code with ERR_BAD_PARAM.
const char *const DEVICE_AUTH_CODE = "1234567812345678";
const char *const ADMIN_PASSWORD = "Qx7#mP2$vL9!";

namespace {

template <class Field>
Bytes bytesOf(const Field &field) {
    return Bytes(field.begin(), field.end());
}

// Appends, so the field must start out empty, as it does in the new requests built here.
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

// SM4-CBC with padding; key and IV both come from name and password, so no IV is sent. Padding
// always adds bytes: a 16-byte device code becomes 32 bytes, an empty password 16.
Bytes loginCipher(const std::string &name, const std::string &password, const Bytes &plain) {
    std::string key;
    std::string iv;
    EXPECT_TRUE(payload::deriveKeyIv(name, password, &key, &iv));
    return sm4Reference(true, true, true, Bytes(key.begin(), key.end()),
                        Bytes(iv.begin(), iv.end()), plain);
}

void LoginClient::connect(int port) {
    // A daemon that is still starting is tried again soon, not after
    // gRPC's growing back-off. (The minimum back-off is also the time one
    // connection attempt may take, so it keeps its default.)
    grpc::ChannelArguments arguments;
    arguments.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 100);
    arguments.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 200);
    // Does not wait for the daemon: the connection is made when a call first needs it.
    channel_ = grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port),
                                         grpc::InsecureChannelCredentials(), arguments);
    manager_ = ManagerService::NewStub(channel_);
    sessions_ = SessionService::NewStub(channel_);
    clientKey_ = generateSm2Key();
}

OpenedSession LoginClient::openSession() {
    grpc::ClientContext context;
    Empty request;
    OpenSessionReply reply;
    grpc::Status status = sessions_->OpenSession(&context, request, &reply);
    EXPECT_TRUE(status.ok()) << status.error_message();
    EXPECT_EQ(reply.ret(), 0u);
    return OpenedSession{reply.sid(), bytesOf(reply.salt())};
}

void LoginClient::closeSession(const OpenedSession &session, const std::string &token) {
    grpc::ClientContext context;
    GeneralRequest request;
    request.set_sid(session.sid);
    request.set_token(token);
    Ack reply;
    EXPECT_TRUE(sessions_->CloseSession(&context, request, &reply).ok());
}

// clockLag moves the token's time back by that many seconds: 600 dates it ten minutes ago, a
// negative value puts it in the future.
LoginResult LoginClient::login(const OpenedSession &session, const std::string &name,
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
        // 164 bytes precede the cipher in the blob: two coordinates of 64, a hash of 32 and a
        // length of 4. A 16-byte session key thus gives an image of 180.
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
        // The size checks above do not stop the function, so each copy is bounded; a short field
        // leaves zeros behind it.
        std::memcpy(cipher->XCoordinate, x.data(), std::min<size_t>(x.size(), 64));
        std::memcpy(cipher->YCoordinate, y.data(), std::min<size_t>(y.size(), 64));
        std::memcpy(cipher->HASH, hash.data(), std::min<size_t>(hash.size(), 32));
        cipher->CipherLen = blob.cipherlen();
        std::memcpy(cipher->Cipher, wrapped.data(),
                    std::min<size_t>(wrapped.size(), blob.cipherlen()));
        result.sessionKey = opensslDecrypt(clientKey_.get(), cipherToDer(*cipher));
    }
    return result;
}

// For logins that must succeed; a test expecting a refusal calls openSession() and login() itself.
std::pair<OpenedSession, LoginResult> LoginClient::loggedIn(const std::string &name,
                                                            const std::string &password,
                                                            bool noSessKey) {
    OpenedSession session = openSession();
    LoginResult result = login(session, name, password, noSessKey);
    EXPECT_EQ(result.ret, 0u) << std::hex << result.ret;
    return {session, result};
}

InitializeReq initializeRequest(const OpenedSession &session, const std::string &token, int type,
                                const std::string &currentPassword, const std::string &authCode,
                                const std::string &newPassword) {
    InitializeReq request;
    request.set_sid(session.sid);
    request.set_token(token);
    // The unchecked cast lets a test send a number that names no operation, such as 7.
    request.set_inittype(static_cast<InitializeReq::InitType>(type));
    fill(request.mutable_devauthnum(),
         loginCipher(ADMIN_NAME, currentPassword, Bytes(authCode.begin(), authCode.end())));
    // Only type 0 carries a new password; for other types newPassword is ignored.
    if (type == 0) {
        fill(request.mutable_password(),
             loginCipher(ADMIN_NAME, currentPassword,
                         Bytes(newPassword.begin(), newPassword.end())));
    }
    return request;
}

uint32_t LoginClient::initialize(const OpenedSession &session, const std::string &token, int type,
                                 const std::string &currentPassword, const std::string &authCode,
                                 const std::string &newPassword) {
    const InitializeReq request =
        initializeRequest(session, token, type, currentPassword, authCode, newPassword);
    grpc::ClientContext context;
    Ack reply;
    grpc::Status status = manager_->Initialize(&context, request, &reply);
    EXPECT_TRUE(status.ok()) << status.error_message();
    return reply.ret();
}

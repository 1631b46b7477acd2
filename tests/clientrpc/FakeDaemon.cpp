/*
 * Answers session and login RPCs in process for the client tests. Two nested gRPC services share
 * one FakeDaemon: a session is opened with a random salt, Login checks the encrypted token against
 * that salt and stores a session token, and Initialize or CloseSession then needs that token to
 * end the session. Handlers run on gRPC's threads, so each holds the daemon's mutex for its whole
 * body, and tests take the same mutex to read what was recorded. Refusals travel in the reply's
 * ret field under an OK gRPC status.
 */
#include "FakeDaemon.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <chrono>
#include <cstring>
#include <stdexcept>

#include "Payload/ByteArray.h"
#include "Payload/LoginCrypto.h"

// gRPC's DNS resolver leaves a few bytes in c-ares for the life of the
// process once "localhost" has been resolved, and the client always connects
// by that name. Read by the leak checker of sanitizer builds only.
extern "C" const char *__lsan_default_suppressions() { return "leak:libcares.so\n"; }

namespace clientrpc {

namespace {

// Returns false on any OpenSSL failure, bad padding and empty input included, and then leaves *out
// untouched, because the swap comes last. Padding stays at OpenSSL's default, so the final call
// strips it.
bool sm4Decrypt(const EVP_CIPHER *cipher, const uint8_t *key, const uint8_t *iv,
                const std::vector<uint8_t> &in, std::vector<uint8_t> *out) {
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    if (ctx == nullptr) return false;
    // OpenSSL may write up to one block more than the input length, hence the 16 spare bytes; the
    // resize below cuts the buffer to the bytes really produced.
    std::vector<uint8_t> plain(in.size() + 16);
    int n = 0;
    int last = 0;
    bool ok =
        EVP_DecryptInit_ex(ctx, cipher, nullptr, key, iv) == 1 &&
        EVP_DecryptUpdate(ctx, plain.data(), &n, in.data(), static_cast<int>(in.size())) == 1 &&
        EVP_DecryptFinal_ex(ctx, plain.data() + n, &last) == 1;
    EVP_CIPHER_CTX_free(ctx);
    if (!ok) return false;
    plain.resize(static_cast<size_t>(n + last));
    out->swap(plain);
    return true;
}

int64_t unixNow() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The key and IV depend on the session's userName as well as the password, so Login must store the
// name before calling this. A wrong password usually shows up as a padding failure, but can pass
// by chance, so callers still have to check the plaintext.
bool decryptLoginCipher(const FakeSession &session, const std::string &password,
                        const google::protobuf::RepeatedField<uint32_t> &field,
                        std::vector<uint8_t> *plain) {
    std::string key;
    std::string iv;
    if (!payload::deriveKeyIv(session.userName, password, &key, &iv)) return false;
    std::vector<uint8_t> cipher;
    if (payload::readByteArray(field, &cipher) != 0) return false;
    return sm4CbcDecrypt(key, iv, cipher, plain);
}

}  // namespace

bool sm4CbcDecrypt(const std::string &key, const std::string &iv, const std::vector<uint8_t> &in,
                   std::vector<uint8_t> *out) {
    // OpenSSL takes bare pointers and reads 16 bytes from each, so a shorter string would be read
    // past its end.
    if (key.size() != 16 || iv.size() != 16) return false;
    return sm4Decrypt(EVP_sm4_cbc(), reinterpret_cast<const uint8_t *>(key.data()),
                      reinterpret_cast<const uint8_t *>(iv.data()), in, out);
}

bool sm4EcbDecrypt(const std::array<uint8_t, 16> &key, const std::vector<uint8_t> &in,
                   std::vector<uint8_t> *out) {
    return sm4Decrypt(EVP_sm4_ecb(), key.data(), nullptr, in, out);
}

class FakeDaemon::SessionImpl final : public SessionService::Service {
  public:
    explicit SessionImpl(FakeDaemon &owner) : d(owner) {}

    grpc::Status OpenSession(grpc::ServerContext *, const Empty *,
                             OpenSessionReply *reply) override {
        std::lock_guard<std::mutex> lock(d.mutex);
        if (d.session) {
            reply->set_ret(0x100F);
            return grpc::Status::OK;
        }
        auto session = std::make_unique<FakeSession>();
        // Incremented before use, so the first session gets id 1; a refused open uses up no id.
        session->id = ++d.lastSessionId;
        session->salt.resize(d.saltLength);
        if (!session->salt.empty())
            RAND_bytes(session->salt.data(), static_cast<int>(d.saltLength));
        reply->set_sid(session->id);
        payload::writeByteArray(session->salt, reply->mutable_salt());
        // Moved last: the reply above still reads the id and salt through the local pointer.
        d.session = std::move(session);
        return grpc::Status::OK;
    }

    // An unknown id still answers 0, so closing after Initialize has ended the session succeeds.
    // Before login the stored token is empty, and the request must then carry an empty one too; a
    // mismatch answers 15 and keeps the session.
    grpc::Status CloseSession(grpc::ServerContext *, const GeneralRequest *request,
                              Ack *reply) override {
        std::lock_guard<std::mutex> lock(d.mutex);
        ++d.closeCalls;
        if (d.session && d.session->id == request->sid()) {
            if (request->token() != d.session->token) {
                reply->set_ret(15);
                return grpc::Status::OK;
            }
            d.session.reset();
        }
        reply->set_ret(0);
        return grpc::Status::OK;
    }

  private:
    FakeDaemon &d;
};

class FakeDaemon::ManagerImpl final : public ManagerService::Service {
  public:
    explicit ManagerImpl(FakeDaemon &owner) : d(owner) {}

    grpc::Status Login(grpc::ServerContext *, const LoginReq *request, LoginReply *reply) override {
        std::lock_guard<std::mutex> lock(d.mutex);
        // Recorded ahead of the checks, so tests also see what a refused login sent.
        d.loginUserName = request->username();
        d.loginKeyLen = request->keylen();
        d.loginNoSessKey = request->nosesskey();
        if (!d.session || d.session->id != request->sid()) return answer(reply, 5);
        if (!d.session->token.empty()) return answer(reply, 11);
        // Tested before any decryption: a locked account refuses even the right password, and the
        // unsigned counter below cannot wrap under zero.
        if (d.retries == 0) return answer(reply, 0x2002);
        d.session->userName = request->username();
        // The plaintext holds 16 salt bytes, 10 digits of Unix time and 64 bytes of public key, 90
        // in all. The size test must precede the salt and time reads. A failure here costs a try:
        // with retries at 4, the reply reports 3.
        std::vector<uint8_t> plain;
        if (!decryptLoginCipher(*d.session, d.password, request->tokenba(), &plain) ||
            plain.size() < 90 || !payload::tokenSaltMatches(plain, d.session->salt)) {
            --d.retries;
            reply->set_retrycount(d.retries);
            return answer(reply, 0x2006);
        }
        d.tokenPlain = plain;
        // Accepted tokens are 0 to 2 seconds old, so one stamped in the future is refused.
        // loginDelay is only compared, without any waiting: 30 passes, 31 is refused.
        int64_t tokenTime = 0;
        // A right password in a token outside its window costs no try.
        if (!payload::parseTokenTime(plain.data() + 16, 10, &tokenTime) ||
            unixNow() - tokenTime < 0 || unixNow() - tokenTime > 2 || d.loginDelay > 30) {
            reply->set_retrycount(d.retries);
            return answer(reply, 0x1006);
        }
        // A non-empty token is what marks the session as logged in; a second Login then answers
        // 11.
        d.session->token = "fake-token-" + std::to_string(d.session->id);
        reply->set_token(d.session->token);
        reply->set_retrycount(d.retries);
        if (!request->nosesskey() && !wrapSessionKey(plain, request->keylen(), reply)) {
            return grpc::Status(grpc::StatusCode::INTERNAL, "session key not wrapped");
        }
        return grpc::Status::OK;
    }

    grpc::Status Initialize(grpc::ServerContext *, const InitializeReq *request,
                            Ack *reply) override {
        std::lock_guard<std::mutex> lock(d.mutex);
        ++d.initializeCalls;
        if (!d.session || d.session->id != request->sid()) return ack(reply, 5);
        if (d.session->token.empty() || request->token() != d.session->token) return ack(reply, 15);
        d.initType = request->inittype();
        // Cleared first so that values from an earlier call cannot pass for this one's; for types
        // other than INIT the new password stays empty.
        d.devAuthPlain.clear();
        d.newPasswordPlain.clear();
        d.passwordElements = static_cast<size_t>(request->password_size());
        if (!decryptLoginCipher(*d.session, d.password, request->devauthnum(), &d.devAuthPlain)) {
            return ack(reply, 0x0A000005);
        }
        if (request->inittype() == InitializeReq::INIT &&
            !decryptLoginCipher(*d.session, d.password, request->password(), &d.newPasswordPlain)) {
            return ack(reply, 0x0A000005);
        }
        // Success ends the session, while a configured refusal keeps it open with its token.
        if (d.initRet == 0) d.session.reset();
        return ack(reply, d.initRet);
    }

  private:
    static grpc::Status answer(LoginReply *reply, uint32_t ret) {
        reply->set_ret(ret);
        return grpc::Status::OK;
    }
    static grpc::Status ack(Ack *reply, uint32_t ret) {
        reply->set_ret(ret);
        return grpc::Status::OK;
    }

    // A fresh SM4 key, SM2-encrypted to the public key in the token.
    bool wrapSessionKey(const std::vector<uint8_t> &plain, uint32_t keyLen, LoginReply *reply) {
        ECCPUBLICKEYBLOB publicKey;
        payload::tokenPublicKey(plain, keyLen, &publicKey);
        RAND_bytes(d.sessionKey.data(), static_cast<int>(d.sessionKey.size()));
        // The blob's fixed part is 64 + 64 + 32 + 4 = 164 bytes, with the cipher bytes following
        // it; the other 256 give the encryption room to write them.
        alignas(8) uint8_t image[164 + 256] = {};
        auto *blob = reinterpret_cast<ECCCIPHERBLOB *>(image);
        if (SKF_ExtECCEncrypt(d.device_, &publicKey, d.sessionKey.data(), 16, blob) != SAR_OK) {
            return false;
        }
        EccCipherBlob *out = reply->mutable_cipherdata();
        payload::writeByteArray(blob->XCoordinate, 64, out->mutable_xcoordinate());
        payload::writeByteArray(blob->YCoordinate, 64, out->mutable_ycoordinate());
        payload::writeByteArray(blob->HASH, 32, out->mutable_hash());
        out->set_cipherlen(blob->CipherLen);
        payload::writeByteArray(image + 164, blob->CipherLen, out->mutable_cipher());
        if (d.malformedSessionKey) {
            // More cipher bytes than any session key has: the client must not
            // copy them into its fixed-size blob.
            out->set_cipherlen(300);
            for (int i = 0; i < 300; ++i) out->add_cipher(0xAB);
        }
        return true;
    }

    FakeDaemon &d;
};

// The services only store the reference here, so passing *this during construction is fine. The
// device handle is borrowed: the caller opens it and must keep it open while logins can arrive.
FakeDaemon::FakeDaemon(DEVHANDLE daemonKeyDevice)
    : device_(daemonKeyDevice),
      sessionService_(std::make_unique<SessionImpl>(*this)),
      managerService_(std::make_unique<ManagerImpl>(*this)) {}

// Stops the server before the members go, since a running handler uses the mutex and session.
FakeDaemon::~FakeDaemon() { stop(); }

// Port 0 lets the system choose; BuildAndStart stores the chosen port in port_, so port() is
// meaningful only afterwards.
void FakeDaemon::start() {
    grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    builder.RegisterService(sessionService_.get());
    builder.RegisterService(managerService_.get());
    server_ = builder.BuildAndStart();
    if (!server_ || port_ == 0) throw std::runtime_error("fake daemon did not start");
}

// Waits for running handlers, so the caller must not hold the mutex they need. Resetting server_
// makes a repeated call harmless, as when a test stops the daemon before its destructor does.
void FakeDaemon::stop() {
    if (server_) {
        server_->Shutdown();
        server_->Wait();
        server_.reset();
    }
}

}  // namespace clientrpc

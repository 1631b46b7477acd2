// A small in-process stand-in for the daemon's session and login calls, built
// from the generated service bases. It keeps one session at a time, checks the
// login token the way the daemon does and wraps a session key it knows to the
// public key the token carries, so tests can compare every byte.
#pragma once

#include <grpcpp/grpcpp.h>

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "qelm.grpc.pb.h"
#include "skf/skf.h"

namespace clientrpc {

struct FakeSession {
    uint32_t id = 0;
    std::vector<uint8_t> salt;
    std::string token;  // empty until login
    std::string userName;
};

class FakeDaemon {
  public:
    // daemonKeyDevice: an open device of the simulated key that wraps session keys.
    explicit FakeDaemon(DEVHANDLE daemonKeyDevice);
    ~FakeDaemon();

    void start();  // listens on a free port of 127.0.0.1
    void stop();
    int port() const { return port_; }

    // Settings (set before the calls they affect).
    std::string password = "correct horse battery";
    uint32_t retries = 5;  // tries left for the account
    // Seconds the login is late: a session older than its login window.
    int64_t loginDelay = 0;
    uint32_t initRet = 0;  // answer of Initialize once its checks pass
    size_t saltLength = 16;
    bool malformedSessionKey = false;

    // What the calls saw, guarded by mutex.
    std::mutex mutex;
    std::unique_ptr<FakeSession> session;
    uint32_t lastSessionId = 0;
    std::string loginUserName;
    uint32_t loginKeyLen = 0;
    bool loginNoSessKey = false;
    std::vector<uint8_t> tokenPlain;        // decrypted LoginToken of the last login
    std::array<uint8_t, 16> sessionKey{};   // the key wrapped into the last LoginReply
    std::vector<uint8_t> devAuthPlain;      // decrypted devAuthNum of the last Initialize
    std::vector<uint8_t> newPasswordPlain;  // decrypted password of the last Initialize
    size_t passwordElements = 0;            // element count of that password field
    int initType = -1;
    int initializeCalls = 0;
    int closeCalls = 0;

  private:
    class SessionImpl;
    class ManagerImpl;

    DEVHANDLE device_;
    std::unique_ptr<SessionImpl> sessionService_;
    std::unique_ptr<ManagerImpl> managerService_;
    std::unique_ptr<grpc::Server> server_;
    int port_ = 0;
};

// SM4 done independently of the key library, to check what the keys produced.
bool sm4CbcDecrypt(const std::string &key, const std::string &iv, const std::vector<uint8_t> &in,
                   std::vector<uint8_t> *out);
bool sm4EcbDecrypt(const std::array<uint8_t, 16> &key, const std::vector<uint8_t> &in,
                   std::vector<uint8_t> *out);

}  // namespace clientrpc

// The client side of login and provisioning against a daemon on a local
// port, done in software: the login token and the LoginCipher secrets made
// with OpenSSL under the key derived from the client-key serial number and
// the password, and the session key unwrapped with the client's own SM2 key.
#pragma once

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include "OsslSm2.h"
#include "qelm.grpc.pb.h"

// The administrator's client-key serial number (the daemon's -A).
extern const char *const ADMIN_NAME;
// The daemon key's device authentication code as the token tool makes it.
extern const char *const DEVICE_AUTH_CODE;
// A password that meets the complexity rule.
extern const char *const ADMIN_PASSWORD;

struct OpenedSession {
    uint32_t sid = 0;
    Bytes salt;
};

struct LoginResult {
    uint32_t ret = 0xFFFFFFFF;
    std::string token;
    uint32_t retryCount = 0;
    Bytes sessionKey;  // unwrapped from cipherData; empty when none came
};

class LoginClient {
  public:
    // New stubs for the daemon on the local port, and a new client key.
    void connect(int port);

    OpenedSession openSession();
    void closeSession(const OpenedSession &session, const std::string &token);
    // Logs in as name (empty: the request carries no name) with password.
    // clockLag: seconds the token's time trails the daemon's clock.
    LoginResult login(const OpenedSession &session, const std::string &name,
                      const std::string &password, bool noSessKey = false, int clockLag = 0);
    // Opens a session and logs in; fails the test when the login is refused.
    std::pair<OpenedSession, LoginResult> loggedIn(const std::string &name,
                                                   const std::string &password,
                                                   bool noSessKey = false);
    // Initialize with the secrets encrypted under the administrator's current password.
    uint32_t initialize(const OpenedSession &session, const std::string &token, int type,
                        const std::string &currentPassword, const std::string &authCode,
                        const std::string &newPassword);

  protected:
    std::shared_ptr<grpc::Channel> channel_;
    Pkey clientKey_;
    std::unique_ptr<ManagerService::Stub> manager_;
    std::unique_ptr<SessionService::Stub> sessions_;
};

// The request of LoginClient::initialize.
InitializeReq initializeRequest(const OpenedSession &session, const std::string &token, int type,
                                const std::string &currentPassword, const std::string &authCode,
                                const std::string &newPassword);

// A LoginCipher: SM4-CBC under the key and IV derived from name and password.
Bytes loginCipher(const std::string &name, const std::string &password, const Bytes &plain);

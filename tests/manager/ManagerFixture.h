// A provisioned module with the administrator logged in (with a session key),
// and the management calls as the client makes them: secrets wrapped under the
// session key with OpenSSL.
#pragma once

#include <string>

#include "LoginFixture.h"

extern const char *const USER_NAME;
extern const char *const USER_PASSWORD;

struct Caller {
    OpenedSession session;
    std::string token;
    Bytes sessionKey;
};

class ManagerTest : public DaemonFixture {
  protected:
    void SetUp() override;

    // Ends the current caller's session and logs in as name (one session at a time).
    Caller switchTo(const std::string &name, const std::string &password);
    void endCaller();

    // The calls; each answers ret.
    uint32_t addUser(const Caller &c, const std::string &name, const std::string &password);
    uint32_t deleteUser(const Caller &c, const std::string &name);
    uint32_t unlockUser(const Caller &c, const std::string &name, const std::string &password);
    uint32_t changePassword(const Caller &c, const std::string &name, const std::string &oldPassword,
                            const std::string &newPassword, uint32_t *retryCount = nullptr);
    uint32_t changeTimeout(const Caller &c, uint32_t seconds);
    uint32_t changeDevAuthKey(const Caller &c, const std::string &oldCode,
                              const std::string &newCode);
    uint32_t autoTest(const Caller &c);
    ListDevReply listDevice(const Caller &c);
    GetPinReply pinInfo(const Caller &c, uint32_t pinType);
    GetInfoReply getInfo();
    GetStatReply getState();

    // A field wrapped under the caller's session key (SM4-ECB, PKCS#7).
    static google::protobuf::RepeatedField<uint32_t> wrapped(const Caller &c,
                                                             const std::string &secret);

    Caller caller_;
};

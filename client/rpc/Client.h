// The console's one connection to the daemon: the channel, a stub per service,
// the session it opened (id, salt, login token) and the client's own USB key,
// which proves the login and wraps every secret payload.
#pragma once

#include <grpcpp/grpcpp.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "USBKey.h"
#include "qelm.grpc.pb.h"

namespace ClientCommand {

struct TLCPCertSubject;

class Client {
  public:
    enum InitType { INIT = 0, RESET = 1 };

    // Connects (lazily, without transport security) to target "host:port".
    explicit Client(const std::string &target);
    explicit Client(const std::shared_ptr<grpc::Channel> &channel);
    ~Client();
    Client(const Client &) = delete;
    Client &operator=(const Client &) = delete;

    // Every call answers 0, the gRPC status code of a failed call, the daemon's
    // ret when it refused, or -1 for a local failure before the call.
    int openSession(const std::string &device, const std::string &pin);
    int login(const std::string &password, bool noSessKey);
    int closeSession();
    int autoTest();
    int init(const std::string &password, const std::string &newPassword,
             const std::vector<uint8_t> &devAuth, int initType);

    // Management calls (client/command/ManagementCalls.cpp). Each prints what
    // it got on success; secrets travel wrapped under the session key.
    int getInfo();
    int getState();
    int listDevice();
    int addUser(const std::string &userName, const std::string &password);
    int deleteUser(const std::string &userName);
    int unlockUser(const std::string &userName, const std::string &newPassword);
    // An empty userName stands for the account of the client key in use.
    int changePassword(const std::string &userName, const std::string &oldPassword,
                       const std::string &newPassword);
    int changeDevAuthKey(const std::string &oldCode, const std::string &newCode);
    int changeSessionTimeout(int seconds);
    int auditLog(const std::string &pid, const std::string &start, const std::string &end);

    // SM4-CBC of a login secret on the client key under a derived key and IV.
    int innerSM4Encrypt(const std::string &key, const std::string &iv,
                        const std::vector<uint8_t> &plain, std::vector<uint8_t> &out);

    // SM2 with the key pairs in the daemon's key, from and to files: PEM public
    // keys, DER signatures and ciphertexts (client/command/Sm2Calls.cpp).
    int exportSignPublicKey(const std::string &path);
    int exportPublicKey(const std::string &path, int flag);
    int sm2Sign(const std::string &in, const std::string &sig);
    int sm2Verify(const std::string &in, const std::string &sig);
    int sm2Encrypt(const std::string &in, const std::string &out);
    int sm2Decrypt(const std::string &in, const std::string &out);

    // Random numbers, SM3 and SM4 through the daemon's key
    // (client/command/SymmetricCalls.cpp). Keys, IVs and ids are byte strings.
    int genRandomNum(int length, std::vector<uint32_t> &out);
    int sm3DigestFile(const std::string &in, const std::string &out, const std::string &pubkeyPath,
                      const std::string &id, int groupType, int groupCount);
    int sm3Digest(const std::vector<uint32_t> &data, std::vector<uint32_t> &digest,
                  const ECCPUBLICKEYBLOB &publicKey, const std::string &id, int groupType,
                  int groupNum);
    int sm4MacFile(const std::string &in, const std::string &out, const std::string &iv,
                   const std::string &key, int groupType, int groupCount);
    int sm4Mac(const std::vector<uint32_t> &data, std::vector<uint32_t> &mac, const std::string &iv,
               const std::string &key, int groupType, int groupNum);
    int sm4EncryptFile(const std::string &iv, const std::string &key, int algId, int groupType,
                       int groupCount, const std::string &in, const std::string &out);
    int sm4DecryptFile(const std::string &iv, const std::string &key, int algId, int groupType,
                       int groupCount, const std::string &in, const std::string &out);
    int sm4Encrypt(const std::string &iv, const std::string &key, int algId, int groupType,
                   int groupNum, const std::vector<uint32_t> &data, std::vector<uint32_t> &result);
    int sm4Decrypt(const std::string &iv, const std::string &key, int algId, int groupType,
                   int groupNum, const std::vector<uint32_t> &data, std::vector<uint32_t> &result);

    // The daemon's TLCP client identity and tunnels
    // (client/command/TlcpCalls.cpp).
    int importTlcpCACertificate(const std::string &path);
    int generateTlcpClientKeyPair(const std::string &requestPath, const TLCPCertSubject &subject);
    // A non-zero type names the encryption certificate.
    int importTlcpClientCertificate(const std::string &path, int type);
    int openTlcpSession(const std::string &host, int port, int cipher);
    int closeTlcpSession(int tlcpId);

    ManagerService::Stub &manager() { return *managerStub; }
    SessionService::Stub &session() { return *sessionStub; }
    CryptoService::Stub &crypto() { return *cryptoStub; }
    TlcpSessionService::Stub &tlcp() { return *tlcpStub; }
    CertService::Stub &cert() { return *certStub; }
    AuditLogService::Stub &auditLog() { return *auditLogStub; }
    DataCollectorService::Stub &dataCollector() { return *dataCollectorStub; }

    // A request that carries this client's login token and session id.
    template <class Request>
    Request identified() const {
        Request request;
        request.set_token(token);
        request.set_sid(sid);
        return request;
    }

    uint32_t sessionId() const { return sid; }
    const std::string &loginToken() const { return token; }
    const std::vector<uint32_t> &sessionSalt() const { return salt; }
    int64_t benchmarkStart() const { return benchStart; }
    void setBenchmarkStart(int64_t stamp) { benchStart = stamp; }
    // Null until openSession succeeded with the key, and after closeSession.
    USBKey *usbKey() { return key.get(); }

  private:
    void dropUsbKey();
    // Closes a session the client cannot use, without a token (best effort).
    void abandonSession(uint32_t id);
    int importSessionKey(const EccCipherBlob &wrapped);

    std::unique_ptr<ManagerService::Stub> managerStub;
    std::unique_ptr<SessionService::Stub> sessionStub;
    std::unique_ptr<CryptoService::Stub> cryptoStub;
    std::unique_ptr<TlcpSessionService::Stub> tlcpStub;
    std::unique_ptr<CertService::Stub> certStub;
    std::unique_ptr<AuditLogService::Stub> auditLogStub;
    std::unique_ptr<DataCollectorService::Stub> dataCollectorStub;
    uint32_t sid = 0;
    std::string token;
    std::vector<uint32_t> salt;
    int64_t benchStart = 0;
    std::unique_ptr<USBKey> key;
};

// The one client of the console: empty until "open" succeeds.
extern std::unique_ptr<Client> gClient;

}  // namespace ClientCommand

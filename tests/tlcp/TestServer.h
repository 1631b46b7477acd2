// A TLCP 1.1 server for the tests, written from the protocol description on
// its own record and handshake code (it shares only the primitive wrappers
// with the client), so one misreading does not pass both sides. It serves one
// connection: the handshake, then echo. Hostile modes break one step on purpose.
#pragma once

#include <atomic>
#include <string>
#include <thread>

#include "TestPki.h"

namespace tlcptest {

enum class Hostile {
    kNone,
    kBadKeyExchangeSignature,
    kWrongRecordVersion,
    kWrongHelloVersion,
    kWrongSuite,
    kBadFinished,
    kTruncatedRecord,
    kOversizeRecord,
    kOversizeHandshake,
    kEarlyApplicationData,
    kSkipKeyExchange,
    kFatalAlert,
    kSilent,
    kBadRecordMacAfterHandshake,
    kOversizeEncryptedRecord,
    kUnsolicitedExtension,         // ServerHello carries an extension never offered
    kHelloRequestDuringHandshake,  // one in the ServerHello's record, one ahead of ChangeCipherSpec
    kHelloRequestAfterData,        // one behind the first echoed record
};

struct ServerConfig {
    uint16_t suite = 0;
    const Identity *sign = nullptr;
    const Identity *enc = nullptr;
    X509 *chainCa = nullptr;   // sent as a third certificate when set
    X509 *clientCa = nullptr;  // set: ask for and check a client certificate
    int moreCaNames = 0;       // names of other CAs listed after clientCa's, ~220 bytes each
    Hostile hostile = Hostile::kNone;
    bool emptyRecordBeforeData = false;  // an empty data record ahead of each echo
    bool splitRecords = false;           // each echoed record sent in pieces
    std::string greeting;  // sent in the same segment as the server Finished
};

struct ServerResult {
    bool handshakeDone = false;
    bool clientCertificateVerified = false;
    bool closeNotifyReceived = false;
    int alertReceived = -1;
    size_t bytesEchoed = 0;
    size_t certificateRequestLen = 0;  // body of the CertificateRequest sent, 0 when none
    std::string error;
};

class TestServer {
public:
    explicit TestServer(ServerConfig config);
    ~TestServer();
    TestServer(const TestServer &) = delete;
    TestServer &operator=(const TestServer &) = delete;

    int port() const { return port_; }
    // Waits for the one connection to end and answers what the server saw.
    ServerResult wait();

private:
    void run();

    ServerConfig config_;
    int listenFd_ = -1;
    int port_ = 0;
    std::thread thread_;
    ServerResult result_;
    bool joined_ = false;
};

}  // namespace tlcptest

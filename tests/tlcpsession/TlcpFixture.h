// Shared pieces of the TLCP tunnel tests: a simulated key (keyprimitives'
// token fixture) holding the client identity, a throw-away SM2 PKI, and the
// local program's side of the socket pair.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "TLCPSession/TLCPSessionManager.h"
#include "TestPki.h"
#include "TestServer.h"
#include "TokenFixture.h"

namespace tlcpfixture {

// One PKI per test program: key generation is the slow part.
const tlcptest::Pki &pki();
// A second hierarchy the daemon does not trust.
const tlcptest::Pki &foreignPki();

std::string pemOf(X509 *cert);
// The 96-byte key file d || x || y of a key pair.
std::string keyFileOf(EVP_PKEY *key);
// Writes all five identity files: the client pair of pki() and its CA.
void installIdentity();
// A certificate for the request's key, issued by the CA of pki().
std::string issueFromRequest(const std::string &csrPem, bool forSigning);

// A test server of the given suite (0xE013 or 0xE053) using pki()'s server pair.
tlcptest::ServerConfig serverFor(int cipherFlag, bool clientAuth,
                                 const tlcptest::Pki &serverPki = pki());

// Socket names whose 8 characters are under the test's control.
void useFixedPipeName(const std::string &name);
void useRandomPipeNames();
std::string sendPath(const std::string &name);
std::string receivePath(const std::string &name);
// A pipe name no other test process uses (8 characters of the alphabet).
std::string uniquePipeName(int index);

bool pathExists(const std::string &path);
// What a daemon killed with a tunnel open leaves at path: a socket nobody listens on.
void leaveDeadSocket(const std::string &path);
// Moves the file's modification time (not through a link) secondsAgo into the past.
void backdate(const std::string &path, long secondsAgo);

// The local program: its two connections to the socket pair.
class Program {
public:
    Program(const std::string &sendPath, const std::string &receivePath);
    ~Program();
    Program(const Program &) = delete;
    Program &operator=(const Program &) = delete;
    bool writeAll(const std::string &data);
    // Writes data from a second thread while reading back as much as was written.
    std::string roundTrip(const std::string &data);
    // Reads until n bytes came, the stream ended or timeoutMs passed between bytes.
    std::string read(size_t n, int timeoutMs = 10000);
    // True when the receive stream ends (EOF) within timeoutMs.
    bool seesEnd(int timeoutMs = 5000);
    void closeSend();
    void closeReceive();
    int sendFd() const { return send_; }

private:
    int send_ = -1;
    int receive_ = -1;
};

// Pseudo-random bytes of a fixed seed.
std::string patternData(size_t n);

}  // namespace tlcpfixture

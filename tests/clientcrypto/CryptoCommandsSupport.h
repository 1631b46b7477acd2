// A logged-in console on the daemon's real services, with small file and
// openssl-command helpers for checking what the commands write.
#pragma once

#include <string>

#include "CollectorFixture.h"
#include "OsslSm2.h"

namespace clientcrypto {

using clientcollector::Printed;

class CryptoCommandsTest : public clientcollector::ConsoleTest {
  protected:
    // Both suites share one process-wide key set-up, made once.
    static void SetUpTestSuite();
    void SetUp() override;

    // Writes bytes to a fresh file of this test; its path.
    std::string inputFile(const std::string &name, const Bytes &content) const;
    static Bytes readFile(const std::string &path);
    static bool exists(const std::string &path);
    // Runs the openssl command line with the given arguments; its exit status.
    static int openssl(const std::string &arguments);
    // Writes a private key as PEM for openssl; its path.
    std::string privateKeyPem(const std::string &name, EVP_PKEY *key) const;
};

// The daemon key's signing pair with its private part, read from the token folder.
Pkey daemonSigningPair();
std::string hexOf(const Bytes &bytes);

}  // namespace clientcrypto

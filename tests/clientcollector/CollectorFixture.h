// The daemon's session, cryptographic and data-collector services in this
// process on a simulated key, and a console on a second simulated key that
// opens and logs in to them the way a user does. The login is a stand-in
// that marks the daemon's session logged in as a user and hands the client a
// session key, so the commands run against the real services end to end.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "OsslSm2.h"
#include "console/Console.h"

namespace clientcollector {

struct Printed {
    int result = 0;
    std::string out;
    std::string err;
};

// The port of this process's server (started on first use).
int serverPort();

class ConsoleTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite();
    void SetUp() override;
    void TearDown() override;

    // Runs one command line, capturing what it prints.
    Printed run(const std::string &line);
    // open and login; both must succeed.
    void openAndLogin();
    // A fresh path in this test's own folder.
    std::string outputPath(const std::string &name) const;

    CppReadline::Console console{"qelm-client> "};
    std::string folder;
};

// An SM2 key pair as OpenSSL holds it, from the 32-byte X, Y and private scalar.
Pkey sm2KeyPair(const Bytes &x, const Bytes &y, const Bytes &d);
// The uncompressed point d x G (65 bytes, 04 || X || Y).
Bytes sm2PublicPoint(const Bytes &d);

}  // namespace clientcollector

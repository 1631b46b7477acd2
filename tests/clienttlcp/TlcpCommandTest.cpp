// The console's tlcp command against the daemon's TLCP service in this
// process: identity set-up, request files, and a tunnel opened, used and
// closed from the console.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <vector>

#include "Client.h"
#include "CollectorFixture.h"
#include "RoleManager/PinArchive.h"
#include "Session/RoleType.h"
#include "TLCPSession/TLCPDependInterface.h"
#include "TlcpFixture.h"
#include "manager/Manager.h"

namespace {

using clientcollector::Printed;
using namespace tlcpfixture;

// Types tlcp command lines into the console and checks three things: the command's result, its
// exact output, and what the service holds afterwards. The last is read through
// TLCPDependInterface and the session manager directly, so a wrong message from the console cannot
// hide a wrong state. Before each test the fixture installs the identity again and resets the TLCP
// sessions, because tests replace certificates and keys and expect low session numbers to be
// unknown. All tests but the first open a session and log in before their first tlcp command.
const char *ADMIN_PIN = "AdminPin00000001";  // the token fixture's
const char *kUseOpenFirst = "Invalid operation, use OPEN and LOGIN first\n";

class TlcpCommandTest : public clientcollector::ConsoleTest {
  protected:
    // A static member of this name hides the base class's, so the base has to be called
    // explicitly. It goes first, and the PIN is then recorded for the application of the token
    // fixture.
    static void SetUpTestSuite() {
        clientcollector::ConsoleTest::SetUpTestSuite();
        // The service reaches the identity files with the administrator's rights.
        ASSERT_EQ(recordPinCode(ROLE_ADMIN, ADMIN_PIN, tokenKey().application), 0u);
    }
    // The base set-up comes first and TearDown runs the other way round, so the TLCP sessions are
    // reset while the base fixture is still up.
    void SetUp() override {
        clientcollector::ConsoleTest::SetUp();
        installIdentity();
        managerInstance->tlcpSessionManager->reset();
    }
    void TearDown() override {
        managerInstance->tlcpSessionManager->reset();
        clientcollector::ConsoleTest::TearDown();
    }

    // The console's own lines: the in-process services log to the same stream.
    Printed run(const std::string &line) {
        Printed printed = clientcollector::ConsoleTest::run(line);
        // Matches a capital-letter tag in brackets with a colon, the rest of that line, and one
        // blank line if it follows. For example, "[INFO]:x\n\nTLCP session ID: 1\n" becomes "TLCP
        // session ID: 1\n". Only standard output is filtered; standard error stays as captured.
        static const std::regex record(R"(\[[A-Z]+\]:[^\n]*\n\n?)");
        printed.out = std::regex_replace(printed.out, record, "");
        return printed;
    }

    // The stream is a temporary that is destroyed at the end of its statement, so the content is
    // flushed and the file closed before the path is returned to a command.
    std::string writeFile(const std::string &name, const std::string &content) const {
        const std::string path = outputPath(name);
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }
    // A file that cannot be opened gives an empty string and no error, so callers notice it only
    // through their own comparison.
    static std::string readFile(const std::string &path) {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream all;
        all << in.rdbuf();
        return all.str();
    }
    static std::string sessionFile(int type) {
        std::string content;
        EXPECT_EQ(TLCPDependInterface::readSessionFile(type, content), 0);
        return content;
    }
};

// The lines are well formed and the CA file really exists, so the refusal can come only from the
// absent session and not from the option parser.
TEST_F(TlcpCommandTest, EverySubcommandNeedsAnOpenSession) {
    const std::string ca = writeFile("ca.pem", pemOf(pki().ca.cert.get()));
    for (const std::string &line :
         {"tlcp importca --cacert " + ca, "tlcp generate --request " + outputPath("r.pem") + " -N a",
          "tlcp importcert --cert " + ca, std::string("tlcp create -H 127.0.0.1 -P 443"),
          std::string("tlcp destroy -n 1")}) {
        const Printed printed = run(line);
        EXPECT_EQ(printed.result, 1) << line;
        EXPECT_EQ(printed.out, kUseOpenFirst) << line;
    }
}

TEST_F(TlcpCommandTest, OptionErrorsSendNothing) {
    ASSERT_NO_FATAL_FAILURE(openAndLogin());
    const std::string ca = writeFile("ca.pem", pemOf(pki().ca.cert.get()));
    // Taken before the loop, so that the comparison at the end shows whether any of the rejected
    // lines reached the stored CA.
    const std::string before = sessionFile(CA_CERT);
    // Each line has its own defect: no subcommand, a host name where an address is expected, an
    // absent or non-numeric port, and so on. The importcert line names an existing file, which
    // leaves "-t one" as its only error.
    for (const std::string &line : {
             std::string("tlcp"),
             std::string("tlcp create -H localhost -P 443"),
             std::string("tlcp create -H 127.0.0.1"),
             std::string("tlcp create -H 127.0.0.1 -P http"),
             std::string("tlcp create -H 127.0.0.1 -P 443 -t gcm"),
             "tlcp generate --request " + outputPath("r.pem") + " -C CN",
             "tlcp importca --cacert " + outputPath("missing.pem"),
             "tlcp importcert --cert " + ca + " -t one",
             std::string("tlcp destroy -n x"),
         }) {
        const Printed printed = run(line);
        EXPECT_NE(printed.result, 0) << line;
        // The return-value line and the "Failed" line are what a refused request prints, as the
        // next test shows. Neither may appear when the parser stops the command.
        EXPECT_EQ(printed.out.find("返回值"), std::string::npos) << line << printed.out;
        EXPECT_EQ(printed.out.find("Failed"), std::string::npos) << line << printed.out;
    }
    EXPECT_FALSE(std::filesystem::exists(outputPath("r.pem")));
    EXPECT_EQ(sessionFile(CA_CERT), before);
    // Looks the console's session up on the service side: an empty list shows that none of the
    // create lines opened a tunnel.
    EXPECT_EQ(managerInstance->sessionManager->getSession(ClientCommand::gClient->sessionId())
                  ->tlcpSessionIds.size(),
              0u);
}

TEST_F(TlcpCommandTest, RefusalsPrintTheReturnValueAndTheFailureLine) {
    ASSERT_NO_FATAL_FAILURE(openAndLogin());
    const std::string junk = writeFile("junk.pem", "not a certificate");
    struct Case {
        std::string line;
        std::string printed;
    };
    // Destroying without a number is refused exactly like destroying the unknown session 3. The
    // generate case fails locally while writing its file, so it prints no return value but one
    // message from each level that gives up.
    const std::vector<Case> cases = {
        {"tlcp destroy", "返回值: 0x00000001\nFailed to destroy TLCP session\n"},
        {"tlcp destroy -n 3", "返回值: 0x00000001\nFailed to destroy TLCP session\n"},
        {"tlcp importcert --cert " + junk, "Failed to import TLCP sign certificate\n"},
        {"tlcp importcert -t 1 --cert " + junk, "Failed to import TLCP sign certificate\n"},
        {"tlcp generate -N a --request " + outputPath("no/such/dir/r.pem"),
         outputPath("no/such/dir/r.pem") + ": No such file or directory\nFailed to open file: " +
             outputPath("no/such/dir/r.pem") +
             "\nFailed to write sign certificate request into file\n"
             "Failed to generate public key file\n"},
    };
    for (const Case &c : cases) {
        const Printed printed = run(c.line);
        EXPECT_EQ(printed.result, 1) << c.line;
        // The refusal code of an import is the service's own; the failure line ends it.
        if (c.printed.rfind("返回值", 0) == 0 || c.printed.rfind(outputPath(""), 0) == 0) {
            // rfind with position 0 is a starts-with test. Cases that begin with the return value
            // or with the output folder's path are complete texts and must match exactly.
            EXPECT_EQ(printed.out, c.printed) << c.line;
        } else {
            // The import cases begin with "Failed" and come here: any eight upper-case hex digits
            // pass as the code. Their text goes into the pattern unescaped, so it must not contain
            // regex metacharacters.
            EXPECT_TRUE(std::regex_match(printed.out,
                                         std::regex("返回值: 0x[0-9A-F]{8}\n" + c.printed)))
                << c.line << "\n"
                << printed.out;
        }
    }
}

// At least one subcommand, and the first one given decides; the others are
// parsed (their options checked) but not run.
TEST_F(TlcpCommandTest, TheFirstSubcommandGivenDecides) {
    ASSERT_NO_FATAL_FAILURE(openAndLogin());
    const std::string ca = pemOf(foreignPki().ca.cert.get());
    const std::string caFile = writeFile("ca.pem", ca);
    const std::string before = sessionFile(CA_CERT);
    // The foreign CA must differ from the installed one, or the checks below could not tell an
    // import from no import.
    ASSERT_NE(before, ca);

    // Session 1 does not exist, so destroy fails and prints its refusal. The unchanged CA shows
    // that the valid importca after it was not run.
    Printed printed = run("tlcp destroy -n 1 importca --cacert " + caFile);
    EXPECT_EQ(printed.result, 1);
    EXPECT_EQ(printed.out, "返回值: 0x00000001\nFailed to destroy TLCP session\n");
    EXPECT_EQ(sessionFile(CA_CERT), before);

    // The same two subcommands in the other order: the CA is replaced, and the empty output shows
    // that destroy did not run, since it would have printed its refusal.
    printed = run("tlcp importca --cacert " + caFile + " destroy -n 1");
    EXPECT_EQ(printed.result, 0) << printed.out;
    EXPECT_EQ(printed.out, "");
    EXPECT_EQ(sessionFile(CA_CERT), ca);

    // A later subcommand's options are still checked: nothing runs.
    printed = run("tlcp destroy -n 1 importca --cacert " + outputPath("missing.pem"));
    EXPECT_NE(printed.result, 0);
    EXPECT_EQ(printed.out.find("返回值"), std::string::npos) << printed.out;
}

TEST_F(TlcpCommandTest, IdentityIsImportedAndTheRequestFileHoldsTheSubject) {
    ASSERT_NO_FATAL_FAILURE(openAndLogin());
    const std::string ca = pemOf(foreignPki().ca.cert.get());
    Printed printed = run("tlcp importca --cacert " + writeFile("ca.pem", ca));
    EXPECT_EQ(printed.result, 0) << printed.out;
    EXPECT_EQ(printed.out, "");
    EXPECT_EQ(sessionFile(CA_CERT), ca);

    // The type inside options goes to generate, while importType is the one given to importcert;
    // slot is the session file in which the certificate must then be found.
    struct Case {
        std::string options;
        std::string subject;
        int importType;
        int slot;
    };
    // In the last case generate gets 1 and importcert gets 5, and the certificate must still land
    // in ENC_CERT, so the two commands need not be given the same number.
    const std::vector<Case> cases = {
        {"-N only-name", "CN = only-name", 0, SIGN_CERT},
        {"-C CN -S Beijing -L Haidian -O Org -U Unit -N full -t 0",
         // Each option lands in its own attribute, in the order the daemon writes them.
         "CN = full, C = CN, L = Haidian, O = Org, OU = Unit, ST = Beijing", 0, SIGN_CERT},
        // Any non-zero type is the encryption certificate.
        {"-N enc -t 1", "CN = enc", 5, ENC_CERT},
    };
    for (const Case &c : cases) {
        const std::string request = outputPath("request.pem");
        printed = run("tlcp generate --request " + request + " " + c.options);
        ASSERT_EQ(printed.result, 0) << c.options << printed.out;
        EXPECT_EQ(printed.out, "");
        const std::string pem = readFile(request);
        // The BIO only refers to the bytes of pem and does not copy them. It can be freed once the
        // request is parsed, because the X509_REQ owns its own data.
        BIO *bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
        X509_REQ *req = PEM_read_bio_X509_REQ(bio, nullptr, nullptr, nullptr);
        BIO_free(bio);
        ASSERT_NE(req, nullptr) << pem;
        BIO *text = BIO_new(BIO_s_mem());
        // The one-line format gives "CN = full, C = CN" with spaces around the equals signs, which
        // the expected subjects copy. Clearing the MSB flag leaves non-ASCII bytes unescaped.
        X509_NAME_print_ex(text, X509_REQ_get_subject_name(req), 0, XN_FLAG_ONELINE & ~ASN1_STRFLGS_ESC_MSB);
        char *data = nullptr;
        // data points into the BIO's own memory, so the string for the comparison has to be built
        // before BIO_free.
        const long length = BIO_get_mem_data(text, &data);
        EXPECT_EQ(std::string(data, static_cast<size_t>(length)), c.subject);
        BIO_free(text);
        X509_REQ_free(req);

        // The certificate is issued from the request just written, so it belongs to the key pair
        // that generate made. The flag is true for the two signing cases and false for the
        // encryption one.
        const std::string cert = issueFromRequest(pem, c.slot == SIGN_CERT);
        printed = run("tlcp importcert --cert " + writeFile("cert.pem", cert) + " -t " +
                      std::to_string(c.importType));
        EXPECT_EQ(printed.result, 0) << c.options << printed.out;
        EXPECT_EQ(printed.out, "");
        EXPECT_EQ(sessionFile(c.slot), cert) << c.options;
    }
}

TEST_F(TlcpCommandTest, CreatedTunnelCarriesBytesAndDestroyClosesIt) {
    ASSERT_NO_FATAL_FAILURE(openAndLogin());
    // Cipher 0 is requested by leaving -t out, which covers the default; cipher 1 is requested
    // with "-t 1". Each round has a server of its own.
    for (int cipher : {0, 1}) {
        tlcptest::TestServer server(serverFor(cipher, false));
        const std::string line = "tlcp create -H 127.0.0.1 -P " + std::to_string(server.port()) +
                                 (cipher == 0 ? std::string() : " -t 1");
        const Printed printed = run(line);
        ASSERT_EQ(printed.result, 0) << printed.out << printed.err;
        // The match keeps iterators into printed.out, so that string must stay alive and unchanged
        // while m is used. Groups 2 and 4 are the receive and send paths, 3 and 5 the
        // eight-character parts of their names.
        std::smatch m;
        ASSERT_TRUE(std::regex_match(
            printed.out, m,
            std::regex("TLCP session ID: ([0-9]+)\n"
                       "Receive pipe name: (/tmp/qelm-([a-zA-Z0-9]{8})-recive\\.sock)\n"
                       "Send pipe name: (/tmp/qelm-([a-zA-Z0-9]{8})-send\\.sock)\n")))
            << printed.out;
        // Both sockets of one tunnel carry the same eight characters.
        EXPECT_EQ(m[3], m[5]);
        const std::string id = m[1];
        {
            // The send path comes first and the receive path second, the reverse of the order in
            // which the console prints them.
            Program program(m[4], m[2]);
            ASSERT_TRUE(program.writeAll("ping through the tunnel"));
            // The text is 23 bytes long and has to come back unchanged through the other socket.
            EXPECT_EQ(program.read(23), "ping through the tunnel");
            const Printed closed = run("tlcp destroy -n " + id);
            EXPECT_EQ(closed.result, 0) << closed.out;
            EXPECT_EQ(closed.out, "");
            // The program is still connected when destroy runs, so the end it sees comes from the
            // service closing the tunnel and not from its own clean-up.
            EXPECT_TRUE(program.seesEnd());
        }
        // Gone: a second destroy is refused.
        EXPECT_EQ(run("tlcp destroy -n " + id).out,
                  "返回值: 0x00000001\nFailed to destroy TLCP session\n");
    }
}

// generate replaces the signing key, but the new certificate is never imported, so the identity is
// incomplete. Create must then answer with 5, not the 1 that destroy gives for an unknown session.
TEST_F(TlcpCommandTest, NewKeyPairWithoutItsCertificateRefusesCreate) {
    ASSERT_NO_FATAL_FAILURE(openAndLogin());
    ASSERT_EQ(run("tlcp generate -N fresh --request " + outputPath("r.pem")).result, 0);
    const Printed printed = run("tlcp create -H 127.0.0.1 -P 1");
    EXPECT_EQ(printed.result, 1);
    EXPECT_EQ(printed.out, "返回值: 0x00000005\nFailed to create TLCP session\n");
}

}  // namespace

// The session commands against the fake daemon: what reaches the daemon,
// byte for byte, and what the console prints on every road.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>

#include "FreePort.h"
#include "SessionFixture.h"
#include "common/HiddenInput.h"

using ClientCommand::gClient;

namespace clientrpc {
namespace {

int64_t unixNow() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The login token carries the session's salt, the client's clock and the
// client key's encryption public key; the session key the daemon wrapped is
// the one the client key now uses. Short and long passwords derive their key
// differently, so both must reach the daemon intact.
TEST_F(SessionTest, LoginSendsTheTokenAndInstallsTheSessionKey) {
    for (const char *password : {"correct horse battery", "short"}) {
        SCOPED_TRACE(password);
        daemon->password = password;
        ASSERT_NO_FATAL_FAILURE(openAndLogin());

        std::lock_guard<std::mutex> lock(daemon->mutex);
        EXPECT_EQ(daemon->loginUserName, kClientSerial);
        EXPECT_EQ(daemon->loginKeyLen, 256u);
        EXPECT_FALSE(daemon->loginNoSessKey);
        const std::vector<uint8_t> &token = daemon->tokenPlain;
        ASSERT_EQ(token.size(), 90u);
        ASSERT_NE(gClient, nullptr);
        const std::vector<uint32_t> &salt = gClient->sessionSalt();
        EXPECT_EQ(std::vector<uint8_t>(token.begin(), token.begin() + 16),
                  std::vector<uint8_t>(salt.begin(), salt.end()));
        const int64_t sent = std::stoll(std::string(token.begin() + 16, token.begin() + 26));
        EXPECT_LE(unixNow() - sent, 2);
        EXPECT_GE(unixNow() - sent, 0);
        EXPECT_EQ(0, std::memcmp(token.data() + 26, clientPublicKey.XCoordinate + 32, 32));
        EXPECT_EQ(0, std::memcmp(token.data() + 58, clientPublicKey.YCoordinate + 32, 32));
        EXPECT_EQ(gClient->loginToken(), "fake-token-" + std::to_string(gClient->sessionId()));

        // A payload wrapped by the client key opens under the key the daemon sent.
        const std::vector<uint32_t> payload = {'s', 'e', 's', 's', 'i', 'o', 'n', 0, 255, 17};
        std::vector<uint32_t> wrapped;
        ASSERT_EQ(gClient->usbKey()->sessionKeyEncrypt(payload, wrapped), 0);
        std::vector<uint8_t> opened;
        ASSERT_TRUE(sm4EcbDecrypt(daemon->sessionKey,
                                  std::vector<uint8_t>(wrapped.begin(), wrapped.end()), &opened));
        EXPECT_EQ(std::vector<uint32_t>(opened.begin(), opened.end()), payload);

        daemon->mutex.unlock();
        Printed closed = run("close");
        daemon->mutex.lock();
        EXPECT_EQ(closed.result, 0);
        EXPECT_EQ(closed.out, "");
        EXPECT_EQ(gClient, nullptr);
        EXPECT_EQ(daemon->session, nullptr) << "close must end the session on the daemon";
    }
}

TEST_F(SessionTest, LoginWithoutSessionKeyKeepsTheTokenOnly) {
    ASSERT_NO_FATAL_FAILURE(openAndLogin(" -i"));
    {
        std::lock_guard<std::mutex> lock(daemon->mutex);
        EXPECT_TRUE(daemon->loginNoSessKey);
    }
    EXPECT_FALSE(gClient->loginToken().empty());
    std::vector<uint32_t> wrapped;
    testing::internal::CaptureStderr();
    EXPECT_NE(gClient->usbKey()->sessionKeyEncrypt({1, 2, 3}, wrapped), 0);
    testing::internal::GetCapturedStderr();
}

// What init sends: the device authentication code (as text or hexadecimal)
// and, for INIT only, the new password, each under the current password.
TEST_F(SessionTest, InitSendsItsSecretsUnderTheCurrentPassword) {
    struct Case {
        const char *options;
        std::vector<uint8_t> devAuth;
        std::string newPassword;
        int initType;
    } cases[] = {
        {"-i 0 -d 1234567812345678 -n NewAdminPass01",
         {'1', '2', '3', '4', '5', '6', '7', '8', '1', '2', '3', '4', '5', '6', '7', '8'},
         "NewAdminPass01",
         0},
        {"-i 0 -x -d 00ff10AB -n pw", {0x00, 0xFF, 0x10, 0xAB}, "pw", 0},
        {"-i 1 -d abc", {'a', 'b', 'c'}, "", 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.options);
        ASSERT_NO_FATAL_FAILURE(openAndLogin());
        Printed printed = run("init -p \"" + daemon->password + "\" " + c.options);
        EXPECT_EQ(printed.result, 0);
        EXPECT_EQ(printed.out, "Initialization was successful.\n");
        {
            std::lock_guard<std::mutex> lock(daemon->mutex);
            EXPECT_EQ(daemon->initType, c.initType);
            EXPECT_EQ(daemon->devAuthPlain, c.devAuth);
            EXPECT_EQ(std::string(daemon->newPasswordPlain.begin(), daemon->newPasswordPlain.end()),
                      c.newPassword);
            if (c.initType == 1) {
                EXPECT_EQ(daemon->passwordElements, 0u);
            }
        }
        // The daemon ended the session; close still leaves no client behind.
        EXPECT_EQ(run("close").result, 0);
        EXPECT_EQ(gClient, nullptr);
    }
}

// The printed lines of the main failures, each from a fresh start.
TEST_F(SessionTest, FailuresPrintTheirLines) {
    const std::string open = "open -d " + std::string(kClientSerial) + " --pin " + kPin;
    std::unique_ptr<ClientCommand::Client> otherConsole;
    const std::string initFailed = "Failed to initilize the module, try again or CLOSE session\n";
    const std::string loginFailed = "Login failed, please close the session and try again.\n";
    struct Case {
        const char *name;
        std::function<void()> prepare;  // runs before the line, output not checked
        std::string line;
        int result;
        std::string out;
        bool clientRemains;
    } cases[] = {
        {"login before open", [] {}, "login -p x", 1, "Invalid operation, use OPEN first\n", false},
        {"init before open", [] {}, "init -i 0 -p a -n b -d c", 1,
         "Invalid operation, use OPEN first\n", false},
        {"close before open", [] {}, "close", 1, "Invalid operation, use OPEN and LOGIN first\n",
         false},
        {"open twice", [&] { run(open + portOption()); }, open + portOption(), 1,
         "Open session failed, current session already open\n", true},
        {"daemon holds its one session",
         [&] {
             run(open + portOption());
             // Another console holds the session from now on.
             otherConsole = std::move(ClientCommand::gClient);
         },
         open + portOption(), 1,
         "返回值: 0x0000100F\nFailed to open session, session capacity exceeded\n", false},
        {"wrong password",
         [&] {
             daemon->retries = 4;
             run(open + portOption());
         },
         "login -p wrongpassword", 1,
         "密码错误，剩余密码尝试次数: 3\n返回值: 0x00002006\n" + loginFailed, true},
        {"account locked",
         [&] {
             daemon->retries = 0;
             run(open + portOption());
         },
         "login -p \"correct horse battery\"", 1,
         "密码错误，用户已锁定\n返回值: 0x00002002\n" + loginFailed, true},
        {"login after the session's login window",
         [&] {
             daemon->loginDelay = 31;
             run(open + portOption());
         },
         "login -p \"correct horse battery\"", 1,
         "The session waited too long for its login: close it and open a new one\n"
         "返回值: 0x00001006\n" +
             loginFailed,
         true},
        {"login after the session ended",
         [&] {
             run(open + portOption());
             std::lock_guard<std::mutex> lock(daemon->mutex);
             daemon->session.reset();
         },
         "login -p \"correct horse battery\"", 1,
         "The session has ended (one that does not log in within 30 seconds of opening ends): "
         "close it and open a new one\n返回值: 0x00000005\n" +
             loginFailed,
         true},
        {"second login", [&] { openAndLogin(); }, "login -p \"correct horse battery\"", 1,
         "返回值: 0x0000000B\n" + loginFailed, true},
        {"init before login", [&] { run(open + portOption()); }, "init -i 0 -p a -n b -d c", 1,
         "返回值: 0x0000000F\n" + initFailed, true},
        {"daemon refuses init",
         [&] {
             daemon->initRet = 1;
             openAndLogin();
         },
         "init -i 0 -p \"correct horse battery\" -n b -d c", 1, "返回值: 0x00000001\n" + initFailed,
         true},
        {"unknown init type", [&] { openAndLogin(); }, "init -i 2", 1,
         "Invalid init type\n" + initFailed, true},
        {"salt of the wrong size", [&] { daemon->saltLength = 8; }, open + portOption(), 1,
         "The daemon sent a session salt of 8 bytes, expected 16\nFailed to open session\n", false},
        {"oversized session key",
         [&] {
             daemon->malformedSessionKey = true;
             run(open + portOption());
         },
         "login -p \"correct horse battery\"", 1,
         "The daemon answered a malformed session key\n"
         "Failed to import session key into client usb key\n" +
             loginFailed,
         true},
        {"wrong usb key pin", [] {},
         "open -d " + std::string(kClientSerial) + " --pin 654321" + portOption(), 1,
         "Failed to connect usb key device\nFailed to open session\n", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        c.prepare();
        Printed printed = run(c.line);
        EXPECT_EQ(printed.result, c.result);
        EXPECT_EQ(printed.out, c.out);
        EXPECT_EQ(gClient != nullptr, c.clientRemains);
        // Start the next case from nothing: no client, no daemon session.
        gClient.reset();
        otherConsole.reset();
        std::lock_guard<std::mutex> lock(daemon->mutex);
        daemon->session.reset();
        daemon->retries = 5;
        daemon->initRet = 0;
        daemon->saltLength = 16;
        daemon->malformedSessionKey = false;
        daemon->loginDelay = 0;
    }
}

TEST_F(SessionTest, BadDeviceCodesAreRefusedBeforeAnythingIsSent) {
    ASSERT_NO_FATAL_FAILURE(openAndLogin());
    // The hexadecimal code is two digits per byte: the texts after the first two
    // were once read leniently as other codes.
    for (const char *options :
         {"-i 0 -n b", "-i 1 -x -d zz12", "-i 1 -x -d 12zz", "-i 1 -x -d abc", "-i 1 -x -d 1z12",
          "-i 1 -x --devAuth=-1ab", "-i 1 -x -d 0x12", "-i 1 -x -d \"12 34\""}) {
        SCOPED_TRACE(options);
        // An empty line typed at the prompt is an empty code.
        Printed printed =
            runTyping("\n", {std::string("init -p \"correct horse battery\" ") + options})[0];
        EXPECT_EQ(printed.result, 1);
        const std::string refused = "Invalid device authentication code.\n";
        ASSERT_GE(printed.err.size(), refused.size());
        EXPECT_EQ(printed.err.substr(printed.err.size() - refused.size()), refused);
        std::lock_guard<std::mutex> lock(daemon->mutex);
        EXPECT_EQ(daemon->initializeCalls, 0);
    }
}

// A failed call prints its gRPC status code in decimal (14, not E), also after
// a refusal line.
TEST_F(SessionTest, UnreachableDaemonPrintsTheStatusLine) {
    Printed printed = run("open -d " + std::string(kClientSerial) + " --pin " + kPin + " -p " +
                          std::to_string(freeLoopbackPort()));
    EXPECT_EQ(printed.result, 1);
    EXPECT_EQ(printed.out.rfind("error: 14 : ", 0), 0u) << printed.out;
    EXPECT_NE(printed.out.find("\nFailed to open session\n"), std::string::npos) << printed.out;
    EXPECT_EQ(gClient, nullptr);

    daemon->retries = 4;
    run("open -d " + std::string(kClientSerial) + " --pin " + kPin + portOption());
    EXPECT_NE(run("login -p wrong").out.find("返回值: 0x00002006\n"), std::string::npos);
    daemon->stop();
    printed = run("close");
    EXPECT_EQ(printed.result, 0);
    EXPECT_EQ(printed.out.rfind("error: 14 : ", 0), 0u) << printed.out;
    EXPECT_NE(printed.out.find("\nFailed to close session, close the session anyway\n"),
              std::string::npos);
    EXPECT_EQ(gClient, nullptr);
}

TEST_F(SessionTest, QuitClosesAnOpenSessionAndEndsTheConsole) {
    EXPECT_EQ(run("quit").result, -1);
    EXPECT_EQ(daemon->closeCalls, 0);
    ASSERT_NO_FATAL_FAILURE(openAndLogin());
    Printed printed = run("exit");
    EXPECT_EQ(printed.result, -1);
    EXPECT_EQ(printed.out, "");
    EXPECT_EQ(gClient, nullptr);
    std::lock_guard<std::mutex> lock(daemon->mutex);
    EXPECT_EQ(daemon->closeCalls, 1);
    EXPECT_EQ(daemon->session, nullptr);
}

// A secret typed at a prompt is at most 1024 bytes: a longer one is refused
// whole, with a line that says so, and nothing is sent; the line after it is
// the console's again.
TEST_F(SessionTest, OverlongPromptedSecretsAreRefused) {
    const std::string tooLong(1025, 'p');
    const std::string refused =
        "The secret typed is longer than 1024 bytes: it was not accepted.\n";
    const std::string open = "open -d " + std::string(kClientSerial) + portOption();
    std::vector<Printed> printed = runTyping(tooLong + "\n" + kPin + "\n", {open, open});
    EXPECT_EQ(printed[0].result, 1);
    EXPECT_EQ(printed[0].out, "Enter usbkey pin: \n" + refused);
    EXPECT_EQ(printed[1].result, 0) << printed[1].out;

    printed = runTyping(tooLong + "\n" + daemon->password + "\n", {"login", "login"});
    EXPECT_EQ(printed[0].result, 1);
    EXPECT_EQ(printed[0].out, "Enter password: \n" + refused);
    EXPECT_EQ(printed[1].result, 0) << printed[1].out;
    std::lock_guard<std::mutex> lock(daemon->mutex);
    ASSERT_NE(daemon->session, nullptr);
    EXPECT_FALSE(daemon->session->token.empty());
}

// The input ending at a prompt (a pipe that ends, Ctrl-D) cancels the command
// with a line that says so: no session is opened, no login costs the account
// a try, no initialisation is sent.
TEST_F(SessionTest, EndOfInputAtAPromptCancelsTheCommand) {
    const std::string ended = std::string(ClientCommand::kInputEndedAtPrompt) + "\n";
    std::vector<Printed> printed =
        runTyping("", {"open -d " + std::string(kClientSerial) + portOption()});
    EXPECT_EQ(printed[0].result, 1);
    EXPECT_EQ(printed[0].out, "Enter usbkey pin: \n" + ended);
    EXPECT_EQ(gClient, nullptr);
    {
        std::lock_guard<std::mutex> lock(daemon->mutex);
        EXPECT_EQ(daemon->session, nullptr);
    }

    ASSERT_EQ(run("open -d " + std::string(kClientSerial) + " --pin " + kPin + portOption()).result,
              0);
    printed = runTyping("", {"login"});
    EXPECT_EQ(printed[0].result, 1);
    EXPECT_EQ(printed[0].out, "Enter password: \n" + ended);
    {
        std::lock_guard<std::mutex> lock(daemon->mutex);
        ASSERT_NE(daemon->session, nullptr);
        EXPECT_TRUE(daemon->session->token.empty()) << "a login was sent";
        EXPECT_EQ(daemon->loginUserName, "");
    }

    // Each of init's prompts: the input ends at the first, second or third.
    const std::string admin = daemon->password;
    ASSERT_EQ(run("login -p \"" + admin + "\"").result, 0);
    for (const std::string &typed : {std::string(), admin + "\n", admin + "\nnew\n"}) {
        SCOPED_TRACE(typed);
        printed = runTyping(typed, {"init -i 0"});
        EXPECT_EQ(printed[0].result, 1);
        ASSERT_GE(printed[0].out.size(), ended.size());
        EXPECT_EQ(printed[0].out.substr(printed[0].out.size() - ended.size()), ended);
        std::lock_guard<std::mutex> lock(daemon->mutex);
        EXPECT_EQ(daemon->initializeCalls, 0);
    }

    // A plain prompt too: no call is made (this daemon would answer one with
    // an error line).
    printed = runTyping("", {"usermgr add"});
    EXPECT_EQ(printed[0].result, 1);
    EXPECT_EQ(printed[0].out, "Enter new user name: \n" + ended);
}

// A PIN not given as an option is read from standard input without echo;
// open still asks for it when a session is open, and then refuses.
TEST_F(SessionTest, MissingPinIsPromptedFor) {
    const std::string open = "open -d " + std::string(kClientSerial) + portOption();
    const std::vector<Printed> printed =
        runTyping(std::string(kPin) + "\n" + kPin + "\n", {open, open});
    const Printed &first = printed[0];
    const Printed &second = printed[1];
    EXPECT_EQ(first.result, 0);
    EXPECT_EQ(first.out, "Enter usbkey pin: \n");
    EXPECT_EQ(second.result, 1);
    EXPECT_EQ(second.out,
              "Enter usbkey pin: \nOpen session failed, current session already open\n");
}

}  // namespace
}  // namespace clientrpc

// A token root of its own per test with a prepared client key and a key for
// the fake daemon, the fake daemon on a free port, and a console that runs
// command lines the way a user types them, capturing what they print.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "Client.h"
#include "FakeDaemon.h"
#include "USBKey.h"
#include "command/CommandTable.h"
#include "console/Console.h"

namespace clientrpc {

// Runs console command lines against a FakeDaemon in the same process, with both simulated keys
// living in a temporary token root. SetUp has a strict order: the root goes into the environment
// before the first key call, the client key is initialised before its public key is read, and the
// daemon starts on its own opened key before the commands are installed. Tests then call
// openAndLogin and run, or runTyping where a command prompts. The client is a global in
// ClientCommand, so TearDown must drop it by hand to keep one test's session out of the next.
inline const char *kClientSerial = "CLIENTKEY0000001";
inline const char *kDaemonSerial = "DAEMONKEY0000001";
inline const char *kPin = "123456";
inline const char *kAuthCode = "1234567812345678";

struct Printed {
    int result = 0;
    std::string out;
    std::string err;
};

class SessionTest : public ::testing::Test {
  protected:
    std::string root;
    // Opened in SetUp and handed to FakeDaemon, so it must stay connected until the daemon is
    // gone. It stays null if SetUp stops early, which TearDown checks.
    DEVHANDLE daemonKey = nullptr;
    ECCPUBLICKEYBLOB clientPublicKey{};
    std::unique_ptr<FakeDaemon> daemon;
    CppReadline::Console console{"qelm-client> "};

    void SetUp() override {
        // mkdtemp writes the final name over the X characters, so this has to be a writable array
        // and not a pointer to a literal.
        char pattern[] = "/tmp/qelm-clientrpc-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root = pattern;
        setenv("SKF_TOKEN_ROOT", root.c_str(), 1);
        const char *tool = std::getenv("SKF_TOKEN_CLI");
        ASSERT_NE(tool, nullptr) << "the token tool is not given";
        for (const char *serial : {kClientSerial, kDaemonSerial}) {
            const std::string command =
                std::string(tool) + " --root " + root + " create " + serial + " >/dev/null 2>&1";
            ASSERT_EQ(std::system(command.c_str()), 0);
        }
        // The code is exactly 16 characters long, so the range takes all of it and leaves out the
        // terminating null.
        std::vector<uint8_t> auth(kAuthCode, kAuthCode + 16);
        ASSERT_EQ(ClientCommand::USBKey::initDevice(ClientCommand::USBKey::INIT, kClientSerial,
                                                    auth, kPin, ""),
                  0u);
        // A failed ASSERT inside the helper returns only from the helper; this wrapper is what
        // makes SetUp stop too.
        ASSERT_NO_FATAL_FAILURE(readClientPublicKey());
        ASSERT_EQ(SKF_ConnectDev(text(kDaemonSerial), &daemonKey), 0u);
        daemon = std::make_unique<FakeDaemon>(daemonKey);
        daemon->start();
        ClientCommand::installCommands(console);
    }

    void TearDown() override {
        // The order matters: the client goes while its daemon still exists, and the daemon goes
        // before the key handle it was given is disconnected.
        ClientCommand::gClient.reset();
        daemon.reset();
        if (daemonKey) SKF_DisConnectDev(daemonKey);
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
    }

    static LPSTR text(const char *s) { return reinterpret_cast<LPSTR>(const_cast<char *>(s)); }

    // The encryption public key of the client key, read past the client code.
    void readClientPublicKey() {
        DEVHANDLE dev = nullptr;
        HAPPLICATION app = nullptr;
        HCONTAINER container = nullptr;
        ASSERT_EQ(SKF_ConnectDev(text(kClientSerial), &dev), 0u);
        ASSERT_EQ(SKF_OpenApplication(dev, text("corvane-client-application"), &app), 0u);
        ASSERT_EQ(SKF_OpenContainer(app, text("corvane-client-container"), &container), 0u);
        ULONG length = sizeof clientPublicKey;
        // EXPECT and not ASSERT, so a failed export still reaches the three closing calls below.
        EXPECT_EQ(SKF_ExportPublicKey(container, FALSE, reinterpret_cast<BYTE *>(&clientPublicKey),
                                      &length),
                  0u);
        SKF_CloseContainer(container);
        SKF_CloseApplication(app);
        SKF_DisConnectDev(dev);
    }

    Printed run(const std::string &line) {
        Printed printed;
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        printed.result = console.executeCommand(line);
        printed.out = testing::internal::GetCapturedStdout();
        printed.err = testing::internal::GetCapturedStderr();
        return printed;
    }

    // Runs lines with standard input fed from `typed`, as the hidden prompts read it.
    std::vector<Printed> runTyping(const std::string &typed,
                                   const std::vector<std::string> &lines) {
        int fds[2];
        EXPECT_EQ(pipe(fds), 0);
        EXPECT_EQ(write(fds[1], typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
        // With the write end closed, a prompt that asks for more than was typed sees end of file
        // instead of waiting forever. Everything was written before any reader ran, so the typed
        // text must fit in the pipe's buffer.
        close(fds[1]);
        const int savedStdin = dup(STDIN_FILENO);
        dup2(fds[0], STDIN_FILENO);
        close(fds[0]);
        std::vector<Printed> printed;
        // The lines share one pipe, so each command reads on from where the one before stopped.
        for (const std::string &line : lines) printed.push_back(run(line));
        dup2(savedStdin, STDIN_FILENO);
        close(savedStdin);
        return printed;
    }

    std::string portOption() const { return " -p " + std::to_string(daemon->port()); }

    // open and login on the fake daemon; both print nothing.
    void openAndLogin(const std::string &loginOptions = "") {
        // The ASSERTs here return only from this helper, so a test has to wrap the call in
        // ASSERT_NO_FATAL_FAILURE to stop when opening or login fails.
        Printed opened =
            run("open -d " + std::string(kClientSerial) + " --pin " + kPin + portOption());
        ASSERT_EQ(opened.result, 0) << opened.out << opened.err;
        Printed logged = run("login -p \"" + daemon->password + "\"" + loginOptions);
        ASSERT_EQ(logged.result, 0) << logged.out << logged.err;
        EXPECT_EQ(logged.out, "");
    }
};

}  // namespace clientrpc

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <string>

#include "common/HiddenInput.h"

namespace {

using Read = ClientCommand::PromptRead;

// Puts `fd` in place of standard input for the lifetime of the object.
class StdinSwap {
  public:
    explicit StdinSwap(int fd) : saved_(dup(STDIN_FILENO)) { dup2(fd, STDIN_FILENO); }
    ~StdinSwap() {
        dup2(saved_, STDIN_FILENO);
        close(saved_);
    }

  private:
    int saved_;
};

// Everything the terminal has shown so far.
std::string drain(int master) {
    std::string shown;
    char buffer[256];
    pollfd p{master, POLLIN, 0};
    while (poll(&p, 1, 100) > 0 && (p.revents & POLLIN)) {
        ssize_t got = read(master, buffer, sizeof(buffer));
        if (got <= 0) break;
        shown.append(buffer, static_cast<std::size_t>(got));
    }
    return shown;
}

TEST(HiddenInput, SecretIsNotEchoedAndEchoComesBack) {
    int master = -1, slave = -1;
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
        GTEST_SKIP() << "no pseudo-terminal available";
    }
    StdinSwap swap(slave);
    const std::string typed = "s3cret pin\nnext\n";
    ASSERT_EQ(write(master, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));

    std::string line;
    EXPECT_EQ(ClientCommand::readHiddenLine(line), Read::Line);
    EXPECT_EQ(line, "s3cret pin");

    termios after{};
    ASSERT_EQ(tcgetattr(slave, &after), 0);
    EXPECT_NE(after.c_lflag & ECHO, 0u);
    // Typed before the echo went off, the text may have been echoed by the
    // terminal already; what matters is that the next line is still unread.
    char c = 0;
    ASSERT_EQ(read(STDIN_FILENO, &c, 1), 1);
    EXPECT_EQ(c, 'n');
    close(master);
    close(slave);
}

TEST(HiddenInput, TypedAfterThePromptIsNotShown) {
    int master = -1, slave = -1;
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
        GTEST_SKIP() << "no pseudo-terminal available";
    }
    StdinSwap swap(slave);
    // Type only once the echo is off: a second thread would race, so the
    // secret is typed from a child process after a pause.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        termios t{};
        for (int i = 0; i < 500; ++i) {
            if (tcgetattr(slave, &t) == 0 && (t.c_lflag & ECHO) == 0) break;
            usleep(10000);
        }
        const char typed[] = "hunter2\n";
        _exit(write(master, typed, sizeof(typed) - 1) == sizeof(typed) - 1 ? 0 : 1);
    }
    std::string line;
    EXPECT_EQ(ClientCommand::readHiddenLine(line), Read::Line);
    EXPECT_EQ(line, "hunter2");
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_EQ(drain(master).find("hunter2"), std::string::npos);
    close(master);
    close(slave);
}

// A line longer than the limit is read to its end and refused, so that the
// next line is the next secret, not the rest of this one. A last line without
// its line end still counts; after it the input has ended, which is no
// (empty) secret.
TEST(HiddenInput, PipedSecretIsReadAsAPlainLineAndBounded) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const std::string longest(ClientCommand::kMaxSecretLength, 'k');
    const std::string input = "pw\r\n" + longest + "\n" + longest + "k\n\nrest";
    ASSERT_EQ(write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    close(fds[1]);
    StdinSwap swap(fds[0]);
    std::string line = "old";
    EXPECT_EQ(ClientCommand::readHiddenLine(line), Read::Line);
    EXPECT_EQ(line, "pw");
    EXPECT_EQ(ClientCommand::readHiddenLine(line), Read::Line);
    EXPECT_EQ(line, longest);
    EXPECT_EQ(ClientCommand::readHiddenLine(line), Read::TooLong);
    EXPECT_EQ(line, "");
    EXPECT_EQ(ClientCommand::readHiddenLine(line), Read::Line);
    EXPECT_EQ(line, "");
    EXPECT_EQ(ClientCommand::readHiddenLine(line), Read::Line);
    EXPECT_EQ(line, "rest");
    EXPECT_EQ(ClientCommand::readHiddenLine(line), Read::EndOfInput);
    EXPECT_EQ(line, "");
    close(fds[0]);
}

// The end of input at a prompt, from a pipe and from a terminal (Ctrl-D):
// the prompt says the command is cancelled and answers false.
TEST(HiddenInput, EndOfInputCancelsThePrompt) {
    const std::string ended = std::string(ClientCommand::kInputEndedAtPrompt) + "\n";
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    close(fds[1]);
    {
        StdinSwap swap(fds[0]);
        std::string secret = "old";
        testing::internal::CaptureStdout();
        EXPECT_FALSE(ClientCommand::promptSecret("Enter password: ", secret));
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "Enter password: \n" + ended);
        EXPECT_EQ(secret, "");
    }
    close(fds[0]);

    int master = -1, slave = -1;
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
        GTEST_SKIP() << "no pseudo-terminal available";
    }
    StdinSwap swap(slave);
    const char eof = 4;  // Ctrl-D at the start of a line
    ASSERT_EQ(write(master, &eof, 1), 1);
    std::string secret;
    EXPECT_EQ(ClientCommand::readHiddenLine(secret), Read::EndOfInput);
    termios after{};
    ASSERT_EQ(tcgetattr(slave, &after), 0);
    EXPECT_NE(after.c_lflag & ECHO, 0u);
    close(master);
    close(slave);
}

}  // namespace

#include "common/HiddenInput.h"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>

namespace ClientCommand {

namespace {

// The terminal settings to restore should a signal end the program while the
// echo is off; written before the handlers are installed.
struct termios savedTerminal;
volatile sig_atomic_t echoIsOff = 0;

void restoreAndReraise(int signalNumber) {
    if (echoIsOff) ::tcsetattr(STDIN_FILENO, TCSANOW, &savedTerminal);
    ::signal(signalNumber, SIG_DFL);
    ::raise(signalNumber);
}

constexpr int kTerminatingSignals[] = {SIGINT, SIGQUIT, SIGTERM, SIGHUP};

// Switches the echo off for its lifetime and puts it back on every exit path.
class EchoOff {
  public:
    EchoOff() {
        if (::tcgetattr(STDIN_FILENO, &savedTerminal) != 0) return;
        struct sigaction action {};
        action.sa_handler = &restoreAndReraise;
        sigemptyset(&action.sa_mask);
        for (std::size_t i = 0; i < kSignalCount; ++i) {
            ::sigaction(kTerminatingSignals[i], &action, &previous_[i]);
        }
        struct termios silent = savedTerminal;
        silent.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        echoIsOff = 1;
        if (::tcsetattr(STDIN_FILENO, TCSANOW, &silent) != 0) {
            echoIsOff = 0;
        }
        active_ = true;
    }
    ~EchoOff() {
        if (!active_) return;
        if (echoIsOff) ::tcsetattr(STDIN_FILENO, TCSANOW, &savedTerminal);
        echoIsOff = 0;
        for (std::size_t i = 0; i < kSignalCount; ++i) {
            ::sigaction(kTerminatingSignals[i], &previous_[i], nullptr);
        }
    }
    EchoOff(const EchoOff &) = delete;
    EchoOff &operator=(const EchoOff &) = delete;

  private:
    static constexpr std::size_t kSignalCount =
        sizeof(kTerminatingSignals) / sizeof(kTerminatingSignals[0]);
    struct sigaction previous_[kSignalCount] {};
    bool active_ = false;
};

}  // namespace

void wipeString(std::string &text) {
    volatile char *p = text.empty() ? nullptr : &text[0];
    for (std::size_t i = 0; i < text.size(); ++i) p[i] = 0;
    text.clear();
}

PromptRead readHiddenLine(std::string &line) {
    std::cout << std::flush;
    EchoOff echoOff;
    wipeString(line);
    // Reserved once so that growing never leaves a copy of the secret behind.
    line.reserve(kMaxSecretLength + 1);
    bool tooLong = false;
    bool anything = false;
    for (;;) {
        char c = 0;
        ssize_t got = ::read(STDIN_FILENO, &c, 1);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            // A failed read ends the input: what came before it is no secret.
            wipeString(line);
            return PromptRead::EndOfInput;
        }
        if (got == 0) break;
        anything = true;
        if (c == '\n') break;
        // One byte beyond the limit is kept: a line end typed as CR LF still fits.
        if (line.size() <= kMaxSecretLength) {
            line.push_back(c);
        } else {
            tooLong = true;
        }
    }
    if (!anything) return PromptRead::EndOfInput;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (tooLong || line.size() > kMaxSecretLength) {
        wipeString(line);
        return PromptRead::TooLong;
    }
    return PromptRead::Line;
}

bool promptSecret(const std::string &prompt, std::string &secret) {
    std::cout << prompt << std::flush;
    const PromptRead read = readHiddenLine(secret);
    std::cout << std::endl;
    if (read == PromptRead::TooLong) {
        std::cout << "The secret typed is longer than " << kMaxSecretLength
                  << " bytes: it was not accepted." << std::endl;
    } else if (read == PromptRead::EndOfInput) {
        std::cout << kInputEndedAtPrompt << std::endl;
    }
    return read == PromptRead::Line;
}

}  // namespace ClientCommand

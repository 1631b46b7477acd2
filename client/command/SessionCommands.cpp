// The session commands: open, login, close and init. Each parses its own
// options, prompts without echo for the secrets it was not given, and wipes
// them when it ends.
#include <CLI/CLI.hpp>
#include <cstdint>
#include <iostream>
#include <string>
#include <vector>

#include "CallResult.h"
#include "Client.h"
#include "ClientKeyCommand.h"
#include "command/CommandSupport.h"
#include "command/Handlers.h"
#include "common/HiddenInput.h"
#include "util/ResultCode.h"
#include "util/WipeGuard.h"

namespace ClientCommand {
namespace Command {

namespace {

// The device authentication code as bytes; false for an empty or malformed code.
bool devAuthBytes(const std::string &text, bool hexMode, std::vector<uint8_t> &bytes) {
    // The last test catches a code that converts without error but yields no bytes.
    return !text.empty() && deviceCodeBytes(text, hexMode, bytes) && !bytes.empty();
}

}  // namespace

int openProcess(int argc, const char *const *argv) {
    uint16_t port = kDefaultDaemonPort;
    std::string device;
    std::string pin;
    // Declared right after the string it watches, so it is destroyed first and wipes a live string
    // on each return path, including the early one for --help or a parse error.
    WipeGuard pinGuard(pin);
    CLI::App app{"Open session before all the other operations", commandName(argc, argv, "open")};
    app.add_option("-p,--port", port, "Set rpc client connect port")
        ->type_name("UINT")
        ->capture_default_str();
    app.add_option("-d,--device", device, "Set verification USB Key Device Name")->required();
    CLI::Option *pinOption = app.add_option("--pin", pin, "Provide USB Key Device PIN Code");
    if (const auto ended = endedByParser(app, argc, argv)) return *ended;
    // Tests whether the option was given, not whether the PIN is empty: an explicit empty --pin
    // goes on to the daemon without a prompt.
    if (pinOption->count() == 0 && !promptSecret("Enter usbkey pin: ", pin)) return 1;
    // A session that is already open is left untouched; it has to be closed before another can be
    // opened.
    if (gClient) {
        std::cout << "Open session failed, current session already open" << std::endl;
        return 1;
    }
    // The global client has to exist before openSession can be called on it, so from here on a
    // failure must undo the assignment.
    gClient = std::make_unique<Client>(std::string(kDaemonHost) + ":" + std::to_string(port));
    const int rv = gClient->openSession(device, pin);
    if (rv != 0) {
        std::cout << (rv == static_cast<int>(ERR_SESSION_LIMIT)
                          ? "Failed to open session, session capacity exceeded"
                          : "Failed to open session")
                  << std::endl;
        // Without this reset the next open would find gClient set and refuse, although no session
        // was opened.
        gClient.reset();
        return 1;
    }
    return 0;
}

int loginProcess(int argc, const char *const *argv) {
    std::string password;
    WipeGuard passwordGuard(password);
    bool noSessKey = false;
    CLI::App app{"User login, identification verify", commandName(argc, argv, "login")};
    CLI::Option *passwordOption = app.add_option("-p,--passwd", password, "User password");
    app.add_flag("-i,--ignore", noSessKey, "Skip generate session key");
    if (const auto ended = endedByParser(app, argc, argv)) return *ended;
    // Comes before the prompt, so nobody types a password when there is no session to use it in.
    if (!sessionOpen(kUseOpenFirst)) return 1;
    if (passwordOption->count() == 0 && !promptSecret("Enter password: ", password)) return 1;
    // A failed login keeps gClient in place; the user has to run close before open will work
    // again.
    if (gClient->login(password, noSessKey) != 0) {
        std::cout << "Login failed, please close the session and try again." << std::endl;
        return 1;
    }
    return 0;
}

int closeProcess(int argc, const char *const *argv) {
    CLI::App app{"Close session after all the other operations", commandName(argc, argv, "close")};
    if (const auto ended = endedByParser(app, argc, argv)) return *ended;
    if (!sessionOpen()) return 1;
    // A refusal by the daemon is only reported: the local client is dropped and the handler
    // answers 0 either way, so a new open is possible afterwards.
    if (gClient->closeSession() != 0) {
        std::cout << "Failed to close session, close the session anyway" << std::endl;
    }
    gClient.reset();
    return 0;
}

int initProcess(int argc, const char *const *argv) {
    std::string password;
    std::string newPassword;
    std::string devAuth;
    // One guard for each secret, set up before parsing, because the parser itself may fill the
    // strings and then fail on a later argument.
    WipeGuard passwordGuard(password);
    WipeGuard newPasswordGuard(newPassword);
    WipeGuard devAuthGuard(devAuth);
    bool hexMode = false;
    int initType = 0;
    CLI::App app{"[Admin command]Initialize vessa security module",
                 commandName(argc, argv, "init")};
    CLI::Option *passwordOption = app.add_option("-p,--password", password, "Old admin password");
    CLI::Option *newOption = app.add_option("-n,--new", newPassword, "New admin password");
    CLI::Option *devAuthOption = app.add_option("-d,--devAuth", devAuth, "Device authority code");
    app.add_flag("-x,--hexmode", hexMode,
                 "The device authentication code is represented in hexadecimal.");
    app.add_option("-i,--inittype", initType, "Init type: 0-INIT 1-RESET")->required();
    if (const auto ended = endedByParser(app, argc, argv)) return *ended;
    if (!sessionOpen(kUseOpenFirst)) return 1;
    std::vector<uint8_t> devAuthCode;
    // The converted bytes are a second copy of the device code, so they need a guard besides the
    // one on the text.
    WipeGuard devAuthCodeGuard(devAuthCode);
    // An unknown type is refused by the client before anything is sent, so
    // there is no point in asking for secrets first.
    const bool knownType = initType == Client::INIT || initType == Client::RESET;
    if (knownType) {
        // The chain stops at the first prompt that fails. A new password is asked for only with
        // INIT; options given on the command line skip their prompt, even when empty.
        if ((passwordOption->count() == 0 &&
             !promptSecret("Enter current admin password: ", password)) ||
            (initType == Client::INIT && newOption->count() == 0 &&
             !promptSecret("Enter new admin password: ", newPassword)) ||
            (devAuthOption->count() == 0 &&
             !promptSecret("Enter device authority code: ", devAuth))) {
            return 1;
        }
        if (!devAuthBytes(devAuth, hexMode, devAuthCode)) {
            std::cerr << "Invalid device authentication code." << std::endl;
            return 1;
        }
    }
    // A RESET has no use for a new password, so one given with -n is wiped before the call.
    if (initType == Client::RESET) secureWipe(newPassword);
    if (gClient->init(password, newPassword, devAuthCode, initType) != 0) {
        std::cout << "Failed to initilize the module, try again or CLOSE session" << std::endl;
        return 1;
    }
    return 0;
}

}  // namespace Command
}  // namespace ClientCommand

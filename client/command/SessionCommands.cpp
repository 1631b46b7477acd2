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
#include "ClientFiles.h"
#include "command/Handlers.h"
#include "common/HiddenInput.h"
#include "util/ResultCode.h"
#include "util/WipeGuard.h"

namespace ClientCommand {
namespace Command {

namespace {

constexpr const char *kUseOpenFirst = "Invalid operation, use OPEN first";
constexpr const char *kUseOpenAndLoginFirst = "Invalid operation, use OPEN and LOGIN first";

// The device authentication code as bytes: its characters, or with hexMode its
// hexadecimal digits two at a time. False for an empty or malformed code.
bool devAuthBytes(const std::string &text, bool hexMode, std::vector<uint8_t> &bytes) {
    if (text.empty()) return false;
    if (!hexMode) {
        bytes.assign(text.begin(), text.end());
        return true;
    }
    auto decoded = hexStringToBytes(text);
    bytes.swap(decoded.second);
    secureWipe(decoded.second);
    return decoded.first && !bytes.empty();
}

}  // namespace

int openProcess(int argc, const char *const *argv) {
    uint16_t port = kDefaultDaemonPort;
    std::string device;
    std::string pin;
    WipeGuard pinGuard(pin);
    CLI::App app{"Open session before all the other operations", argc > 0 ? argv[0] : "open"};
    app.add_option("-p,--port", port, "Set rpc client connect port")
        ->type_name("UINT")
        ->capture_default_str();
    app.add_option("-d,--device", device, "Set verification USB Key Device Name")->required();
    CLI::Option *pinOption = app.add_option("--pin", pin, "Provide USB Key Device PIN Code");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        return app.exit(e);
    }
    if (pinOption->count() == 0) pin = promptSecret("Enter usbkey pin: ");
    if (gClient) {
        std::cout << "Open session failed, current session already open" << std::endl;
        return 1;
    }
    gClient = std::make_unique<Client>(std::string(kDaemonHost) + ":" + std::to_string(port));
    const int rv = gClient->openSession(device, pin);
    if (rv != 0) {
        std::cout << (rv == static_cast<int>(ERR_SESSION_LIMIT)
                          ? "Failed to open session, session capacity exceeded"
                          : "Failed to open session")
                  << std::endl;
        gClient.reset();
        return 1;
    }
    return 0;
}

int loginProcess(int argc, const char *const *argv) {
    std::string password;
    WipeGuard passwordGuard(password);
    bool noSessKey = false;
    CLI::App app{"User login, identification verify", argc > 0 ? argv[0] : "login"};
    CLI::Option *passwordOption = app.add_option("-p,--passwd", password, "User password");
    app.add_flag("-i,--ignore", noSessKey, "Skip generate session key");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        return app.exit(e);
    }
    if (!gClient) {
        std::cout << kUseOpenFirst << std::endl;
        return 1;
    }
    if (passwordOption->count() == 0) password = promptSecret("Enter password: ");
    if (gClient->login(password, noSessKey) != 0) {
        std::cout << "Login failed, please close the session and try again." << std::endl;
        return 1;
    }
    return 0;
}

int closeProcess(int argc, const char *const *argv) {
    CLI::App app{"Close session after all the other operations", argc > 0 ? argv[0] : "close"};
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        return app.exit(e);
    }
    if (!gClient) {
        std::cout << kUseOpenAndLoginFirst << std::endl;
        return 1;
    }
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
    WipeGuard passwordGuard(password);
    WipeGuard newPasswordGuard(newPassword);
    WipeGuard devAuthGuard(devAuth);
    bool hexMode = false;
    int initType = 0;
    CLI::App app{"[Admin command]Initialize vessa security module", argc > 0 ? argv[0] : "init"};
    CLI::Option *passwordOption = app.add_option("-p,--password", password, "Old admin password");
    CLI::Option *newOption = app.add_option("-n,--new", newPassword, "New admin password");
    CLI::Option *devAuthOption = app.add_option("-d,--devAuth", devAuth, "Device authority code");
    app.add_flag("-x,--hexmode", hexMode,
                 "The device authentication code is represented in hexadecimal.");
    app.add_option("-i,--inittype", initType, "Init type: 0-INIT 1-RESET")->required();
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        return app.exit(e);
    }
    if (!gClient) {
        std::cout << kUseOpenFirst << std::endl;
        return 1;
    }
    std::vector<uint8_t> devAuthCode;
    WipeGuard devAuthCodeGuard(devAuthCode);
    // An unknown type is refused by the client before anything is sent, so
    // there is no point in asking for secrets first.
    const bool knownType = initType == Client::INIT || initType == Client::RESET;
    if (knownType) {
        if (passwordOption->count() == 0) password = promptSecret("Enter current admin password: ");
        if (initType == Client::INIT && newOption->count() == 0) {
            newPassword = promptSecret("Enter new admin password: ");
        }
        if (devAuthOption->count() == 0) devAuth = promptSecret("Enter device authority code: ");
        if (!devAuthBytes(devAuth, hexMode, devAuthCode)) {
            std::cerr << "Invalid device authentication code." << std::endl;
            return 1;
        }
    }
    if (initType == Client::RESET) secureWipe(newPassword);
    if (gClient->init(password, newPassword, devAuthCode, initType) != 0) {
        std::cout << "Failed to initilize the module, try again or CLOSE session" << std::endl;
        return 1;
    }
    return 0;
}

}  // namespace Command
}  // namespace ClientCommand

/*
 * Parses the arguments of the key command, picks the first subcommand given and turns its options
 * into one call of USBKey::initDevice. Parsing comes first, then the refusal while a session is
 * open, then decoding of the authentication code, and last the prompts for PINs that were left
 * out, so nothing is asked of the user before the earlier checks pass. Secrets live in one
 * KeyOptions per subcommand and in the decoded code, and are wiped on every way out.
 */
#include "ClientKeyCommand.h"

#include <CLI/CLI.hpp>
#include <cstdint>
#include <iostream>
#include <vector>

#include "ClientFiles.h"
#include "USBKey.h"
#include "util/WipeGuard.h"

namespace ClientCommand {

namespace {

// The value may follow -d or --device or stand alone as a positional argument. CLI11 keeps a
// reference to device and writes it during parse, so the string must outlive the app's parsing.
void addDeviceOption(CLI::App *command, std::string &device, const char *help) {
    command->add_option("-d,--device,device", device, help)->required();
}

}  // namespace

// Whatever bytes held before is wiped and replaced, even when decoding fails. As text "3132" gives
// four bytes; with hexMode it gives two, 0x31 and 0x32.
bool deviceCodeBytes(const std::string &text, bool hexMode, std::vector<uint8_t> &bytes) {
    secureWipe(bytes);
    if (!hexMode) {
        bytes.assign(text.begin(), text.end());
        return true;
    }
    auto decoded = hexStringToBytes(text);
    bytes.swap(decoded.second);
    return decoded.first;
}

namespace {

// What one subcommand was given. Each subcommand has its own: only the first
// one given runs, with the values given to it.
struct KeyOptions {
    std::string device;
    // Stays empty for reinit, which has no such option.
    std::string keyAuth;
    // The PIN to set: the first one for init, the new one for reinit.
    std::string pin;
    std::string oldPin;
    bool hexMode = false;
    KeyOptions() = default;
    // Not copyable, so the secrets stay in the one object whose destructor wipes them.
    KeyOptions(const KeyOptions &) = delete;
    KeyOptions &operator=(const KeyOptions &) = delete;
    ~KeyOptions() {
        secureWipe(keyAuth);
        secureWipe(pin);
        secureWipe(oldPin);
    }
};

}  // namespace

// Returns 0 on success, 1 on a refusal or a failed key operation, and CLI11's own exit code when
// parsing stops early.
int runClientKeyCommand(int argc, const char *const *argv, bool sessionOpen,
                        const SecretReader &readSecret) {
    KeyOptions initOptions, reinitOptions, resetOptions;

    CLI::App app{"Client USBKey management", argc > 0 ? argv[0] : "client"};
    app.get_formatter()->column_width(60);
    app.set_help_all_flag("--help-all", "Expand all help");
    // At least one subcommand; the first one given decides.
    app.require_subcommand();

    auto *init = app.add_subcommand("init", "Initialize the USB Key for the qelm user.");
    addDeviceOption(init, initOptions.device, "The device serial number of the client's USB Key.");
    init->add_option("-k,--keyauth,keyauth", initOptions.keyAuth,
                     "The client's USB Key device authentication code.")
        ->required();
    init->add_flag("-x,--hexmode", initOptions.hexMode,
                   "The device authentication code is represented in hexadecimal.");
    // Not required, unlike the authentication code: a PIN left out is asked for without echo after
    // parsing.
    init->add_option("-p,--pin,pincode", initOptions.pin,
                     "The PIN code used to unlock the client's USB Key.");

    auto *reinit = app.add_subcommand("reinit", "Reinitialize the USB Key for the qelm user.");
    addDeviceOption(reinit, reinitOptions.device,
                    "The device serial number of the USB Key to be reinitialized.");
    reinit->add_option("--oldpin,oldpin", reinitOptions.oldPin,
                       "The old PIN code currently set on the USB Key.");
    reinit->add_option("-p,--newpin,newpin", reinitOptions.pin,
                       "The new PIN code to set for the USB Key after reinitialization.");

    auto *reset = app.add_subcommand("reset", "Reset the USB Key for the qelm user.");
    addDeviceOption(reset, resetOptions.device, "The device serial number of the client's USB Key.");
    reset->add_option("-k,--keyauth,keyauth", resetOptions.keyAuth,
                      "The authentication code required to reset the USB Key.")
        ->required();
    reset->add_flag("-x,--hexmode", resetOptions.hexMode,
                    "The device authentication code is represented in hexadecimal.");

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        // CLI11 also reports a help request by throwing; exit prints the help or the error and
        // returns the matching code, 0 for help.
        return app.exit(e);
    }

    // Checked after parsing, so help and usage errors still work while a session is open.
    if (sessionOpen) {
        std::cout << "Invalid operation, CLOSE session First" << std::endl;
        return 1;
    }
    // The list cannot be empty, because require_subcommand makes parse throw when no subcommand is
    // given.
    const std::string chosen = app.get_subcommands().front()->get_name();
    KeyOptions &options = chosen == "init" ? initOptions : chosen == "reinit" ? reinitOptions
                                                                              : resetOptions;
    std::vector<uint8_t> code;
    WipeGuard codeGuard(code);
    // For reinit the text is empty and hexMode false, so this yields an empty code and passes.
    if (!deviceCodeBytes(options.keyAuth, options.hexMode, code)) {
        std::cerr << "Invalid device authentication code." << std::endl;
        return 1;
    }

    if (chosen == "init") {
        if (options.pin.empty() && !readSecret("Enter pin code: ", options.pin)) return 1;
        bool ok = USBKey::initDevice(USBKey::INIT, options.device, code, options.pin, "") == 0;
        std::cout << (ok ? "Successfully initialize client USB Key"
                         : "Failed to initialize client USB Key")
                  << std::endl;
        return ok ? 0 : 1;
    }
    if (chosen == "reinit") {
        // The old PIN is asked for first; if it is refused, the new one is not asked for.
        if ((options.oldPin.empty() && !readSecret("Enter old pin code: ", options.oldPin)) ||
            (options.pin.empty() && !readSecret("Enter new pin code: ", options.pin))) {
            return 1;
        }
        // No authentication code is passed: initDevice asks for one only for INIT and RESET, and
        // reinit relies on the old PIN.
        bool ok =
            USBKey::initDevice(USBKey::REINIT, options.device, {}, options.pin, options.oldPin) ==
            0;
        std::cout << (ok ? "Successfully reinitialize client USB Key"
                         : "Failed to reinitialize client USB Key")
                  << std::endl;
        return ok ? 0 : 1;
    }
    if (chosen == "reset") {
        bool ok = USBKey::initDevice(USBKey::RESET, options.device, code, "", "") == 0;
        std::cout << (ok ? "Successfully reset client USB Key" : "Failed to reset client USB Key")
                  << std::endl;
        return ok ? 0 : 1;
    }
    std::cout << "Invalid sub command" << std::endl;
    return 1;
}

}  // namespace ClientCommand

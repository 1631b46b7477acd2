// skf-token: creates, inspects and steers the simulated keys of the software
// token. It changes state through the same locks and atomic writes as the
// library, so it is safe to use while programs have the keys open.
#include <CLI/CLI.hpp>

#include <cstdlib>
#include <iostream>

#include "Commands.h"
#include "Limits.h"
#include "Store.h"

using namespace skft;
using namespace skft::cli;

// Each option is bound to a local variable, and each subcommand's callback reads those locals and
// stores its result in rc. Callbacks run inside app.parse after the arguments are read, so every
// local they capture by reference must be declared in main itself and outlive that call.
int main(int argc, char **argv) {
    CLI::App app{"Software SKF token tool"};
    // Exactly one subcommand must be given. The sharing of serial, code, json, force and appName
    // between subcommands rests on this, because only one callback then reads them.
    app.require_subcommand(1);
    // The parser writes to a bound variable only when its option is present, so the value set here
    // stays as the default unless --root replaces it.
    std::string root = tokenRoot();
    app.add_option("--root", root, "Token root folder (default $SKF_TOKEN_ROOT)");
    int rc = kOk;
    std::string serial;

    auto *create = app.add_subcommand("create", "Make a key in factory state");
    CreateOptions co;
    co.label = kDefaultLabel;
    co.space = kDefaultSpace;
    co.appPin = "12345678";
    // The key has two sources, text with a default and hex without one. An empty authHex therefore
    // means that the text form applies.
    std::string authText = kDefaultAuthKey, authHex, pinLen;
    create->add_option("serial", serial)->required();
    create->add_option("--label", co.label);
    auto *authTextOpt = create->add_option("--auth-key", authText, "Device authentication key (16 characters)");
    // excludes makes the parser reject a command line with both key forms, so the callback never
    // has to choose between two given keys.
    create->add_option("--auth-key-hex", authHex, "Device authentication key (32 hex digits)")
        ->excludes(authTextOpt);
    create->add_option("--space", co.space);
    create->add_option("--pin-len", pinLen, "MIN:MAX");
    create->add_option("--app", co.apps, "Extra application present from the start");
    create->add_option("--app-pin", co.appPin, "Both PINs of the --app applications");
    create->add_flag("--absent", co.absent);
    create->callback([&] {
        if (!authHex.empty()) {
            auto b = fromHex(authHex);
            // An error thrown in a callback leaves through app.parse like the parser's own errors,
            // so it ends as kUsage and create is not called.
            if (!b) throw CLI::ValidationError("--auth-key-hex", "not hex");
            co.authKey = *b;
        } else {
            // The characters are taken as raw bytes without decoding, so a text of 16 characters
            // gives a key of 16 bytes.
            co.authKey.assign(authText.begin(), authText.end());
        }
        // The defaults go in first, so they stand when --pin-len is absent. With "6:8" sscanf
        // converts two numbers and replaces both. With "6" it converts one, and the command is
        // refused before create runs.
        co.pinMin = kDefaultPinMin;
        co.pinMax = kDefaultPinMax;
        if (!pinLen.empty() &&
            std::sscanf(pinLen.c_str(), "%u:%u", &co.pinMin, &co.pinMax) != 2)
            throw CLI::ValidationError("--pin-len", "expected MIN:MAX");
        // The cli:: prefix is needed because the local pointer named create hides the function of
        // that name.
        rc = cli::create(root, serial, co);
    });

    bool force = false;
    auto *insert = app.add_subcommand("insert", "Insert a pulled key");
    insert->add_option("serial", serial)->required();
    insert->add_flag("--force", force);
    // insert and pull share one function and differ only in the presence value they pass.
    insert->callback([&] { rc = setPresence(root, serial, true, force); });
    auto *pull = app.add_subcommand("pull", "Pull an inserted key");
    pull->add_option("serial", serial)->required();
    pull->add_flag("--force", force);
    pull->callback([&] { rc = setPresence(root, serial, false, force); });

    // Shared with the fault subcommand, where it is optional and stays 0 if --code is left out.
    // Here the event code is required.
    uint32_t code = 0;
    auto *event = app.add_subcommand("event", "Append a raw device event");
    event->add_option("serial", serial)->required();
    event->add_option("code", code)->required();
    event->callback([&] { rc = rawEvent(root, serial, code); });

    bool presentOnly = false, json = false, secrets = false, keepAuth = false;
    auto *listCmd = app.add_subcommand("list", "List keys");
    listCmd->add_flag("--present", presentOnly);
    listCmd->add_flag("--json", json);
    listCmd->callback([&] { rc = list(root, presentOnly, json); });

    auto *showCmd = app.add_subcommand("show", "Show one key");
    showCmd->add_option("serial", serial)->required();
    showCmd->add_flag("--json", json);
    showCmd->add_flag("--secrets", secrets);
    showCmd->callback([&] { rc = show(root, serial, json, secrets); });

    auto *wipe = app.add_subcommand("wipe", "Back to factory state");
    wipe->add_option("serial", serial)->required();
    wipe->add_flag("--keep-auth", keepAuth);
    wipe->callback([&] { rc = wipeKey(root, serial, keepAuth); });

    auto *destroyCmd = app.add_subcommand("destroy", "Pull a key and remove it");
    destroyCmd->add_option("serial", serial)->required();
    destroyCmd->callback([&] { rc = destroy(root, serial); });

    std::string op, appName, name;
    // Both rights are passed to fileCmd for every op, with these defaults when --read or --write
    // is absent.
    uint32_t readRights = 0xFF, writeRights = 0x01;
    auto *file = app.add_subcommand("file", "Raw file access, ignoring rights and logins");
    file->add_option("op", op)->required()->check(CLI::IsMember({"ls", "get", "put", "rm"}));
    file->add_option("serial", serial)->required();
    file->add_option("app", appName)->required();
    file->add_option("name", name);
    file->add_option("--read", readRights);
    file->add_option("--write", writeRights);
    file->callback([&] {
        // The parser cannot make name required because "ls" works without it, so the other three
        // operations are checked here.
        if (op != "ls" && name.empty()) throw CLI::ValidationError("name", "required");
        rc = fileCmd(root, op, serial, appName, name, readRights, writeRights);
    });

    std::string who;
    // An optional keeps "--remaining 0" apart from no --remaining at all; a plain integer starting
    // at 0 could not tell them apart.
    std::optional<uint32_t> remaining;
    bool unlock = false;
    auto *pin = app.add_subcommand("pin", "Set PIN try counters");
    pin->add_option("serial", serial)->required();
    pin->add_option("app", appName)->required();
    pin->add_option("who", who)->required()->check(CLI::IsMember({"admin", "user"}));
    auto *remOpt = pin->add_option("--remaining", remaining);
    pin->add_flag("--unlock", unlock)->excludes(remOpt);
    pin->callback([&] {
        // The exclusion above only rules out giving both options. This check rules out giving
        // neither, which would leave pinCmd with nothing to do.
        if (!remaining && !unlock) throw CLI::ValidationError("pin", "--remaining N or --unlock");
        rc = pinCmd(root, serial, appName, who, remaining, unlock);
    });

    std::string setText, setHex;
    bool showKey = false;
    auto *auth = app.add_subcommand("auth-key", "Device authentication key");
    auth->add_option("serial", serial)->required();
    auto *o1 = auth->add_option("--set", setText);
    auto *o2 = auth->add_option("--set-hex", setHex)->excludes(o1);
    // --show excludes both setters, and they exclude each other, so the callback sees at most one
    // of the three.
    auth->add_flag("--show", showKey)->excludes(o1)->excludes(o2);
    auth->callback([&] {
        std::optional<Bytes> set;
        // Text is used byte for byte while hex is decoded, so "--set 12" and "--set-hex 3132" both
        // give the bytes 0x31 0x32.
        if (!setText.empty()) set = Bytes(setText.begin(), setText.end());
        if (!setHex.empty()) {
            set = fromHex(setHex);
            // fromHex returns an empty optional for an odd length or a bad digit. Stopping here
            // keeps that from reaching authKey as if no new key had been asked for.
            if (!set) throw CLI::ValidationError("--set-hex", "not hex");
        }
        if (!set && !showKey) throw CLI::ValidationError("auth-key", "--set, --set-hex or --show");
        rc = authKey(root, serial, set);
    });

    std::string faultOp, fn;
    uint32_t skip = 0, count = 0;
    bool corrupt = false, kill = false;
    auto *fault = app.add_subcommand("fault", "Fault injection");
    fault->add_option("serial", serial)->required();
    fault->add_option("op", faultOp)->required()->check(CLI::IsMember({"add", "clear", "fill"}));
    // One positional serves two operations: for add it names the function, for fill it carries the
    // byte. It stays optional to the parser because clear uses neither.
    fault->add_option("function", fn, "add: SKF_ name or * for every call; fill: byte in hex");
    fault->add_option("--code", code);
    fault->add_option("--skip", skip);
    fault->add_option("--count", count);
    fault->add_flag("--corrupt", corrupt);
    fault->add_flag("--kill", kill, "End the calling process after the call");
    fault->callback([&] {
        // clear is handled before the check on fn because it needs no further argument.
        if (faultOp == "clear") {
            rc = faultClear(root, serial);
            return;
        }
        if (fn.empty()) throw CLI::ValidationError("function", "required");
        if (faultOp == "fill") {
            rc = faultFill(root, serial, fn);
            return;
        }
        // This comes after clear and fill have returned, so only add refuses the pair. The nested
        // choice below would otherwise let kill win silently. With neither flag the action is
        // Fail, with whatever code was given.
        if (corrupt && kill) throw CLI::ValidationError("--kill", "not with --corrupt");
        rc = faultAdd(root, serial, fn, code, skip, count,
                      kill ? FaultAction::Kill : corrupt ? FaultAction::Corrupt : FaultAction::Fail);
    });

    std::string mode, patternHex;
    auto *rngCmd = app.add_subcommand("rng", "Random generator mode");
    rngCmd->add_option("serial", serial)->required();
    rngCmd->add_option("mode", mode)->required()->check(CLI::IsMember({"normal", "constant", "fail"}));
    rngCmd->add_option("hex", patternHex);
    rngCmd->callback([&] {
        Bytes pattern;
        // Without the hex argument the pattern goes on empty. The mode is not consulted here, so
        // rng receives the same arguments in either case.
        if (!patternHex.empty()) {
            auto b = fromHex(patternHex);
            if (!b) throw CLI::ValidationError("hex", "not hex");
            pattern = *b;
        }
        rc = cli::rng(root, serial, mode, pattern);
    });

    uint32_t waitCount = 0;
    auto *waitCmd = app.add_subcommand("wait", "Print device events as they arrive");
    waitCmd->add_option("--count", waitCount);
    waitCmd->callback([&] { rc = cli::wait(root, waitCount); });

    // Parsing and the chosen command both run inside this try. ParseError is itself a
    // std::exception, so its handler must come first or usage mistakes would be reported as state
    // errors.
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        // A request for help also arrives as a ParseError, with exit code 0, and ends as kOk. The
        // parser's other codes, such as 105 for a failed validation, all become kUsage, so scripts
        // see only the values of Exit.
        int r = app.exit(e);
        return r == 0 ? kOk : kUsage;
    } catch (const std::exception &e) {
        std::cerr << "skf-token: " << e.what() << '\n';
        return kStateError;
    }
    return rc;
}

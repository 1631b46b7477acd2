// The operations of the skf-token tool, each returning the tool's exit code.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Bytes.h"
#include "Faults.h"

namespace skft::cli {

// main returns these values as the process status, so calling scripts depend on the numbers.
// kUsage also stands for every nonzero code of the argument parser, and kStateError for a
// std::exception that escapes a command.
enum Exit { kOk = 0, kUsage = 1, kNoKey = 2, kStateError = 3 };

// main fills the label, key, space, PIN range and appPin before it calls create, so the zeros and
// empty strings here are not the tool's defaults.
struct CreateOptions {
    std::string label;
    Bytes authKey;
    uint32_t space = 0;
    uint32_t pinMin = 0, pinMax = 0;
    std::vector<std::string> apps;
    std::string appPin;  // both PINs of every --app application
    bool absent = false;
};

int create(const std::string &root, const std::string &serial, const CreateOptions &o);
int setPresence(const std::string &root, const std::string &serial, bool present, bool force);
int rawEvent(const std::string &root, const std::string &serial, uint32_t code);
int list(const std::string &root, bool presentOnly, bool json);
int show(const std::string &root, const std::string &serial, bool json, bool secrets);
int wipeKey(const std::string &root, const std::string &serial, bool keepAuth);
int destroy(const std::string &root, const std::string &serial);
// main lets name be empty only when op is "ls".
int fileCmd(const std::string &root, const std::string &op, const std::string &serial,
            const std::string &app, const std::string &name, uint32_t readRights,
            uint32_t writeRights);
// main passes either a remaining count or unlock and rejects a command line with both or neither.
int pinCmd(const std::string &root, const std::string &serial, const std::string &app,
           const std::string &who, std::optional<uint32_t> remaining, bool unlock);
// main leaves set empty only when --show was given.
int authKey(const std::string &root, const std::string &serial, std::optional<Bytes> set);
int faultAdd(const std::string &root, const std::string &serial, const std::string &fn,
             uint32_t code, uint32_t skip, uint32_t count, FaultAction action);
int faultClear(const std::string &root, const std::string &serial);
// The byte newly created files hold until written (hex, such as "ff").
int faultFill(const std::string &root, const std::string &serial, const std::string &byteHex);
// pattern is empty when no hex was given, whatever the mode.
int rng(const std::string &root, const std::string &serial, const std::string &mode,
        const Bytes &pattern);
int wait(const std::string &root, uint32_t count);

}  // namespace skft::cli

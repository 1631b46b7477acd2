// The logical content of one simulated key and its text form on disk.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Bytes.h"
#include "Sm2.h"

namespace skft {

struct Pin {
    Bytes salt;     // 16 bytes
    Bytes hash;     // SM3(salt || PIN)
    uint32_t max = 0;
    uint32_t remain = 0;
    bool isDefault = true;
};

struct StoredKey {
    Secret d;
    sm2::Point pub;
};

struct File {
    Bytes name;
    uint32_t read = 0, write = 0;
    Secret data;  // its size is the file size; files hold account records
};

struct Container {
    Bytes name;
    uint64_t uid = 0;
    std::optional<StoredKey> sign, enc;
};

struct App {
    Bytes name;
    uint64_t uid = 0;
    uint32_t createRights = 0;
    Pin admin, user;
    std::vector<File> files;
    std::vector<Container> containers;

    File *findFile(const Bytes &n);
    Container *findContainer(const Bytes &n);
    Container *containerByUid(uint64_t uid);
    const Container *containerByUid(uint64_t uid) const {
        return const_cast<App *>(this)->containerByUid(uid);
    }
    const File *findFile(const Bytes &n) const { return const_cast<App *>(this)->findFile(n); }
};

struct KeyState {
    std::string serial;
    Bytes label;
    Secret authKey;  // 16 bytes
    uint32_t space = 0;
    uint32_t pinMin = 0, pinMax = 0;
    std::vector<App> apps;

    App *findApp(const Bytes &n);
    App *appByUid(uint64_t uid);
    const App *appByUid(uint64_t uid) const { return const_cast<KeyState *>(this)->appByUid(uid); }
    uint32_t usedSpace() const;
};

// Text form: one record a line, names and binary values in hex, closed by "end".
// Built and read in place: the only copies of the secrets are the returned text
// and the parsed state, both wiped when released.
SecretText serialize(const KeyState &k);
// Empty optional for anything malformed, truncated or out of range.
std::optional<KeyState> parse(std::string_view text);

Pin makePin(const std::string &pin, uint32_t tries);
bool pinMatches(const Pin &p, const std::string &pin);
uint64_t randomUid();

}  // namespace skft

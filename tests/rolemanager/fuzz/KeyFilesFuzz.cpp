// Feeds one input, as a file read back from the key, to the readers of the
// account files, the PIN archives and the certificate store's name lists. What the key hands back may be cut or
// damaged; whatever it is, reading it and writing the records back must keep
// them, and what the daemon writes must read back as whole.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "RoleManager/AccountFile.h"
#include "RoleManager/PinArchive.h"
#include "cert/CertStore.h"
#include "util/Constants.h"

namespace {

bool sameRecords(const std::vector<UserInfo> &a, const std::vector<UserInfo> &b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (a[i].name != b[i].name || a[i].password != b[i].password || a[i].tries != b[i].tries) {
            return false;
        }
    }
    return true;
}

// A record the daemon could have written: a name a new account may have and a
// password that stays on its line.
bool storable(const UserInfo &info) {
    return isStorableAccountName(info.name) &&
           info.password.find_first_of(std::string("\n\0", 2)) == std::string::npos;
}

// The records of a file as written and read again; false when they do not fit.
bool rewritten(const std::vector<UserInfo> &records, std::string &written,
               std::vector<UserInfo> &reread) {
    std::vector<char> buffer(ACCOUNT_FILE_MAX_SIZE + 1);
    size_t length = 0;
    if (!formatUserInfos(records, buffer.data(), buffer.size(), length)) return false;
    written.assign(buffer.data(), length);
    parseUserInfos(written, reread);
    return true;
}

// Records as the daemon may hold them, made from the input's lines: the name
// before the first ':', the rest of the line as the password (it may hold
// ':'), the line's length as the tries.
std::vector<UserInfo> recordsOf(const std::string &text) {
    std::vector<UserInfo> records;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(start, end - start);
        const size_t colon = line.find(':');
        records.emplace_back(line.substr(0, colon),
                             colon == std::string::npos ? "" : line.substr(colon + 1),
                             static_cast<uint32_t>(line.size()));
        start = end + 1;
    }
    return records;
}

void accountFile(const std::string &text) {
    // Records read from whatever the key handed back, written again, read
    // back as they were read.
    std::vector<UserInfo> records;
    parseUserInfos(text, records);
    std::string written;
    std::vector<UserInfo> reread;
    if (rewritten(records, written, reread) && !sameRecords(records, reread)) std::abort();

    // Records the daemon could hold, written: the file is whole and reads
    // back as the same records.
    const std::vector<UserInfo> held = recordsOf(text);
    bool allStorable = !held.empty();
    for (const UserInfo &info : held) allStorable = allStorable && storable(info);
    reread.clear();
    if (!allStorable || !rewritten(held, written, reread)) return;
    if (!sameRecords(held, reread) || !isWholeAccountText({written.begin(), written.end()})) {
        std::abort();
    }
}

void pinArchive(const std::vector<uint8_t> &bytes) {
    const std::string pin = unscramblePin(bytes);
    if (scramblePin(pin) != bytes) std::abort();
    if (isWholePinArchive(bytes) &&
        pin.find_first_not_of(PIN_CHARSET) != std::string::npos) {
        std::abort();
    }
}

// A list read back and saved again (each element ended by a line feed) must
// read back as the same list.
void nameList(const std::vector<uint8_t> &bytes) {
    isWholeListFile(bytes);
    const NameList names = splitListFile(bytes);
    if (names.empty()) return;
    std::vector<uint8_t> saved;
    for (const std::string &name : names) {
        saved.insert(saved.end(), name.begin(), name.end());
        saved.push_back('\n');
    }
    if (!isWholeListFile(saved) || splitListFile(saved) != names) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::vector<uint8_t> bytes(data, data + size);
    isWholeAccountText(bytes);
    accountFile(std::string(bytes.begin(), bytes.end()));
    pinArchive(bytes);
    nameList(bytes);
    return 0;
}

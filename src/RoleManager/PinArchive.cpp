/*
 * Stores a role's PIN as position-shifted bytes in its archive and reads it back. recordPinCode
 * and getPinCode both start with archiveOf for the file name, then go through the rewrite
 * functions, passing isWholePinArchive as the test for a complete file. Local buffers holding the
 * name, the archive or the PIN each sit under a WipeGuard, on failure paths too.
 */
#include "RoleManager/PinArchive.h"

#include <algorithm>
#include <cstring>

#include "FileManager/FileRewrite.h"
#include "FileManager/ModuleFile.h"
#include "Logger/Logger.h"
#include "RoleManager/Role.h"
#include "util/Constants.h"
#include "util/WipeGuard.h"

namespace {
// The archive offset. Archives written with one value are read only with the
// same one, so it never changes.
constexpr int8_t ARCHIVE_OFFSET = 43;

// The checks both operations make first; name receives the role's archive.
ResultCode archiveOf(ROLETYPE role, HAPPLICATION application, std::string &name) {
    if (application == nullptr) {
        QLOG(PIN, "No %s available.", "application");
        return ERR_NO_APPLICATION;
    }
    name = getPinArchiveName(role);
    if (name.empty()) {
        QLOG(PIN, "Incorrect role type.");
        return SAR_FAIL;
    }
    return RESULT_OK;
}

// strchr also matches the terminating zero of PIN_CHARSET, so a zero byte has to be excluded
// explicitly.
bool isPinCharacter(char c) { return c != '\0' && std::strchr(PIN_CHARSET, c) != nullptr; }

}  // namespace

std::vector<uint8_t> scramblePin(const std::string &pin) {
    std::vector<uint8_t> archive(pin.size(), 0);
    for (size_t i = 0; i < pin.size(); ++i) {
        // A '1' (49) at index 2 becomes 49 + 2 + 43 = 94. The outer cast keeps the low eight bits
        // when the sum passes 255.
        archive[i] = static_cast<uint8_t>(static_cast<uint8_t>(pin[i]) + i + ARCHIVE_OFFSET);
    }
    return archive;
}

std::string unscramblePin(const std::vector<uint8_t> &archive) {
    std::string pin(archive.size(), '\0');
    for (size_t i = 0; i < archive.size(); ++i) {
        // Undoes the shift modulo 256: 94 at index 2 gives 49 again, and 37 at index 0 gives 250,
        // the byte whose sum 293 had wrapped.
        pin[i] = static_cast<char>(static_cast<uint8_t>(archive[i] - i - ARCHIVE_OFFSET));
    }
    return pin;
}

bool isWholePinArchive(const std::vector<uint8_t> &archive) {
    // all_of is true for an empty range, so without this line an empty file would pass as a whole
    // archive.
    if (archive.empty()) return false;
    // Bytes that are all the same are what a key fills a new file with; as
    // an archive they would be a PIN falling by one character code per place.
    if (archive.size() > 1 &&
        std::all_of(archive.begin(), archive.end(), [&](uint8_t b) { return b == archive[0]; })) {
        return false;
    }
    std::string pin = unscramblePin(archive);
    WipeGuard wipePin(pin);
    return std::all_of(pin.begin(), pin.end(), isPinCharacter);
}

ResultCode recordPinCode(ROLETYPE role, const std::string &pin, HAPPLICATION application) {
    std::string name;
    WipeGuard wipeName(name);
    ResultCode rv = archiveOf(role, application, name);
    if (rv != RESULT_OK) return rv;
    std::vector<uint8_t> archive = scramblePin(pin);
    WipeGuard wipeArchive(archive);
    // Preset so that the comparison below has a defined value.
    ChangeStep failed = ChangeStep::Write;
    rv = rewriteModuleFile(name, archive, RIGHTS_ANYONE, RIGHTS_ADMIN, application,
                                      isWholePinArchive, &failed);
    if (rv == RESULT_OK) return RESULT_OK;
    if (failed == ChangeStep::DeleteOld) {
        QLOG(PIN, "Failed to delete PIN file.");
        return rv;
    }
    QLOG(PIN, "Failed to record encrypted PIN code.");
    return ERR_GENERIC;
}

ResultCode getPinCode(ROLETYPE role, std::vector<uint8_t> &pin, HAPPLICATION application) {
    std::string name;
    WipeGuard wipeName(name);
    ResultCode rv = archiveOf(role, application, name);
    if (rv != RESULT_OK) return rv;
    std::vector<uint8_t> archive;
    WipeGuard wipeArchive(archive);
    rv = readRewrittenFile(name, archive, application, isWholePinArchive, IfMissing::Log);
    if (rv != RESULT_OK) {
        QLOG(PIN, "Failure to get the %s PIN code, rv=0x%08x.", getRoleName(role), rv);
        return rv;
    }
    std::string text = unscramblePin(archive);
    WipeGuard wipeText(text);
    // The old content is wiped before assign, which may move to a new buffer and leave the former
    // bytes behind. It happens only after a successful read, so a failed call leaves the caller's
    // pin as it was.
    secureWipe(pin);
    pin.assign(text.begin(), text.end());
    return RESULT_OK;
}

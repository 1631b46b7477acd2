#include "RoleManager/PinArchive.h"

#include "FileManager/FileRewrite.h"
#include "FileManager/ModuleFile.h"
#include "Logger/Logger.h"
#include "RoleManager/Role.h"
#include "util/WipeGuard.h"

namespace {
// The archive offset. Archives written with one value are read only with the
// same one, so it never changes. With PINs from PIN_CHARSET no archive byte is
// zero, which the crash-safe rewrite relies on.
constexpr int8_t ARCHIVE_OFFSET = 43;
}  // namespace

std::vector<uint8_t> scramblePin(const std::string &pin) {
    std::vector<uint8_t> archive(pin.size(), 0);
    for (size_t i = 0; i < pin.size(); ++i) {
        archive[i] = static_cast<uint8_t>(static_cast<uint8_t>(pin[i]) + i + ARCHIVE_OFFSET);
    }
    return archive;
}

std::string unscramblePin(const std::vector<uint8_t> &archive) {
    std::string pin(archive.size(), '\0');
    for (size_t i = 0; i < archive.size(); ++i) {
        pin[i] = static_cast<char>(static_cast<uint8_t>(archive[i] - i - ARCHIVE_OFFSET));
    }
    return pin;
}

ResultCode recordPinCode(ROLETYPE role, const std::string &pin, HAPPLICATION application) {
    if (application == nullptr) {
        QLOG(PIN, "No %s available.", "application");
        return ERR_NO_APPLICATION;
    }
    std::string name = getPinArchiveName(role);
    WipeGuard wipeName(name);
    if (name.empty()) {
        QLOG(PIN, "Incorrect role type.");
        return SAR_FAIL;
    }
    std::vector<uint8_t> archive = scramblePin(pin);
    WipeGuard wipeArchive(archive);
    ResultCode rv =
        rewriteModuleFile(name, archive, RIGHTS_ANYONE, RIGHTS_ADMIN, application);
    if (rv != RESULT_OK) {
        QLOG(PIN, "Failed to record encrypted PIN code.");
        return ERR_GENERIC;
    }
    return RESULT_OK;
}

ResultCode getPinCode(ROLETYPE role, std::vector<uint8_t> &pin, HAPPLICATION application) {
    if (application == nullptr) {
        QLOG(PIN, "No %s available.", "application");
        return ERR_NO_APPLICATION;
    }
    std::string name = getPinArchiveName(role);
    WipeGuard wipeName(name);
    if (name.empty()) {
        QLOG(PIN, "Incorrect role type.");
        return SAR_FAIL;
    }
    std::vector<uint8_t> archive;
    WipeGuard wipeArchive(archive);
    ResultCode rv = readRewrittenFile(name, archive, application);
    if (rv != RESULT_OK) {
        QLOG(PIN, "Failure to get the %s PIN code, rv=0x%08x.", getRoleName(role), rv);
        return rv;
    }
    std::string text = unscramblePin(archive);
    WipeGuard wipeText(text);
    secureWipe(pin);
    pin.assign(text.begin(), text.end());
    return RESULT_OK;
}

#include "FileManager/FileRewrite.h"

#include <algorithm>

#include "FileManager/ModuleFileRaw.h"
#include "FileManager/NameRules.h"
#include "Logger/Logger.h"
#include "util/WipeGuard.h"

namespace raw = moduleFileRaw;

namespace {

bool holdsContent(const std::vector<uint8_t> &bytes) {
    return std::any_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b != 0; });
}

// The checks every operation makes before the key is asked anything.
ResultCode checkArguments(const std::string &name, HAPPLICATION application) {
    if (application == nullptr) {
        QLOG(INFO, "No %s available.", "application");
        return ERR_NO_APPLICATION;
    }
    // The backup name must be a file name the key accepts too.
    if (!isValidModuleFileName(name) || name.size() >= MAX_MODULE_FILE_NAME) {
        QLOG(INFO, "Invalid file name, %zu bytes.", name.size());
        return ERR_BAD_PARAM;
    }
    return RESULT_OK;
}

// Reads one file: 0 with content, SAR_FILE_NOT_EXIST when it is missing or
// was never written, or the key's code.
ResultCode readIfWritten(const std::string &name, std::vector<uint8_t> &content,
                         HAPPLICATION application) {
    int exists = 0;
    ResultCode rv = raw::moduleFileExists(name, exists, application);
    if (rv != RESULT_OK) return rv;
    if (!exists) return SAR_FILE_NOT_EXIST;
    rv = raw::readModuleFile(name, content, application);
    if (rv != RESULT_OK) return rv;
    if (!holdsContent(content)) {
        secureWipe(content);
        return SAR_FILE_NOT_EXIST;
    }
    return RESULT_OK;
}

ResultCode deleteIfPresent(const std::string &name, HAPPLICATION application) {
    int exists = 0;
    ResultCode rv = raw::moduleFileExists(name, exists, application);
    if (rv != RESULT_OK || !exists) return rv;
    return raw::deleteModuleFile(name, application);
}

}  // namespace

std::string backupFileName(const std::string &name) { return name + "~"; }

ResultCode rewriteModuleFile(const std::string &name, const std::vector<uint8_t> &content,
                             uint32_t readRights, uint32_t writeRights, HAPPLICATION application) {
    ResultCode rv = checkArguments(name, application);
    if (rv != RESULT_OK) return rv;
    if (!holdsContent(content)) {
        QLOG(INFO, "Nothing to write into %s.", name.c_str());
        return ERR_BAD_PARAM;
    }
    const std::string backup = backupFileName(name);

    std::vector<uint8_t> old;
    WipeGuard wipeOld(old);
    int exists = 0;
    rv = raw::moduleFileExists(name, exists, application);
    if (rv != RESULT_OK) return rv;
    if (exists) {
        rv = raw::readModuleFile(name, old, application);
        if (rv != RESULT_OK) return rv;
    }

    if (holdsContent(old)) {
        // A backup beside a complete file is left over from an earlier rewrite.
        rv = deleteIfPresent(backup, application);
        if (rv != RESULT_OK) return rv;
        rv = raw::writeModuleFile(backup, old, readRights, writeRights, application);
        if (rv != RESULT_OK) {
            deleteIfPresent(backup, application);
            return rv;
        }
    }
    // Otherwise the file is missing or unwritten, and any backup already holds
    // the last complete content: it stays until the new content is in place.

    if (exists) {
        rv = raw::deleteModuleFile(name, application);
        if (rv != RESULT_OK) return rv;
    }
    rv = raw::writeModuleFile(name, content, readRights, writeRights, application);
    if (rv != RESULT_OK) {
        // Readers fall back to the backup (or find nothing, as before).
        deleteIfPresent(name, application);
        return rv;
    }
    // The new content is complete; a backup that cannot be removed now is
    // ignored by readers and removed by the next rewrite.
    deleteIfPresent(backup, application);
    return RESULT_OK;
}

ResultCode eraseModuleFile(const std::string &name, HAPPLICATION application) {
    ResultCode rv = checkArguments(name, application);
    if (rv != RESULT_OK) return rv;
    // The file first: should the backup outlive a crash in between, it holds
    // the content from before the erase, a state the caller could have seen.
    rv = deleteIfPresent(name, application);
    if (rv != RESULT_OK) return rv;
    return deleteIfPresent(backupFileName(name), application);
}

ResultCode readRewrittenFile(const std::string &name, std::vector<uint8_t> &content,
                             HAPPLICATION application) {
    ResultCode rv = checkArguments(name, application);
    if (rv != RESULT_OK) return rv;
    std::vector<uint8_t> bytes;
    WipeGuard wipeBytes(bytes);
    rv = readIfWritten(name, bytes, application);
    if (rv == SAR_FILE_NOT_EXIST) rv = readIfWritten(backupFileName(name), bytes, application);
    if (rv != RESULT_OK) return rv;
    secureWipe(content);
    content.swap(bytes);
    return RESULT_OK;
}

ResultCode rewrittenFileExists(const std::string &name, int &exists, HAPPLICATION application) {
    exists = 0;
    std::vector<uint8_t> bytes;
    WipeGuard wipeBytes(bytes);
    ResultCode rv = readRewrittenFile(name, bytes, application);
    if (rv == SAR_FILE_NOT_EXIST) return RESULT_OK;
    if (rv == RESULT_OK) exists = 1;
    return rv;
}

/*
 * Stores and reads the TLCP identity files through the module file functions, addressed by a type
 * number instead of a name. One table gives each type its stored name, its name for the log and
 * its read rights, and entryOf() guards the way into it. The methods that touch files first ask
 * getSessionFileName(), whose success also shows that the type may index the table directly.
 */
#include <vector>

#include "FileManager/ModuleFile.h"
#include "KeyManager/DeviceHandles.h"
#include "Logger/Logger.h"
#include "TLCPSession/TLCPDependInterface.h"
#include "TLCPSession/TLCPResult.h"
#include "util/WipeGuard.h"

namespace {

struct FileEntry {
    const char *fileName;
    const char *displayName;
    uint32_t readRights;
};

// Indexed by TLCPSessionFileType.
const FileEntry FILES[] = {
    {"qelm_tlcp_ca_cert", "CA Certificate", RIGHTS_ANYONE},
    {"qelm_tlcp_sign_cert", "Signature Certificate", RIGHTS_ANYONE},
    {"qelm_tlcp_sign_key", "Signature Key", RIGHTS_ADMIN},
    {"qelm_tlcp_enc_cert", "Encrypt Certificate", RIGHTS_ANYONE},
    {"qelm_tlcp_enc_key", "Encrypt Key", RIGHTS_ADMIN},
};

// Type 2 gives the row of the signature key; 5 is past ENC_KEY and gives null.
const FileEntry *entryOf(int type) {
    if (type < CA_CERT || type > ENC_KEY) {
        QLOG(TLCP, "Unsupport session file type");
        return nullptr;
    }
    return &FILES[type];
}

}  // namespace

int TLCPDependInterface::getSessionFileName(int type, std::string &name) {
    const FileEntry *entry = entryOf(type);
    if (entry == nullptr) return TLCP_FAILED;
    name = entry->fileName;
    return TLCP_OK;
}

std::string TLCPDependInterface::getSessionFileTypeName(int type) {
    const FileEntry *entry = entryOf(type);
    return entry == nullptr ? "UNKNOWN" : entry->displayName;
}

// The value in exists counts only after TLCP_OK; an absent file is then 0, not a failure.
int TLCPDependInterface::sessionFileExists(int type, int &exists) {
    std::string name;
    if (getSessionFileName(type, name) != TLCP_OK) {
        QLOG(TLCP, "Failed to get file name");
        return TLCP_FAILED;
    }
    if (moduleFileExists(name, exists, deviceHandles.hApp.load()) != RESULT_OK) {
        QLOG(TLCP, "Failed to get file[%s] existence", FILES[type].displayName);
        return TLCP_FAILED;
    }
    return TLCP_OK;
}

bool TLCPDependInterface::checkSessionFiles() {
    // The null entries belong to the encryption pair, for which no line is added to those
    // sessionFileExists() has logged.
    static const char *const FAILURE_TEXT[] = {"Failed to check CA Certificate file",
                                               "Failed to check Sign Certificate",
                                               "Failed to check Sign Key", nullptr, nullptr};
    bool all = true;
    for (int type = CA_CERT; type <= ENC_KEY; ++type) {
        int exists = 0;
        if (sessionFileExists(type, exists) != TLCP_OK) {
            if (FAILURE_TEXT[type] != nullptr) QLOG(TLCP, "%s", FAILURE_TEXT[type]);
            return false;
        }
        // A missing file does not end the loop but a failed query does, so false can mean either.
        all = all && exists != 0;
    }
    return all;
}

int TLCPDependInterface::readSessionFile(int type, std::string &out) {
    std::string name;
    if (getSessionFileName(type, name) != TLCP_OK) {
        QLOG(TLCP, "Failed to get file name");
        return TLCP_FAILED;
    }
    std::vector<uint8_t> bytes;
    // Declared after bytes, so the guard is destroyed first, while the buffer still exists.
    WipeGuard wipeBytes(bytes);
    if (readModuleFile(name, bytes, deviceHandles.hApp.load()) != RESULT_OK) {
        QLOG(TLCP, "Failed to read file[%s]", FILES[type].displayName);
        return TLCP_FAILED;
    }
    // Wiped before assign(), which may free the old buffer with its content still in it. A failed
    // read returns earlier and leaves out as it was.
    secureWipe(out);
    out.assign(bytes.begin(), bytes.end());
    return TLCP_OK;
}

int TLCPDependInterface::writeSessionFile(int type, const std::string &content) {
    std::string name;
    if (getSessionFileName(type, name) != TLCP_OK) {
        QLOG(TLCP, "Failed to get file name");
        return TLCP_FAILED;
    }
    const FileEntry &entry = FILES[type];
    // Loaded once, so the check, the deletion and the write use the same handle.
    HAPPLICATION application = deviceHandles.hApp.load();
    int exists = 0;
    if (moduleFileExists(name, exists, application) != RESULT_OK) {
        QLOG(TLCP, "Failed to get file[%s] existence", entry.displayName);
        return TLCP_FAILED;
    }
    // An existing file is deleted first; if the write then fails, this method does not restore the
    // old content.
    if (exists != 0 && deleteModuleFile(name, application) != RESULT_OK) {
        QLOG(TLCP, "Failed to delete file[%s]", entry.displayName);
        return TLCP_FAILED;
    }
    std::vector<uint8_t> bytes(content.begin(), content.end());
    WipeGuard wipeBytes(bytes);
    if (writeModuleFile(name, bytes, entry.readRights, RIGHTS_ADMIN, application) != RESULT_OK) {
        QLOG(TLCP, "Failed to import file[%s]", entry.displayName);
        return TLCP_FAILED;
    }
    return TLCP_OK;
}

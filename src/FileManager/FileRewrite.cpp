#include "FileManager/FileRewrite.h"

#include <algorithm>

#include "FileManager/ModuleFile.h"
#include "Logger/Logger.h"
#include "util/WipeGuard.h"

namespace {

ResultCode checkApplication(HAPPLICATION application) {
    if (application == nullptr) {
        QLOG(INFO, "No %s available.", "application");
        return ERR_NO_APPLICATION;
    }
    return RESULT_OK;
}

// One of the two names of a rewritten file, as the key holds it.
struct Found {
    bool exists = false;
    bool whole = false;  // holds its format
    std::vector<uint8_t> bytes;
    ~Found() { secureWipe(bytes); }
};

ResultCode inspect(const std::string &name, HAPPLICATION application, ContentCheck check,
                   Found &found) {
    int exists = 0;
    ResultCode rv = moduleFileExists(name, exists, application);
    if (rv != RESULT_OK || !exists) return rv;
    found.exists = true;
    rv = readModuleFile(name, found.bytes, application);
    if (rv != RESULT_OK) return rv;
    found.whole = check(found.bytes);
    return RESULT_OK;
}

ResultCode inspectBoth(const std::string &name, HAPPLICATION application, ContentCheck check,
                       Found &file, Found &copy) {
    ResultCode rv = inspect(name, application, check, file);
    if (rv != RESULT_OK) return rv;
    return inspect(rewriteCopyName(name), application, check, copy);
}

// Removes what a failed step left behind; should that fail too, readers
// still see the state the caller is told about. Copies, marks and such
// leftovers are the layer's own housekeeping: only failures are recorded.
void discard(const std::string &name, HAPPLICATION application) {
    deleteModuleFileCopy(name, application);
}

ResultCode deleteIf(bool exists, const std::string &name, HAPPLICATION application) {
    return exists ? deleteModuleFile(name, application) : RESULT_OK;
}

ResultCode deleteCopyIf(bool exists, const std::string &copyName, HAPPLICATION application) {
    return exists ? deleteModuleFileCopy(copyName, application) : RESULT_OK;
}

}  // namespace

std::string rewriteCopyName(const std::string &name) { return name + "~"; }

std::string replaceMarkName(const std::string &name) {
    return name.empty() ? std::string() : "~" + name.substr(1);
}

// The states a rewrite passes through, and what readers see in each:
//   file whole (old)          the copy is removed, written with the old content,
//                             the file deleted: readers see the copy (old);
//   only the copy whole       (an earlier rewrite was cut short) the file goes:
//                             readers still see the copy (old);
//   neither whole             the copy is written with the new content first:
//                             readers see it (new), then the file goes;
// then the file is written (new) and the copy removed. The file is never
// created while no whole copy exists, so a file without its format only ever
// stands beside a whole copy.
ResultCode rewriteModuleFile(const std::string &name, const std::vector<uint8_t> &content,
                             uint32_t readRights, uint32_t writeRights, HAPPLICATION application,
                             ContentCheck check, ChangeStep *failed) {
    ChangeStep unused = ChangeStep::Inspect;
    ChangeStep &step = failed != nullptr ? *failed : unused;
    step = ChangeStep::Inspect;
    ResultCode rv = checkApplication(application);
    if (rv != RESULT_OK) return rv;
    if (!check(content)) {
        QLOG(INFO, "The new content of %s is not in its format.", name.c_str());
        return ERR_BAD_PARAM;
    }
    const std::string copyName = rewriteCopyName(name);
    Found file, copy;
    rv = inspectBoth(name, application, check, file, copy);
    if (rv != RESULT_OK) return rv;

    step = ChangeStep::Write;
    const bool copyIsCurrent = !file.whole && copy.whole;
    if (!copyIsCurrent) {
        rv = deleteCopyIf(copy.exists, copyName, application);
        if (rv != RESULT_OK) return rv;
        rv = writeModuleFileCopy(copyName, file.whole ? file.bytes : content, readRights,
                                 writeRights, application);
        if (rv != RESULT_OK) {
            discard(copyName, application);
            return rv;
        }
    }
    if (file.exists) {
        rv = deleteModuleFile(name, application);
        if (rv != RESULT_OK) {
            step = ChangeStep::DeleteOld;
            if (!copyIsCurrent) discard(copyName, application);
            return rv;
        }
    }
    rv = writeModuleFile(name, content, readRights, writeRights, application);
    if (rv != RESULT_OK) {
        discard(name, application);
        // A copy of the old content stays for readers; one of the new content goes.
        if (!copyIsCurrent && !file.whole) discard(copyName, application);
        return rv;
    }
    // Readers take the whole file first; a copy that stays goes with the next change.
    discard(copyName, application);
    return RESULT_OK;
}

ResultCode eraseModuleFile(const std::string &name, HAPPLICATION application, ContentCheck check) {
    ResultCode rv = checkApplication(application);
    if (rv != RESULT_OK) return rv;
    const std::string copyName = rewriteCopyName(name);
    Found file, copy;
    rv = inspectBoth(name, application, check, file, copy);
    if (rv != RESULT_OK) return rv;
    // The one readers do not see goes first: were the copy left alone beside
    // a whole file that is then deleted, an older content would show again.
    if (!file.whole && copy.whole) {
        rv = deleteIf(file.exists, name, application);
        if (rv == RESULT_OK) rv = deleteModuleFileCopy(copyName, application);
        return rv;
    }
    rv = deleteCopyIf(copy.exists, copyName, application);
    if (rv == RESULT_OK) rv = deleteIf(file.exists, name, application);
    return rv;
}

ResultCode readRewrittenFile(const std::string &name, std::vector<uint8_t> &content,
                             HAPPLICATION application, ContentCheck check, IfMissing ifMissing) {
    ResultCode rv = checkApplication(application);
    if (rv != RESULT_OK) return rv;
    Found file, copy;
    rv = inspect(name, application, check, file);
    if (rv == RESULT_OK && !file.whole)
        rv = inspect(rewriteCopyName(name), application, check, copy);
    if (rv != RESULT_OK) return rv;
    const Found *seen = file.whole ? &file : copy.whole ? &copy : file.exists ? &file : nullptr;
    if (seen == nullptr) {
        if (ifMissing == IfMissing::Log) {
            QLOG(INFO, "SKF_GetFileInfo Error, rv=0x%08x, file name is: %s", SAR_FILE_NOT_EXIST,
                 name.c_str());
        }
        return SAR_FILE_NOT_EXIST;
    }
    secureWipe(content);
    content = seen->bytes;
    return RESULT_OK;
}

ResultCode rewrittenFileExists(const std::string &name, int &exists, HAPPLICATION application,
                               ContentCheck check) {
    exists = 0;
    std::vector<uint8_t> bytes;
    WipeGuard wipeBytes(bytes);
    ResultCode rv = readRewrittenFile(name, bytes, application, check);
    if (rv == SAR_FILE_NOT_EXIST) return RESULT_OK;
    if (rv == RESULT_OK) exists = 1;
    return rv;
}

ResultCode replaceModuleFile(const std::string &name, const std::vector<uint8_t> &content,
                             uint32_t readRights, uint32_t writeRights, HAPPLICATION application,
                             ChangeStep *failed) {
    ChangeStep unused = ChangeStep::Inspect;
    ChangeStep &step = failed != nullptr ? *failed : unused;
    step = ChangeStep::Inspect;
    const std::string mark = replaceMarkName(name);
    int exists = 0, marked = 0;
    ResultCode rv = moduleFileExists(name, exists, application);
    if (rv == RESULT_OK) rv = moduleFileExists(mark, marked, application);
    if (rv != RESULT_OK) return rv;
    if (exists) {
        step = ChangeStep::DeleteOld;
        rv = deleteModuleFile(name, application);
        if (rv != RESULT_OK) return rv;
    }
    step = ChangeStep::Write;
    // Only its existence counts: a mark is never written.
    if (!marked) {
        rv = createModuleFile(mark, 1, readRights, writeRights, application);
        if (rv != RESULT_OK) return rv;
    }
    rv = writeModuleFile(name, content, readRights, writeRights, application);
    if (rv != RESULT_OK) {
        if (deleteModuleFileCopy(name, application) == RESULT_OK) discard(mark, application);
        return rv;
    }
    // Until the mark is gone readers take the file as absent: a mark that
    // stays is a failed write.
    return deleteModuleFileCopy(mark, application);
}

ResultCode removeReplacedFile(const std::string &name, HAPPLICATION application) {
    ResultCode rv = deleteModuleFile(name, application);
    if (rv != RESULT_OK) return rv;
    // A mark left alone only hides a file that is no longer there.
    int marked = 0;
    if (moduleFileExists(replaceMarkName(name), marked, application) == RESULT_OK && marked) {
        discard(replaceMarkName(name), application);
    }
    return RESULT_OK;
}

ResultCode readReplacedFile(const std::string &name, std::vector<uint8_t> &content,
                            HAPPLICATION application) {
    int marked = 0;
    ResultCode rv = moduleFileExists(replaceMarkName(name), marked, application);
    if (rv != RESULT_OK) return rv;
    if (marked) {
        QLOG(INFO, "File %s was not completely written.", name.c_str());
        return SAR_FILE_NOT_EXIST;
    }
    return readModuleFile(name, content, application);
}

bool markedInListing(const std::string &name, const std::vector<std::string> &files) {
    return std::find(files.begin(), files.end(), replaceMarkName(name)) != files.end();
}

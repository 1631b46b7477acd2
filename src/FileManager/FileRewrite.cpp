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

// Where a whole file and content of its size differ: the offset of the one
// byte that differs, or count above 1.
struct Difference {
    size_t count = 0;
    size_t offset = 0;
};

Difference differenceOf(const std::vector<uint8_t> &a, const std::vector<uint8_t> &b) {
    Difference difference;
    for (size_t i = 0; i < a.size() && difference.count < 2; ++i) {
        if (a[i] == b[i]) continue;
        if (difference.count++ == 0) difference.offset = i;
    }
    return difference;
}

std::string withFirstCharacter(char first, const std::string &name) {
    return name.empty() ? std::string() : first + name.substr(1);
}

}  // namespace

std::string rewriteCopyName(const std::string &name) { return name + "~"; }
std::string replaceCopyName(const std::string &name) { return withFirstCharacter('+', name); }
std::string replaceMarkName(const std::string &name) { return withFirstCharacter('~', name); }

// A content that differs from a whole file in one byte is written in place.
// Otherwise these are the states a rewrite passes through, and what readers
// see in each:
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
    if (file.whole && content.size() == file.bytes.size()) {
        const Difference difference = differenceOf(file.bytes, content);
        if (difference.count <= 1) {
            if (difference.count == 1) {
                rv = overwriteModuleFile(name, static_cast<uint32_t>(difference.offset),
                                         {content[difference.offset]}, application);
                if (rv != RESULT_OK) return rv;
            }
            // Readers take the whole file: a copy beside it is left over.
            if (copy.exists) discard(copyName, application);
            return RESULT_OK;
        }
    }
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


ResultCode settleRewrittenFile(const std::string &name, HAPPLICATION application,
                               ContentCheck check) {
    ResultCode rv = checkApplication(application);
    if (rv != RESULT_OK) return rv;
    const std::string copyName = rewriteCopyName(name);
    int copied = 0;
    rv = moduleFileExists(copyName, copied, application);
    if (rv != RESULT_OK || !copied) return rv;
    Found file;
    rv = inspect(name, application, check, file);
    if (rv != RESULT_OK || !file.whole) return rv;
    QLOG(INFO, "A copy of %s left by a change cut short is removed.", name.c_str());
    return deleteModuleFileCopy(copyName, application);
}

namespace {

// The three names of a replaced file as the key holds them, and what readers
// see of them (see the header).
struct Replaced {
    enum class Seen { Nothing, File, Copy };
    bool file = false;
    bool mark = false;
    bool copy = false;
    Seen seen = Seen::Nothing;
    std::vector<uint8_t> bytes;  // the content readers see (when it was read)
    ~Replaced() { secureWipe(bytes); }
};

// Whether an inspection reads the content readers see, or only what it takes
// to tell whether they see any (a file without a mark is seen unread).
enum class Reading { Content, Presence };

ResultCode inspectReplaced(const std::string &name, HAPPLICATION application, ContentCheck whole,
                           Replaced &state, Reading reading = Reading::Content) {
    ResultCode rv = checkApplication(application);
    if (rv != RESULT_OK) return rv;
    int file = 0, mark = 0, copy = 0;
    rv = moduleFileExists(name, file, application);
    if (rv == RESULT_OK) rv = moduleFileExists(replaceMarkName(name), mark, application);
    if (rv == RESULT_OK) rv = moduleFileExists(replaceCopyName(name), copy, application);
    if (rv != RESULT_OK) return rv;
    state.file = file != 0;
    state.mark = mark != 0;
    state.copy = copy != 0;
    if (!state.mark && reading == Reading::Presence) {
        if (state.file) state.seen = Replaced::Seen::File;
    } else if (state.mark && state.copy) {
        rv = readModuleFile(replaceCopyName(name), state.bytes, application);
        if (rv == RESULT_OK) state.seen = Replaced::Seen::Copy;
    } else if (state.file && (!state.mark || whole != nullptr)) {
        rv = readModuleFile(name, state.bytes, application);
        if (rv == RESULT_OK && (!state.mark || whole(state.bytes))) state.seen = Replaced::Seen::File;
    }
    return rv;
}

ResultCode deleteQuietlyIf(bool exists, const std::string &name, HAPPLICATION application) {
    return exists ? deleteModuleFileCopy(name, application) : RESULT_OK;
}

// Removes name if the key has it (what a failed create or write may leave).
void discardIfThere(const std::string &name, HAPPLICATION application) {
    int exists = 0;
    if (moduleFileExists(name, exists, application) == RESULT_OK && exists) {
        discard(name, application);
    }
}

// What readers see after a change that failed on its way; content is what a
// replacement meant to write (null for a removal).
ReplaceOutcome judge(const std::string &name, HAPPLICATION application, ContentCheck whole,
                     const std::vector<uint8_t> *content, bool hadContent) {
    Replaced now;
    if (inspectReplaced(name, application, whole, now) != RESULT_OK) return ReplaceOutcome::Unknown;
    if (now.seen == Replaced::Seen::Nothing) {
        return hadContent ? ReplaceOutcome::Removed : ReplaceOutcome::Unchanged;
    }
    return content != nullptr && now.bytes == *content ? ReplaceOutcome::Replaced
                                                       : ReplaceOutcome::Unchanged;
}

// The copy and the mark differ from the name in its first character: a name
// that begins with either of theirs has none of its own.
bool hasOwnSideNames(const std::string &name) {
    return !name.empty() && name[0] != '~' && name[0] != '+';
}

// inspectReplaced for a name that can have a copy and a mark.
ResultCode inspectNamed(const std::string &name, HAPPLICATION application, ContentCheck whole,
                        Replaced &state, Reading reading = Reading::Content) {
    if (hasOwnSideNames(name)) return inspectReplaced(name, application, whole, state, reading);
    QLOG(INFO, "Invalid file name %s.", name.c_str());
    return ERR_BAD_PARAM;
}

// A file that is not there yet is written under a mark, so that a file cut
// short before its write is never taken for content.
ResultCode writeUnderMark(const std::string &name, const std::vector<uint8_t> &content,
                          uint32_t readRights, uint32_t writeRights, HAPPLICATION application) {
    const std::string mark = replaceMarkName(name);
    // Only its existence counts: a mark is never written.
    ResultCode rv = createModuleFile(mark, 1, readRights, writeRights, application);
    if (rv != RESULT_OK) return rv;
    rv = writeModuleFile(name, content, readRights, writeRights, application);
    if (rv != RESULT_OK) {
        discardIfThere(name, application);
        discard(mark, application);
        return rv;
    }
    return deleteModuleFileCopy(mark, application);
}

// The older way, for a key without room for a copy: the old file goes first,
// the new one is written under the mark, and a write that fails puts the old
// content back. A copy and mark of a replacement that stopped for room may
// stand beside it; readers see nothing from the first delete on.
ResultCode replaceWithoutCopy(const std::string &name, const std::vector<uint8_t> &content,
                              const std::vector<uint8_t> &old, uint32_t readRights,
                              uint32_t writeRights, HAPPLICATION application, ChangeStep &step) {
    const std::string mark = replaceMarkName(name);
    Replaced state;
    ResultCode rv = inspectReplaced(name, application, nullptr, state, Reading::Presence);
    if (rv != RESULT_OK) return rv;
    step = ChangeStep::DeleteOld;
    rv = deleteIf(state.file, name, application);
    if (rv != RESULT_OK) return rv;
    step = ChangeStep::Write;
    rv = deleteQuietlyIf(state.copy, replaceCopyName(name), application);
    if (rv == RESULT_OK && !state.mark) {
        rv = createModuleFile(mark, 1, readRights, writeRights, application);
    }
    if (rv == RESULT_OK) {
        rv = writeModuleFile(name, content, readRights, writeRights, application);
        if (rv == RESULT_OK) return deleteModuleFileCopy(mark, application);
        discardIfThere(name, application);
    }
    QLOG(INFO, "%s could not be replaced, its old content is written back.", name.c_str());
    ResultCode restored = writeModuleFileCopy(name, old, readRights, writeRights, application);
    if (restored == SAR_NO_ROOM && deleteModuleFileCopy(mark, application) == RESULT_OK) {
        // The mark's own byte was what the old content lacks.
        restored = writeModuleFileCopy(name, old, readRights, writeRights, application);
    }
    if (restored != RESULT_OK) discardIfThere(name, application);
    discardIfThere(mark, application);
    return rv;
}

}  // namespace

ResultCode readReplacedFile(const std::string &name, std::vector<uint8_t> &content,
                            HAPPLICATION application, ContentCheck whole) {
    if (!hasOwnSideNames(name)) return readModuleFile(name, content, application);
    Replaced state;
    ResultCode rv = inspectReplaced(name, application, whole, state);
    if (rv != RESULT_OK) return rv;
    if (state.seen == Replaced::Seen::Nothing) {
        if (state.mark) QLOG(INFO, "File %s was not completely written.", name.c_str());
        return SAR_FILE_NOT_EXIST;
    }
    secureWipe(content);
    content = state.bytes;
    return RESULT_OK;
}

ResultCode settleReplacedFile(const std::string &name, HAPPLICATION application,
                              ContentCheck whole, bool *incompleteRemoved) {
    if (incompleteRemoved != nullptr) *incompleteRemoved = false;
    Replaced state;
    ResultCode rv = inspectNamed(name, application, whole, state, Reading::Presence);
    if (rv != RESULT_OK) return rv;
    const std::string mark = replaceMarkName(name), copy = replaceCopyName(name);
    if (!state.mark) return deleteQuietlyIf(state.copy, copy, application);
    if (state.seen == Replaced::Seen::Copy) {
        // A replacement cut short after its copy was whole: the copy's content
        // goes back under the name, with the copy's rights, before the mark goes.
        uint32_t readRights = 0, writeRights = 0;
        rv = deleteIf(state.file, name, application);
        if (rv == RESULT_OK) rv = moduleFileRights(copy, readRights, writeRights, application);
        if (rv == RESULT_OK) {
            rv = writeModuleFileCopy(name, state.bytes, readRights, writeRights, application);
            if (rv != RESULT_OK) discardIfThere(name, application);
        }
        if (rv == RESULT_OK) rv = deleteModuleFileCopy(mark, application);
        if (rv == RESULT_OK) discard(copy, application);
        return rv;
    }
    if (state.seen == Replaced::Seen::File) return deleteModuleFileCopy(mark, application);
    // A mark with no copy and no whole file: the write it marks was cut short.
    rv = deleteIf(state.file, name, application);
    if (rv == RESULT_OK) rv = deleteModuleFileCopy(mark, application);
    if (rv == RESULT_OK) {
        QLOG(INFO, "File %s was not completely written, removed.", name.c_str());
        if (incompleteRemoved != nullptr) *incompleteRemoved = true;
    }
    return rv;
}

ResultCode replaceModuleFile(const std::string &name, const std::vector<uint8_t> &content,
                             uint32_t readRights, uint32_t writeRights, HAPPLICATION application,
                             ContentCheck whole, ChangeStep *failed, ReplaceOutcome *outcome) {
    ChangeStep unusedStep = ChangeStep::Inspect;
    ChangeStep &step = failed != nullptr ? *failed : unusedStep;
    ReplaceOutcome unusedOutcome = ReplaceOutcome::Unchanged;
    ReplaceOutcome &result = outcome != nullptr ? *outcome : unusedOutcome;
    step = ChangeStep::Inspect;
    result = ReplaceOutcome::Unchanged;
    Replaced before;
    ResultCode rv = inspectNamed(name, application, whole, before);
    if (rv != RESULT_OK) return rv;
    if (before.mark || before.copy) {
        // What a change cut short left is settled first.
        step = ChangeStep::Write;
        rv = settleReplacedFile(name, application, whole);
        if (rv == RESULT_OK) rv = inspectReplaced(name, application, whole, before);
        if (rv != RESULT_OK) return rv;
    }
    const bool hadContent = before.seen != Replaced::Seen::Nothing;
    const std::string mark = replaceMarkName(name), copy = replaceCopyName(name);

    step = ChangeStep::Write;
    if (!hadContent) {
        rv = writeUnderMark(name, content, readRights, writeRights, application);
    } else {
        // The copy holds the old content, and the mark makes readers take it.
        bool oldDeleted = false;
        rv = writeModuleFileCopy(copy, before.bytes, readRights, writeRights, application);
        if (rv != RESULT_OK) {
            discardIfThere(copy, application);
        } else {
            rv = createModuleFile(mark, 1, readRights, writeRights, application);
            if (rv != RESULT_OK) discard(copy, application);
        }
        if (rv == RESULT_OK) {
            step = ChangeStep::DeleteOld;
            rv = deleteModuleFile(name, application);
            if (rv != RESULT_OK) {
                discard(mark, application);
                discard(copy, application);
            } else {
                oldDeleted = true;
                step = ChangeStep::Write;
                rv = writeModuleFile(name, content, readRights, writeRights, application);
                if (rv != RESULT_OK) {
                    discardIfThere(name, application);
                } else {
                    rv = deleteModuleFileCopy(mark, application);
                    if (rv == RESULT_OK) discard(copy, application);
                }
            }
        }
        if (rv == SAR_NO_ROOM && step == ChangeStep::Write) {
            // No room for the copy and the new content side by side.
            rv = replaceWithoutCopy(name, content, before.bytes, readRights, writeRights,
                                    application, step);
        } else if (rv != RESULT_OK && oldDeleted) {
            // Readers see the copy: it goes back under the name.
            settleReplacedFile(name, application, whole);
        }
    }
    result = rv == RESULT_OK ? ReplaceOutcome::Replaced
                             : judge(name, application, whole, &content, hadContent);
    return rv;
}

ResultCode removeReplacedFile(const std::string &name, HAPPLICATION application,
                              ContentCheck whole, ReplaceOutcome *outcome) {
    ReplaceOutcome unusedOutcome = ReplaceOutcome::Unchanged;
    ReplaceOutcome &result = outcome != nullptr ? *outcome : unusedOutcome;
    result = ReplaceOutcome::Unchanged;
    Replaced state;
    ResultCode rv = inspectNamed(name, application, whole, state, Reading::Presence);
    if (rv != RESULT_OK) return rv;
    const bool hadContent = state.seen != Replaced::Seen::Nothing;
    const std::string mark = replaceMarkName(name), copy = replaceCopyName(name);
    // The one readers see goes last but for the mark that makes them see it.
    if (state.mark) {
        rv = deleteIf(state.file, name, application);
        if (rv == RESULT_OK) rv = deleteQuietlyIf(state.copy, copy, application);
        if (rv == RESULT_OK) rv = deleteModuleFileCopy(mark, application);
    } else {
        rv = deleteQuietlyIf(state.copy, copy, application);
        // A file that is not there is the key's failure, passed on.
        if (rv == RESULT_OK) rv = deleteModuleFile(name, application);
    }
    if (rv != RESULT_OK) {
        result = judge(name, application, whole, nullptr, hadContent);
        return rv;
    }
    result = hadContent ? ReplaceOutcome::Removed : ReplaceOutcome::Unchanged;
    return hadContent ? RESULT_OK : static_cast<ResultCode>(SAR_FILE_NOT_EXIST);
}

std::vector<std::string> replacedFilesInListing(const std::string &prefix,
                                                const std::vector<std::string> &files) {
    std::vector<std::string> names;
    if (prefix.empty()) return names;
    const std::string forms[] = {prefix, replaceMarkName(prefix), replaceCopyName(prefix)};
    for (const std::string &file : files) {
        if (file.size() <= prefix.size()) continue;
        for (const std::string &form : forms) {
            if (file.compare(0, form.size(), form) != 0) continue;
            const std::string name = prefix + file.substr(prefix.size());
            if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
            break;
        }
    }
    return names;
}

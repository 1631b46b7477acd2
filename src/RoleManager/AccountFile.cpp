/*
 * Turns the administrator's and the users' account files into records and back, and keeps a count
 * in memory of failed tries that could not be written. A read logs in to the application, settles
 * an interrupted rewrite, parses the text and subtracts the tries held in memory. A write formats
 * the complete list, replaces or erases the file, and only then forgets those tries. Lists passed
 * to a write should therefore come from getUserInfos, because raw counts would lose the tries. The
 * account mutex guards both the files and the count in memory.
 */
#include "RoleManager/AccountFile.h"

#include <cerrno>
#include <cstdlib>
#include <iterator>
#include <map>

#include "FileManager/BoundedText.h"
#include "FileManager/FileRewrite.h"
#include "FileManager/ModuleFile.h"
#include "Logger/Logger.h"
#include "RoleManager/ApplicationLoginScope.h"
#include "main/DaemonOptions.h"
#include "util/Constants.h"

namespace {

const char *fileFor(bool adminFile) { return adminFile ? ADMIN_SHADOW_FILE : USER_SHADOW_FILE; }

// The decimal number at the start of text (up to limit); used receives how
// many characters it took.
uint64_t parseDecimal(const std::string &text, size_t from, uint64_t limit, size_t &used) {
    // Saturates at limit instead of wrapping. With limit 4294967295 and value 429496729, a next
    // digit 5 still fits, but 6 compares against 429496728 and gives limit. Further digits leave
    // it there and are still counted in used.
    uint64_t value = 0;
    used = 0;
    for (size_t i = from; i < text.size(); ++i, ++used) {
        const char c = text[i];
        if (c < '0' || c > '9') break;
        const uint64_t digit = static_cast<uint64_t>(c - '0');
        value = value > (limit - digit) / 10 ? limit : value * 10 + digit;
    }
    return value;
}

// The tries field: the count, and for a locked record optionally
// LOCK_START_SEPARATOR and the lock's start.
void parseTriesField(const std::string &field, UserInfo &info) {
    size_t used = 0;
    info.tries = static_cast<uint32_t>(parseDecimal(field, 0, UINT32_MAX, used));
    // For "0/1766040000" one digit is taken, field[1] is the separator and the start is read from
    // index 2. Without a separator lockedSince keeps its default.
    if (used < field.size() && field[used] == LOCK_START_SEPARATOR) {
        size_t startDigits = 0;
        info.lockedSince = parseDecimal(field, used + 1, UINT64_MAX, startDigits);
    }
}

// Splits at the outermost colons: "bob:a:b:5" gives name bob, password "a:b" and 5 tries. With a
// single colon everything after it is the password, and with none the whole line is the name.
UserInfo parseRecord(const std::string &line) {
    UserInfo info;
    size_t first = line.find(':');
    if (first == std::string::npos) {
        info.name = line;
        return info;
    }
    info.name = line.substr(0, first);
    size_t last = line.rfind(':');
    if (last == first) {
        info.password = line.substr(first + 1);
        return info;
    }
    info.password = line.substr(first + 1, last - first - 1);
    parseTriesField(line.substr(last + 1), info);
    return info;
}

}  // namespace

std::recursive_mutex &accountMutex() {
    // Recursive because account operations nest: changePassword holds the mutex while it calls
    // updatePassword, which takes it again on the same thread.
    static std::recursive_mutex mutex;
    return mutex;
}

namespace {

// Failed tries that the key refused to record, by account name (under the
// account mutex).
std::map<std::string, uint32_t> &unrecordedTries() {
    static std::map<std::string, uint32_t> tries;
    return tries;
}

// Starts at from so that records already in the list before this read are not reduced a second
// time. The count stops at 0: 5 tries with 2 unrecorded read as 3, and 1 with 2 reads as 0.
void takeOffUnrecordedTries(std::vector<UserInfo> &list, size_t from) {
    for (size_t i = from; i < list.size(); ++i) {
        auto found = unrecordedTries().find(list[i].name);
        if (found == unrecordedTries().end()) continue;
        list[i].tries = list[i].tries > found->second ? list[i].tries - found->second : 0;
    }
}

// Every account of the file has its tries recorded.
void forgetUnrecordedTries(bool adminFile) {
    // The map mixes names from both files, so only those belonging to the file just written are
    // dropped. erase returns the next iterator, which keeps the loop valid.
    auto &tries = unrecordedTries();
    for (auto it = tries.begin(); it != tries.end();) {
        it = isAdminAccount(it->first) == adminFile ? tries.erase(it) : std::next(it);
    }
}

}  // namespace

void countUnrecordedTry(const std::string &name) {
    std::lock_guard<std::recursive_mutex> lock(accountMutex());
    ++unrecordedTries()[name];
}

bool hasUnrecordedTries(const std::string &name) {
    std::lock_guard<std::recursive_mutex> lock(accountMutex());
    return unrecordedTries().count(name) != 0;
}

bool isAdminAccount(const std::string &name) { return name == adminAccountName; }

void parseUserInfos(const std::string &text, std::vector<UserInfo> &list) {
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        // A last line without a line feed is still read, and an empty line yields a record with an
        // empty name.
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        WipeGuard wipeLine(line);
        list.push_back(parseRecord(line));
        start = end + 1;
    }
}

bool formatUserInfos(const std::vector<UserInfo> &list, char *buffer, size_t capacity,
                     size_t &length) {
    BoundedText text(buffer, capacity);
    for (const UserInfo &info : list) {
        text.append(info.name);
        text.append(':');
        text.append(info.password);
        text.append(':');
        text.appendDecimal(info.tries);
        // A start of 0 means there is none, so an ordinary record ends right after its tries.
        if (info.lockedSince != 0) {
            text.append(LOCK_START_SEPARATOR);
            text.appendDecimal(static_cast<unsigned long>(info.lockedSince));
        }
        text.append('\n');
    }
    // The length is set even when the text did not fit; the return value tells whether it may be
    // used.
    length = text.size();
    return !text.overflowed();
}

bool isStorableAccountName(const std::string &name) {
    return !name.empty() && name.size() <= MAX_ACCOUNT_NAME &&
           name.find_first_of(std::string(":\n\0", 3)) == std::string::npos;
}

bool isWholeAccountText(const std::vector<uint8_t> &bytes) {
    // The final line feed guarantees that each search for a record's end in the loop succeeds.
    if (bytes.empty() || bytes.back() != '\n') return false;
    std::string text(bytes.begin(), bytes.end());
    WipeGuard wipeText(text);
    if (text.find('\0') != std::string::npos) return false;
    for (size_t start = 0; start < text.size();) {
        const size_t end = text.find('\n', start);
        const size_t first = text.find(':', start);
        // Searching backwards from the line feed finds the line's last colon. If the line has
        // none, the result may lie in an earlier record, but then first is past end and the test
        // below rejects it.
        const size_t last = text.rfind(':', end);
        if (first >= end || last == first || last + 1 == end) return false;
        // The tries' digits, then a lock's start: digits after the separator.
        const size_t afterTries = text.find_first_not_of("0123456789", last + 1);
        if (afterTries == last + 1) return false;
        // Something other than digits follows the tries. "0/1766040000" passes, while "5x" and
        // "0/" are refused.
        if (afterTries < end) {
            if (text[afterTries] != LOCK_START_SEPARATOR || afterTries + 1 == end ||
                text.find_first_not_of("0123456789", afterTries + 1) < end) {
                return false;
            }
        }
        start = end + 1;
    }
    return true;
}

namespace {

// Both files open only to the administrator PIN; the login ends with login.
ResultCode openAccountFiles(HAPPLICATION application, ApplicationLoginScope &login) {
    if (application == nullptr) {
        QLOG(PIN, "No %s available.", "application");
        return ERR_NO_APPLICATION;
    }
    return ApplicationLoginScope::open(ROLE_ADMIN, application,
                                       ApplicationLoginScope::OnEnd::ClearState, login);
}

}  // namespace

ResultCode getUserInfos(std::vector<UserInfo> &list, bool adminFile, HAPPLICATION application) {
    std::lock_guard<std::recursive_mutex> lock(accountMutex());
    // Declared after the lock, so the administrator login ends before another thread can take the
    // mutex.
    ApplicationLoginScope login;
    ResultCode rv = openAccountFiles(application, login);
    if (rv != RESULT_OK) {
        if (rv != ERR_NO_APPLICATION) QLOG(PIN, "An exception occurred in getUserInfoScratch.");
        return rv;
    }
    const std::string file = fileFor(adminFile);
    settleRewrittenFile(file, application, isWholeAccountText);
    std::vector<uint8_t> bytes;
    WipeGuard wipeBytes(bytes);
    rv = readRewrittenFile(file, bytes, application, isWholeAccountText);
    // A missing file succeeds and leaves the list as it was, which lets the first account be added
    // through the same read-change-write path.
    if (rv == SAR_FILE_NOT_EXIST) return RESULT_OK;
    if (rv != RESULT_OK) {
        QLOG(PIN, "Cannot read the contents of file %s.", file.c_str());
        QLOG(PIN, "An exception occurred in getUserInfoScratch.");
        return rv;
    }
    std::string text(bytes.begin(), bytes.end());
    WipeGuard wipeText(text);
    // The caller's list may already hold records, so the position where this file's records begin
    // is kept for the subtraction.
    const size_t first = list.size();
    parseUserInfos(text, list);
    takeOffUnrecordedTries(list, first);
    return RESULT_OK;
}

ResultCode writeUserInfos(const std::vector<UserInfo> &list, bool adminFile,
                          HAPPLICATION application) {
    std::lock_guard<std::recursive_mutex> lock(accountMutex());
    ApplicationLoginScope login;
    ResultCode rv = openAccountFiles(application, login);
    if (rv != RESULT_OK) return rv;
    const std::string file = fileFor(adminFile);
    if (list.empty()) {
        rv = eraseModuleFile(file, application, isWholeAccountText);
        if (rv != RESULT_OK) {
            QLOG(AUTH, "Failed to delete original file %s.", file.c_str());
            return rv;
        }
        QLOG(AUTH, "All user information has been erased.");
        forgetUnrecordedTries(adminFile);
        return RESULT_OK;
    }
    char buffer[ACCOUNT_FILE_MAX_SIZE];
    WipeGuard wipeBuffer(buffer);
    size_t length = 0;
    // Formatting comes before any change to the file, so a list that is too long leaves the stored
    // records in place.
    if (!formatUserInfos(list, buffer, sizeof buffer, length)) {
        QLOG(AUTH, "Failure to record user password information.");
        return ERR_WRITE_ACCOUNTS;
    }
    std::vector<uint8_t> content(buffer, buffer + length);
    WipeGuard wipeContent(content);
    // Preset so that a failure which does not name its step is logged as a write failure.
    ChangeStep failed = ChangeStep::Write;
    rv = rewriteModuleFile(file, content, RIGHTS_ADMIN, RIGHTS_ADMIN, application,
                           isWholeAccountText, &failed);
    if (rv != RESULT_OK) {
        if (failed == ChangeStep::DeleteOld) {
            QLOG(AUTH, "Failed to delete original file %s.", file.c_str());
        } else {
            QLOG(AUTH, "Failure to record user password information.");
        }
        return rv;
    }
    // Reached only after a successful rewrite. Forgetting earlier would give the tries back if the
    // write failed.
    forgetUnrecordedTries(adminFile);
    return RESULT_OK;
}

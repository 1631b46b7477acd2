/*
 * Carries out the account operations: adding, deleting, changing passwords, unlocking and counting
 * failed tries. Each public operation enters withAccounts, checks who is calling where that
 * matters, and then changes one file through changeAccountFile, which reads all records, edits
 * them in memory and writes them back. Operations build on one another under the recursive account
 * lock, so a check and the write that depends on it are not separated by another operation. The
 * administrator's record also drives a lock timer and a status value, which are updated along with
 * its tries. Failed tries that cannot be written are counted in memory and must be recorded before
 * another password is compared.
 */
#include "RoleManager/Accounts.h"

#include <openssl/crypto.h>

#include <mutex>
#include <vector>

#include "Logger/Logger.h"
#include "RoleManager/AccountFile.h"
#include "RoleManager/AdminLock.h"
#include "RoleManager/AdminStatus.h"
#include "RoleManager/PasswordRules.h"
#include "RoleManager/UserInfo.h"
#include "main/DaemonOptions.h"

namespace {

using AccountLock = std::lock_guard<std::recursive_mutex>;
using RecordList = std::vector<UserInfo>;

// Runs operation under the account lock once the application is known to be
// there; every account operation goes through here first.
template <class Operation>
ResultCode withAccounts(HAPPLICATION application, Operation operation) {
    // The application is tested before the mutex is taken, so a call without one returns at once
    // instead of waiting. Nested calls repeat both steps, which the recursive mutex allows.
    if (application == nullptr) {
        QLOG(PIN, "No %s available.", "application");
        return ERR_NO_APPLICATION;
    }
    AccountLock lock(accountMutex());
    return operation();
}

// A name that would split or cut a record is refused before anything is read.
ResultCode checkNewName(const std::string &name) {
    if (isStorableAccountName(name)) return RESULT_OK;
    QLOG(PIN, "Invalid user name, %zu bytes.", name.size());
    return ERR_BAD_PARAM;
}

bool samePassword(const std::string &a, const std::string &b) {
    // The sizes must match first because CRYPTO_memcmp reads a.size() bytes from both strings. Its
    // running time does not depend on where the contents differ.
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool callerIsAdmin() { return isAdminAccount(getCurrentUserName()); }

// One read-change-write of the file that holds name's record (the caller holds
// the account lock). change gets the records and the index of name's (-1 when
// it has none) and answers RESULT_OK to have them written back; the two
// failure callbacks record a failed read or write and answer the result.
template <class ReadFailed, class Change, class WriteFailed>
ResultCode changeAccountFile(const std::string &name, HAPPLICATION application,
                             ReadFailed readFailed, Change change, WriteFailed writeFailed) {
    // The name alone selects the file: the administrator's record is in one, all other accounts in
    // the other. The list and the index passed to change therefore refer to that file only.
    const bool adminFile = isAdminAccount(name);
    RecordList list;
    ResultCode rv = getUserInfos(list, adminFile, application);
    if (rv != RESULT_OK) return readFailed(rv);
    rv = change(list, findUserIndex(list, name));
    // A refusal by change goes back unaltered and nothing is written, so callbacks may leave the
    // list half edited when they fail.
    if (rv != RESULT_OK) return rv;
    rv = writeUserInfos(list, adminFile, application);
    return rv == RESULT_OK ? RESULT_OK : writeFailed(rv);
}

ResultCode recordsUnreadable(ResultCode rv) {
    QLOG(PIN, "Failed to get user informations.");
    return rv;
}

ResultCode recordsUnwritten(ResultCode rv) {
    QLOG(PIN, "Failure to record user information.");
    return rv;
}

// The try counters: the record's tries one less, or back to the maximum.
enum class CountChange { Decrease, Reset };

// Makes up to three attempts to keep a change. The first is a normal rewrite. For the
// administrator a second follows that leaves the stored lock start alone. If a failed try still
// cannot be stored, it is counted in memory. With 5 tries stored and 1 counted in memory, the next
// failure reads 4 and writes 3, which settles both.
ResultCode changeTries(const std::string &name, CountChange change, HAPPLICATION application) {
    return withAccounts(application, [&] {
        const bool adminFile = isAdminAccount(name);
        // The administrator's lock start makes its record longer or shorter,
        // a rewrite that needs room on the key. Where there is none, the count
        // still changes by the one byte written in place, with the start the
        // record had: the lock then holds its whole time from now in this
        // process (keepAdminLockStart), and a restart reads the older start.
        bool keepStart = false;
        // May run twice for the administrator, each time on records read afresh, so the second
        // pass does not subtract from the first pass's result. The timer and status calls in it
        // are repeated as well.
        auto count = [&](RecordList &list, int index) -> ResultCode {
            if (index < 0) {
                if (change == CountChange::Decrease)
                    QLOG(PIN, "User %s does not exist.", name.c_str());
                // Only a failed try logs a missing account. The result is also excluded from the
                // retry and from the count in memory below, since there is no record to charge.
                return ERR_NO_SUCH_USER;
            }
            UserInfo &record = list[static_cast<size_t>(index)];
            if (change == CountChange::Decrease) {
                // A locked record stays at 0 rather than wrapping around.
                if (record.tries > 0) {
                    --record.tries;
                    // True only on the step from 1 to 0. Further failures on a locked record skip
                    // this block, so they do not restart the lock.
                    if (adminFile && record.tries == 0) {
                        const uint64_t start = startAdminLock();
                        // On the second pass the record keeps its stored start, and that value is
                        // handed to the lock instead of the new one being written.
                        if (keepStart) {
                            keepAdminLockStart(record.lockedSince);
                        } else {
                            record.lockedSince = start;
                        }
                        QLOG(AUTH, "The administrator's account is locked for %u seconds.",
                             adminLockSeconds());
                    }
                }
                // The status takes the remaining tries, so 0 marks the administrator as locked,
                // which changePassword tests before serving other accounts.
                if (adminFile) setAdminStatus(static_cast<int>(record.tries));
            } else {
                record.tries = ACCOUNT_MAX_TRIES;
                // The normal pass drops the start. On the second pass "0/1766040000" becomes
                // "5/1766040000", the same length, so it can be stored without extra room.
                if (!keepStart) record.lockedSince = 0;
                if (adminFile) {
                    forgetAdminLock();
                    // Any positive status means the administrator is usable; the exact number of
                    // tries is not needed here.
                    setAdminStatus(1);
                }
            }
            return RESULT_OK;
        };
        ResultCode rv =
            changeAccountFile(name, application, recordsUnreadable, count, recordsUnwritten);
        // Only the administrator's record can carry a lock start, so a second pass has nothing
        // different to offer for other accounts.
        if (rv != RESULT_OK && rv != ERR_NO_SUCH_USER && adminFile) {
            keepStart = true;
            rv = changeAccountFile(name, application, recordsUnreadable, count, recordsUnwritten);
        }
        // A failed reset is merely reported: the stored tries stay low, which errs on the strict
        // side.
        if (rv != RESULT_OK && rv != ERR_NO_SUCH_USER && change == CountChange::Decrease) {
            // A wrong password costs a try even when the key cannot read or
            // write the records.
            countUnrecordedTry(name);
            QLOG(AUTH, "The failed try of %s could not be recorded (0x%08x); it counts until it is.",
                 name.c_str(), rv);
        }
        // Still a failure when the try was counted in memory, so callers can tell that the file
        // does not hold it yet.
        return rv;
    });
}

}  // namespace

ResultCode recordUnrecordedTries(const std::string &name, HAPPLICATION application) {
    return withAccounts(application, [&] {
        // The usual case ends here and spares the key a rewrite.
        if (!hasUnrecordedTries(name)) return RESULT_OK;
        // The records as read carry the tries; writing them back records them.
        auto keep = [](RecordList &, int) { return RESULT_OK; };
        // The whole file is rewritten, so tries pending for other accounts in the same file are
        // recorded as well.
        ResultCode rv =
            changeAccountFile(name, application, recordsUnreadable, keep, recordsUnwritten);
        if (rv != RESULT_OK) {
            QLOG(AUTH, "The failed tries of %s could not be recorded (0x%08x).", name.c_str(), rv);
        }
        return rv;
    });
}

ResultCode liftAdminLockIfOver(HAPPLICATION application) {
    return withAccounts(application, [&] {
        const std::string admin = adminAccountName;
        UserInfo record;
        // An administrator record that is missing or unreadable counts as locked, because nothing
        // shows that it has tries left.
        if (getUserInfoByNameWithPsd(admin, record, application) < 0) return ERR_USER_LOCKED;
        if (record.tries > 0) return RESULT_OK;
        // Asked only when no tries are left; the stored start lets the lock be judged from the
        // record.
        if (adminLockHolds(record.lockedSince)) return ERR_USER_LOCKED;
        // Whatever keeps the tries from being given back keeps the lock.
        ResultCode rv = resetRetryCount(admin, application);
        if (rv != RESULT_OK) {
            QLOG(AUTH, "The administrator's lock has run out but could not be lifted (0x%08x).",
                 rv);
            return ERR_USER_LOCKED;
        }
        QLOG(AUTH, "The administrator's lock has run out: its tries are back.");
        return RESULT_OK;
    });
}

ResultCode recordUserPassword(const std::string &name, const std::string &password,
                              HAPPLICATION application) {
    // An existing record of the same name is not looked for here, since append ignores the index
    // it is given. Callers must rule out duplicates first, as addUser does.
    return withAccounts(application, [&] {
        ResultCode rv = checkNewName(name);
        if (rv != RESULT_OK) return rv;
        if (!checkPasswordComplexity(password)) {
            QLOG(PIN, "Password complexity of %s fails checking.", name.c_str());
            return static_cast<ResultCode>(SAR_FAIL);
        }
        auto append = [&](RecordList &list, int) -> ResultCode {
            list.emplace_back(name, password, ACCOUNT_MAX_TRIES);
            // The size already includes the new record, so a file may hold exactly
            // ACCOUNT_FILE_MAX_RECORDS. On refusal the enlarged list is discarded unwritten.
            if (list.size() <= ACCOUNT_FILE_MAX_RECORDS) return RESULT_OK;
            QLOG(PIN, "Failed to add user %s, the number of users exceeds the limit.",
                 name.c_str());
            return ERR_USER_LIMIT;
        };
        return changeAccountFile(
            name, application, recordsUnreadable, append, [&](ResultCode code) {
                QLOG(PIN, "Failed to record password for user %s.", name.c_str());
                return code;
            });
    });
}

ResultCode addUser(const std::string &name, const std::string &password, bool checkCaller,
                   HAPPLICATION application) {
    return withAccounts(application, [&] {
        ResultCode rv = checkNewName(name);
        if (rv != RESULT_OK) return rv;
        // Without checkCaller both tests are skipped, which is the way the administrator's own
        // record can be created before anyone is logged in.
        if (checkCaller) {
            std::string caller = getCurrentUserName();
            if (!isAdminAccount(caller)) {
                QLOG(PIN, "Intent to add new user using %s.", caller.c_str());
                return ERR_NOT_ADMIN;
            }
            if (isAdminAccount(name)) {
                QLOG(PIN, "Intent to add administrator.");
                return ERR_ADMIN_NAME_GIVEN;
            }
        }
        UserInfo existing;
        // A negative index means the name is free. The lock is held from here through the write,
        // so another thread cannot add the same name in between.
        if (getUserInfoByName(name, existing, application) >= 0) {
            QLOG(PIN, "Username %s already exists.", name.c_str());
            return ERR_USER_EXISTS;
        }
        rv = recordUserPassword(name, password, application);
        if (rv != RESULT_OK) {
            QLOG(PIN, "Failed to log user %s to database.", name.c_str());
            return rv;
        }
        QLOG(PIN, "Successfully added user %s.", name.c_str());
        return RESULT_OK;
    });
}

ResultCode deleteUser(const std::string &name, HAPPLICATION application) {
    return withAccounts(application, [&] {
        if (!callerIsAdmin()) {
            QLOG(PIN, "Intent to delete user using %s user.", getCurrentUserName().c_str());
            return ERR_NOT_ADMIN;
        }
        // After this test name belongs to the users' file, so the removal below does not touch the
        // administrator's record.
        if (isAdminAccount(name)) {
            QLOG(PIN, "Attempt to delete admin.");
            return ERR_DELETE_ADMIN;
        }
        auto remove = [&](RecordList &list, int index) -> ResultCode {
            if (index < 0) {
                QLOG(PIN, "Username %s does not exist.", name.c_str());
                return ERR_NO_SUCH_USER;
            }
            // Removing the last user leaves an empty list, which writeUserInfos turns into erasing
            // the file.
            list.erase(list.begin() + index);
            return RESULT_OK;
        };
        ResultCode rv =
            changeAccountFile(name, application, recordsUnreadable, remove, recordsUnwritten);
        if (rv == RESULT_OK) QLOG(PIN, " Successfully deleted user %s.", name.c_str());
        return rv;
    });
}

ResultCode decreaseRetryCount(const std::string &name, HAPPLICATION application) {
    return changeTries(name, CountChange::Decrease, application);
}

ResultCode resetRetryCount(const std::string &name, HAPPLICATION application) {
    return changeTries(name, CountChange::Reset, application);
}

ResultCode updatePassword(const std::string &name, const std::string &newPassword,
                          HAPPLICATION application) {
    return withAccounts(application, [&] {
        std::string caller = getCurrentUserName();
        // An account may change its own password and the administrator may change any. The old
        // password is not asked for here; changePassword verifies it before calling.
        if (!isAdminAccount(caller) && caller != name) {
            QLOG(PIN, "Intent to use %s user to change %s's password.", caller.c_str(),
                 name.c_str());
            return ERR_NOT_OWNER;
        }
        auto replace = [&](RecordList &list, int index) -> ResultCode {
            if (index < 0) {
                QLOG(PIN, "No information found for user with username %s.", name.c_str());
                return ERR_NO_SUCH_USER;
            }
            UserInfo &record = list[static_cast<size_t>(index)];
            // Compared before the complexity check, so reusing the current password is reported as
            // unchanged even if it would also fail the rules.
            if (samePassword(record.password, newPassword)) {
                QLOG(PIN, "The new password for user %s is the same as the old password.",
                     name.c_str());
                return ERR_PASSWORD_UNCHANGED;
            }
            if (!checkPasswordComplexity(newPassword)) {
                QLOG(PIN, "Password complexity validation failed for user %s.", name.c_str());
                return ERR_PASSWORD_COMPLEXITY;
            }
            // Replaces the whole record, so the new password and the full number of tries are
            // stored in one write; a locked account becomes usable through this same step.
            record = UserInfo(name, newPassword, ACCOUNT_MAX_TRIES);
            return RESULT_OK;
        };
        // Read and write failures are mapped to account-level codes here, whereas refusals from
        // replace keep their own.
        ResultCode rv = changeAccountFile(
            name, application,
            [](ResultCode) {
                QLOG(PIN, "getUserInfos failed.");
                return ERR_READ_ACCOUNTS;
            },
            replace,
            [](ResultCode) {
                QLOG(PIN, "writeUserInfos failed.");
                return ERR_WRITE_ACCOUNTS;
            });
        // Runs only after the new record is stored. Clearing the lock earlier would free the
        // administrator even if the write failed.
        if (rv == RESULT_OK && isAdminAccount(name)) {
            forgetAdminLock();
            setAdminStatus(1);
        }
        return rv;
    });
}

ResultCode changePassword(const std::string &name, const std::string &oldPassword,
                          const std::string &newPassword, uint32_t *remainingTries,
                          HAPPLICATION application) {
    return withAccounts(application, [&] {
        // Other accounts depend on a usable administrator: a status of 0 is given one chance to
        // recover through an expired lock, and a negative one is refused outright. The
        // administrator's own lock is handled further down.
        if (!isAdminAccount(name)) {
            int status = getAdminStatus();
            // A lock of the administrator that has run out ends here too.
            if (status == 0 && liftAdminLockIfOver(application) == RESULT_OK) status = 1;
            if (status <= 0) {
                QLOG(AUTH, "%s.", status < 0 ? "Admin is invalid." : "Admin has been locked.");
                return ERR_AUTH_FAILED;
            }
        }
        // Only the account itself or the administrator may spend the account's
        // tries: otherwise anyone logged in could lock any account by guessing.
        std::string caller = getCurrentUserName();
        if (!isAdminAccount(caller) && caller != name) {
            QLOG(PIN, "Intent to use %s user to change %s's password.", caller.c_str(),
                 name.c_str());
            return ERR_NOT_OWNER;
        }
        UserInfo record;
        if (getUserInfoByNameWithPsd(name, record, application) < 0) {
            QLOG(AUTH, "Username %s does not exist.", name.c_str());
            return ERR_NO_SUCH_USER;
        }
        // The record was read before the lock was lifted, so its copy still says 0 and is
        // corrected by hand to match what the reset stored.
        if (record.tries == 0 && isAdminAccount(name) &&
            liftAdminLockIfOver(application) == RESULT_OK) {
            record.tries = ACCOUNT_MAX_TRIES;
        }
        // The refusals above return without writing this output, so a caller should set it
        // beforehand if it reads it after an error.
        if (remainingTries != nullptr) *remainingTries = record.tries;
        if (record.tries == 0) {
            QLOG(AUTH, "Attempt to update password for locked user %s.", name.c_str());
            return ERR_USER_LOCKED;
        }
        // A password is only compared once every try spent on it is recorded.
        if (recordUnrecordedTries(name, application) != RESULT_OK) return ERR_WRITE_ACCOUNTS;
        if (!samePassword(record.password, oldPassword)) {
            // Tries are at least 1 here, so the subtraction cannot wrap. The count already
            // excludes unrecorded tries: 5 read becomes 4 left, the value decreaseRetryCount is
            // about to store.
            uint32_t left = record.tries - 1;
            if (remainingTries != nullptr) *remainingTries = left;
            QLOG(AUTH,
                 "Password verification failed for user %s, number of attempts remaining: %d.",
                 name.c_str(), static_cast<int>(left));
            // A failure to store is only logged, because changeTries then keeps the try in memory.
            // The caller gets the same wrong-password result either way.
            if (decreaseRetryCount(name, application) != RESULT_OK) {
                QLOG(PIN, "Failure to record user information for user %s.", name.c_str());
            }
            return ERR_GENERIC;
        }
        // Reached only with the right old password, so a new one that is refused as unchanged or
        // too simple costs no try.
        ResultCode rv = updatePassword(name, newPassword, application);
        if (rv != RESULT_OK) {
            QLOG(PIN, "Failed to update password for user %s.", name.c_str());
            return rv;
        }
        // The tries output keeps what was read; the record itself has all five again.
        QLOG(PIN, "Change password for user %s succeeded.", name.c_str());
        return RESULT_OK;
    });
}

ResultCode unlockUser(const std::string &name, const std::string &newPassword,
                      HAPPLICATION application) {
    return withAccounts(application, [&] {
        // The administrator's lock ends by running out, through liftAdminLockIfOver, and not by
        // this call.
        if (isAdminAccount(name)) {
            QLOG(PIN, "Administrator password cannot be unlocked");
            return static_cast<ResultCode>(SAR_FAIL);
        }
        if (!callerIsAdmin()) {
            QLOG(PIN, "Intent to use %s to unlock %s.", getCurrentUserName().c_str(), name.c_str());
            return ERR_NOT_ADMIN;
        }
        // Unlocking is a side effect of storing a new password with full tries. The new password
        // must therefore differ from the old one and pass the complexity rules, or the account
        // stays locked.
        ResultCode rv = updatePassword(name, newPassword, application);
        if (rv != RESULT_OK) {
            QLOG(PIN, "Failed to update password for user %s.", name.c_str());
            return rv;
        }
        QLOG(PIN, "Unlocked user %s.", name.c_str());
        return RESULT_OK;
    });
}

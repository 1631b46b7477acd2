// The account operations of the management service, the login and module
// initialisation. The caller is the administrator when the last logged-in
// account (getCurrentUserName) is adminAccountName. A new record's name must
// be storable (isStorableAccountName, else ERR_BAD_PARAM and nothing changes);
// every other operation takes any name and finds the record if there is one,
// also one written by another installation under a name this one would not
// create.
#pragma once

#include <cstdint>
#include <string>

#include "skf/skf.h"
#include "util/ResultCode.h"

// Appends (name, password, 5) to the name's file; at most 3 records a file.
ResultCode recordUserPassword(const std::string &name, const std::string &password,
                              HAPPLICATION application);
// checkCaller: only the administrator may add, and not its own name (result 4).
ResultCode addUser(const std::string &name, const std::string &password, bool checkCaller,
                   HAPPLICATION application);
ResultCode deleteUser(const std::string &name, HAPPLICATION application);
// One try less (the administrator's status follows its own record; its last
// try starts the administrator's lock, AdminLock.h). A try
// the key refuses to record still counts (countUnrecordedTry) and the key's
// code comes back.
ResultCode decreaseRetryCount(const std::string &name, HAPPLICATION application);
// Records the tries of name that the key refused earlier; 0 when there are
// none left unrecorded, else the key's code. A password of name is compared
// only after this answered 0.
ResultCode recordUnrecordedTries(const std::string &name, HAPPLICATION application);
// The administrator's account once its lock has run out (AdminLock.h): 0 when
// it has tries (given back here when the lock ran out), ERR_USER_LOCKED while
// the lock holds or when the tries cannot be read or given back.
ResultCode liftAdminLockIfOver(HAPPLICATION application);
// Tries back to 5 (the administrator's lock ends).
ResultCode resetRetryCount(const std::string &name, HAPPLICATION application);
// New password and 5 tries; the caller is the administrator or the account.
ResultCode updatePassword(const std::string &name, const std::string &newPassword,
                          HAPPLICATION application);
// Checks the old password first; remainingTries (may be null) receives the
// tries left: the stored count, or one less after a wrong old password (result 1).
ResultCode changePassword(const std::string &name, const std::string &oldPassword,
                          const std::string &newPassword, uint32_t *remainingTries,
                          HAPPLICATION application);
// The administrator sets a user's new password, which also unlocks it.
ResultCode unlockUser(const std::string &name, const std::string &newPassword,
                      HAPPLICATION application);

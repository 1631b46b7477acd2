// The two account files: their text format "name:password:tries\n" per
// record, and reading and rewriting them under the administrator's PIN. A
// locked record may carry its lock's start after its tries:
// "name:password:0/1766040000\n" (see AdminLock.h).
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "RoleManager/UserInfo.h"

// The largest account file the daemon writes: well above three records of the
// longest name, password and try count.
constexpr size_t ACCOUNT_FILE_MAX_SIZE = 4096;
// The longest name a new account may have (client-key serial numbers have 16
// characters); names read from the files may be longer.
constexpr size_t MAX_ACCOUNT_NAME = 64;
// Between the administrator's tries and its lock's start (kept after the
// lock only where the key had no room to drop it).
constexpr char LOCK_START_SEPARATOR = '/';

// Whether a new record may carry name: 1 to MAX_ACCOUNT_NAME bytes, none of
// them ':', a line feed or a zero byte, which would split or cut the record.
bool isStorableAccountName(const std::string &name);
// Whether bytes are a whole account file: records "name:password:tries" of
// which the tries are decimal digits (optionally followed by the separator and
// the digits of a lock's start), each ended by a line feed, no zero byte.
// A file created and not (or not wholly) written fails, whatever the key
// filled it with.
bool isWholeAccountText(const std::vector<uint8_t> &bytes);

// Serialises the account operations; the outermost one takes it.
std::recursive_mutex &accountMutex();

// Whether name is the administrator's account (byte for byte).
bool isAdminAccount(const std::string &name);

// Parses the text: one record per line. The name ends at the first ':' and the
// tries follow the last one, so a password that holds ':' is read back whole.
// A line without a second ':' is read with what it has (missing tries are 0).
void parseUserInfos(const std::string &text, std::vector<UserInfo> &list);
// Writes the records into buffer (capacity bytes, zero-terminated); false when
// they do not fit. length receives the text's length.
bool formatUserInfos(const std::vector<UserInfo> &list, char *buffer, size_t capacity,
                     size_t &length);

// Appends the records of one file (the administrator's when adminFile) to list.
// A missing file is an empty list. Tries the key could not record
// (countUnrecordedTry) are taken off the records' counts. A copy that a
// rewrite cut short left beside the whole file is removed on the way.
ResultCode getUserInfos(std::vector<UserInfo> &list, bool adminFile, HAPPLICATION application);
// Rewrites one file with the records; an empty list removes the file. Both
// are crash safe (FileManager/FileRewrite.h): readers see the old records or
// the new ones. Once written, the file's records hold every try counted
// against them, so none of its accounts has unrecorded tries left.
ResultCode writeUserInfos(const std::vector<UserInfo> &list, bool adminFile,
                          HAPPLICATION application);

// A failed try of name that the key refused to record. It counts in every
// read of the records from now on, in this process, until a write of the
// account's file records it. The caller holds accountMutex().
void countUnrecordedTry(const std::string &name);
// Whether name has tries that the key has not recorded yet.
bool hasUnrecordedTries(const std::string &name);

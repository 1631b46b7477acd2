// The single-instance lock: an advisory write lock on an empty file. A file
// left behind by a daemon that died carries no lock and is reused.
#pragma once

#include <fcntl.h>

#include <string>

extern int lockFd;
extern struct flock lockInfo;

// Opens path and takes the lock, or ends the process: status 2 when the file
// cannot be opened or its lock status read, 0 when another daemon holds it.
void acquireLockFile(const std::string &path, struct flock &info, int &fd);
// 1 when another live process holds a write lock on the file, 0 when not, -1 on failure.
int checkLockFile(int fd);
// Unlocks, closes and removes the file; errno after these steps (never negative).
int releaseLockFile(const std::string &path, struct flock &info, int &fd);

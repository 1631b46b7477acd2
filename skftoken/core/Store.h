// The on-disk store: one folder per key under the token root, atomic
// replacement of every file, a cross-process lock per key and cached reads.
#pragma once
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "KeyState.h"

namespace skft {

enum class StoreErr { Ok, NoKey, Corrupt, Io };

std::string tokenRoot();  // $SKF_TOKEN_ROOT or the compiled-in default
bool validSerial(const std::string &s);
std::string keyDir(const std::string &root, const std::string &serial);
std::string eventsPath(const std::string &root);
bool ensureDir(const std::string &path);  // 0700, parents included

// Temp file, fsync, rename, fsync of the folder; mode 0600.
bool atomicWrite(const std::string &path, std::string_view content);
// Removes the temp files that writers killed before their rename left in a
// key folder. A file of a process that still runs is left alone.
void removeOrphanedTemps(const std::string &dir);
// Bounded read; empty optional when missing or unreadable.
std::optional<std::string> readSmallFile(const std::string &path, std::size_t max);

struct Presence {
    bool present = false;
    uint64_t epoch = 0;
};

// Holds the in-process mutex of the key and flock on its lock file.
class KeyLock {
public:
    static std::unique_ptr<KeyLock> acquire(const std::string &dir, bool exclusive);
    ~KeyLock();
    KeyLock(const KeyLock &) = delete;
    KeyLock &operator=(const KeyLock &) = delete;

private:
    KeyLock(std::unique_lock<std::mutex> l, int fd) : lock_(std::move(l)), fd_(fd) {}
    std::unique_lock<std::mutex> lock_;
    int fd_;
};

// Cached by inode, mtime and size: an unchanged file is not parsed again.
StoreErr loadState(const std::string &dir, std::shared_ptr<const KeyState> *out);
StoreErr saveState(const std::string &dir, const KeyState &k);
StoreErr readPresence(const std::string &dir, Presence *p);
StoreErr writePresence(const std::string &dir, const Presence &p);

// Appends "<seq> <serial> <code>" under the events lock.
bool appendEvent(const std::string &root, const std::string &serial, uint32_t code);
std::vector<std::string> listSerials(const std::string &root);

}  // namespace skft

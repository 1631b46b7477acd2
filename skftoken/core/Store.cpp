/*
 * Keeps each key's state and presence as small files in a folder of its own, shared by several
 * threads and processes. Writers replace a whole file by rename, so a reader who opens the path
 * gets the old text or the new one and needs no lock. Reads go through one cache per type, which
 * hands out shared immutable values and parses again only when the file's identity changes.
 * saveState takes no lock itself, so a caller who loads, edits and saves must hold a KeyLock
 * across all three steps. The event log is appended to instead, under a lock file of its own.
 */
#include "Store.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/rand.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <map>

#include "Limits.h"

namespace skft {

std::string tokenRoot() {
    const char *r = std::getenv(kRootEnv);
    // An empty variable counts as unset.
    return r && *r ? r : kDefaultRoot;
}

// A serial that passes holds no '/' or '.', so it stays a single folder name when keyDir joins it
// to the path.
bool validSerial(const std::string &s) {
    if (s.size() != kSerialLen) return false;
    return std::all_of(s.begin(), s.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    });
}

std::string keyDir(const std::string &root, const std::string &serial) {
    return root + "/keys/" + serial;
}
std::string eventsPath(const std::string &root) { return root + "/events.log"; }

// Works from the leaf upwards: for /a/b/c with only /a present, the call recurses to /a/b and then
// /a, and makes b and c on the way back.
bool ensureDir(const std::string &path) {
    struct stat st {};
    if (stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
    auto slash = path.find_last_of('/');
    if (slash != std::string::npos && slash > 0 && !ensureDir(path.substr(0, slash))) return false;
    // Another process may create the folder between the stat and the mkdir, hence EEXIST is
    // accepted.
    return mkdir(path.c_str(), 0700) == 0 || errno == EEXIST;
}

namespace {

// Owns one descriptor and closes it at scope end; the negative value of a failed open is held but
// not closed.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) close(fd_);
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    int get() const { return fd_; }
    // The caller must close what it gets; KeyLock::acquire uses this to keep the lock file open
    // beyond its own scope.
    int release() {
        int f = fd_;
        fd_ = -1;
        return f;
    }

private:
    int fd_;
};

// write may accept only part of the buffer, so the loop moves on by what was taken. A result of 0
// counts as failure, which keeps the loop from spinning.
bool writeAll(int fd, const char *p, std::size_t n) {
    while (n) {
        ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

std::string dirOf(const std::string &path) {
    auto slash = path.find_last_of('/');
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

}  // namespace

bool atomicWrite(const std::string &path, std::string_view content) {
    uint32_t r = 0;
    RAND_bytes(reinterpret_cast<unsigned char *>(&r), sizeof r);
    // The temp file lies beside the target because rename cannot cross filesystems, and its name
    // carries the pid that removeOrphanedTemps tests.
    std::string tmp = path + ".tmp." + std::to_string(getpid()) + "." + std::to_string(r);
    {
        Fd fd(open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        if (fd.get() < 0) return false;
        // The data must be on disk before the rename, or a crash could leave the final name on a
        // partial file.
        if (!writeAll(fd.get(), content.data(), content.size()) || fsync(fd.get()) != 0) {
            unlink(tmp.c_str());
            return false;
        }
    }
    if (rename(tmp.c_str(), path.c_str()) != 0) {
        unlink(tmp.c_str());
        return false;
    }
    // The rename changes the folder, so that is synced too. If this step fails the answer is false
    // although path already names the new content.
    Fd dfd(open(dirOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return dfd.get() >= 0 && fsync(dfd.get()) == 0;
}

void removeOrphanedTemps(const std::string &dir) {
    DIR *d = opendir(dir.c_str());
    if (!d) return;
    // Names are gathered first and unlinked after closedir, so the folder does not change while
    // readdir walks it.
    std::vector<std::string> orphans;
    while (dirent *e = readdir(d)) {
        // <name>.tmp.<pid>.<random>, as atomicWrite makes them.
        const std::string n = e->d_name;
        auto mark = n.find(".tmp.");
        if (mark == std::string::npos || mark == 0) continue;
        char *end = nullptr;
        errno = 0;
        // For state.tmp.812.99 the mark is 5, so parsing starts at offset 10, reads 812 and stops
        // at the dot.
        long pid = std::strtol(n.c_str() + mark + 5, &end, 10);
        // Zero and negative numbers must not reach kill, where they stand for groups of processes.
        if (errno != 0 || pid <= 0 || *end != '.') continue;
        // Signal 0 only tests for existence. ESRCH alone proves the writer gone; EPERM means it
        // runs under another user, so its file stays.
        if (kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
        orphans.push_back(dir + "/" + n);
    }
    closedir(d);
    for (const auto &path : orphans) unlink(path.c_str());
}

namespace {
// Reads into a buffer sized from the file, so that the text is not copied as
// it grows; the bounce buffer is wiped, since a read may carry the key's state.
template <class Text>
std::optional<Text> readFd(int fd, std::size_t max) {
    Text s;
    struct stat st {};
    if (fstat(fd, &st) == 0 && st.st_size > 0 && static_cast<uint64_t>(st.st_size) <= max)
        s.reserve(static_cast<std::size_t>(st.st_size));
    char buf[65536];
    struct WipeOnExit {
        char *p;
        std::size_t used;
        ~WipeOnExit() { wipe(p, used); }
    } wipeBuf{buf, 0};
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        // The largest read so far, so that the wipe covers every byte of buf that held file data.
        wipeBuf.used = std::max(wipeBuf.used, static_cast<std::size_t>(n));
        // The bound is tested on the bytes read, since the file may have grown after the fstat.
        if (s.size() + static_cast<std::size_t>(n) > max) return std::nullopt;
        s.append(buf, static_cast<std::size_t>(n));
    }
    return s;
}
}  // namespace

std::optional<std::string> readSmallFile(const std::string &path, std::size_t max) {
    Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return std::nullopt;
    return readFd<std::string>(fd.get(), max);
}

namespace {
// Entries are not erased, so the reference stays valid after mapMu is released, and waiting for
// one key does not block the lookup of another.
std::mutex &keyMutex(const std::string &dir) {
    static std::mutex mapMu;
    static std::map<std::string, std::unique_ptr<std::mutex>> mutexes;
    std::lock_guard<std::mutex> g(mapMu);
    auto &m = mutexes[dir];
    if (!m) m = std::make_unique<std::mutex>();
    return *m;
}
}  // namespace

// The in-process mutex is taken exclusively even for a shared request, so shared holders coexist
// only across processes. A thread that holds a key's lock must not acquire it again.
std::unique_ptr<KeyLock> KeyLock::acquire(const std::string &dir, bool exclusive) {
    std::unique_lock<std::mutex> l(keyMutex(dir));
    Fd fd(open((dir + "/lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (fd.get() < 0) return nullptr;
    while (flock(fd.get(), exclusive ? LOCK_EX : LOCK_SH) != 0)
        if (errno != EINTR) return nullptr;
    return std::unique_ptr<KeyLock>(new KeyLock(std::move(l), fd.release()));
}

// The body runs before the members are destroyed, so the file lock is dropped before the mutex
// lets the next thread of this process in.
KeyLock::~KeyLock() {
    flock(fd_, LOCK_UN);
    close(fd_);
}

namespace {

struct FileId {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    int64_t mtimeNs = 0;
    bool operator==(const FileId &o) const {
        return dev == o.dev && ino == o.ino && size == o.size && mtimeNs == o.mtimeNs;
    }
};
FileId idOf(const struct stat &st) {
    return {st.st_dev, st.st_ino, st.st_size,
            int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

template <class T>
struct Cache {
    std::mutex mu;
    struct Entry {
        FileId id;
        std::shared_ptr<const T> value;
        // Kept open so the inode cannot be reused by a later file of the same size and
        // mtime tick, which would make a changed file look unchanged.
        std::shared_ptr<Fd> pin;
    };
    std::map<std::string, Entry> entries;
};

// Compares the file's identity with the cached one and parses only on a change.
// The cached entry pins its inode, so a path that still names it is unchanged
// and one stat answers the common case.
template <class T, class ParseFn>
StoreErr cachedLoad(Cache<T> &cache, const std::string &path, std::size_t max, ParseFn parseFn,
                    std::shared_ptr<const T> *out) {
    struct stat current {};
    if (stat(path.c_str(), &current) == 0) {
        std::lock_guard<std::mutex> g(cache.mu);
        auto it = cache.entries.find(path);
        if (it != cache.entries.end() && it->second.id == idOf(current)) {
            *out = it->second.value;
            return StoreErr::Ok;
        }
    }
    auto fdp = std::make_shared<Fd>(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    Fd &fd = *fdp;
    if (fd.get() < 0) return errno == ENOENT ? StoreErr::NoKey : StoreErr::Io;
    struct stat st {};
    // The identity comes from the open descriptor, not the path, so it belongs to the text read
    // below even if the path is replaced meanwhile.
    if (fstat(fd.get(), &st) != 0) return StoreErr::Io;
    FileId id = idOf(st);
    {
        // Another thread may have loaded this version since the first look.
        std::lock_guard<std::mutex> g(cache.mu);
        auto it = cache.entries.find(path);
        if (it != cache.entries.end() && it->second.id == id) {
            *out = it->second.value;
            return StoreErr::Ok;
        }
    }
    // The text may hold secrets: it lives in wiped storage and only as long as the parse.
    auto text = readFd<SecretText>(fd.get(), max);
    if (!text) return StoreErr::Corrupt;
    std::optional<T> v = parseFn(std::string_view(*text));
    wipe(text->data(), text->size());
    if (!v) return StoreErr::Corrupt;
    auto p = std::make_shared<const T>(std::move(*v));
    std::lock_guard<std::mutex> g(cache.mu);
    // Replacing the entry lets go of the old pin; readers who still hold the old value keep it.
    // Parsing ran without the lock, so two threads may both get here with the same version, which
    // does no harm.
    cache.entries[path] = {id, p, fdp};
    *out = p;
    return StoreErr::Ok;
}

Cache<KeyState> &stateCache() {
    static Cache<KeyState> c;
    return c;
}
Cache<Presence> &presenceCache() {
    static Cache<Presence> c;
    return c;
}

std::optional<Presence> parsePresence(std::string_view text) {
    // sscanf needs a terminating zero, which a string_view does not promise.
    const std::string t(text);
    Presence p;
    char word[16] = {};
    unsigned long long epoch = 0;
    int flag = 0;
    if (std::sscanf(t.c_str(), "%15s %d %llu", word, &flag, &epoch) != 3) return std::nullopt;
    if (std::string(word) != "present" || (flag != 0 && flag != 1)) return std::nullopt;
    p.present = flag == 1;
    p.epoch = epoch;
    return p;
}

}  // namespace

StoreErr loadState(const std::string &dir, std::shared_ptr<const KeyState> *out) {
    return cachedLoad(stateCache(), dir + "/state", kMaxStateFile, parse, out);
}

StoreErr saveState(const std::string &dir, const KeyState &k) {
    SecretText text = serialize(k);
    // The cache needs no update: the rename puts a new inode under the path, which the next
    // loadState sees as a change.
    bool ok = atomicWrite(dir + "/state", text);
    return ok ? StoreErr::Ok : StoreErr::Io;
}

StoreErr readPresence(const std::string &dir, Presence *p) {
    std::shared_ptr<const Presence> v;
    StoreErr e = cachedLoad(presenceCache(), dir + "/presence", 256, parsePresence, &v);
    if (e == StoreErr::Ok) *p = *v;
    return e;
}

StoreErr writePresence(const std::string &dir, const Presence &p) {
    std::string t = "present " + std::to_string(p.present ? 1 : 0) + " " + std::to_string(p.epoch) + "\n";
    return atomicWrite(dir + "/presence", t) ? StoreErr::Ok : StoreErr::Io;
}

bool appendEvent(const std::string &root, const std::string &serial, uint32_t code) {
    if (!ensureDir(root)) return false;
    Fd lk(open((root + "/events.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (lk.get() < 0) return false;
    while (flock(lk.get(), LOCK_EX) != 0)
        if (errno != EINTR) return false;
    Fd fd(open(eventsPath(root).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    bool ok = false;
    if (fd.get() >= 0) {
        struct stat st {};
        fstat(fd.get(), &st);
        // The sequence number is the file size before the append, thus the offset where the line
        // starts: 0 for the first, and 21 for the second if the first took 21 bytes. The lock
        // keeps two appenders from reading the same size.
        std::string line = std::to_string(st.st_size) + " " + serial + " " + std::to_string(code) + "\n";
        ok = writeAll(fd.get(), line.data(), line.size()) && fsync(fd.get()) == 0;
    }
    flock(lk.get(), LOCK_UN);
    return ok;
}

std::vector<std::string> listSerials(const std::string &root) {
    std::vector<std::string> out;
    DIR *d = opendir((root + "/keys").c_str());
    if (!d) return out;
    while (dirent *e = readdir(d)) {
        std::string n = e->d_name;
        if (validSerial(n)) {
            struct stat st {};
            // A folder without a state file is not yet a key and is left out.
            if (stat((keyDir(root, n) + "/state").c_str(), &st) == 0) out.push_back(n);
        }
    }
    closedir(d);
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace skft

/*
 * Carries out the administration commands on token keys, which are stored as folders under a root
 * directory, and returns an exit code for each. Changes to a key's contents go through editKey and
 * changes to its injected faults through editFaults; both take the key lock, load, let a callback
 * modify the data and write it back. Presence is kept apart from the key state and is paired with
 * an event log, so that waiting programs learn of insertions and removals. Results go to standard
 * output and messages to standard error.
 */
#include "Commands.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <iostream>
#include <iterator>

#include "Events.h"
#include "Faults.h"
#include "KeyState.h"
#include "Limits.h"
#include "Store.h"

namespace skft::cli {
namespace {

// Returns the code it was given, so that a caller can report and leave in one statement. Standard
// error keeps the message out of JSON or file contents being piped.
int fail(int code, const std::string &msg) {
    std::cerr << "skf-token: " << msg << '\n';
    return code;
}

// The serial is validated before it becomes part of a path, so a malformed string is never looked
// up on disk. The state file is what makes a folder a key: a folder without one counts as absent.
bool keyExists(const std::string &root, const std::string &serial) {
    struct stat st {};
    return validSerial(serial) && stat((keyDir(root, serial) + "/state").c_str(), &st) == 0;
}

// Runs `fn` on the key's state under the key lock and saves it when changed.
int editKey(const std::string &root, const std::string &serial,
            const std::function<int(KeyState &, bool &)> &fn) {
    if (!keyExists(root, serial)) return fail(kNoKey, "no such key: " + serial);
    std::string dir = keyDir(root, serial);
    // Held until return, so load, edit and save form one step for everyone who takes the same
    // lock.
    auto lock = KeyLock::acquire(dir, true);
    if (!lock) return fail(kStateError, "cannot lock " + dir);
    std::shared_ptr<const KeyState> st;
    if (loadState(dir, &st) != StoreErr::Ok) return fail(kStateError, "unreadable key state");
    // The loaded state is shared and const, so the callback works on a copy. It may stop halfway
    // through a change, since the copy is then thrown away.
    KeyState k = *st;
    bool dirty = false;
    int rc = fn(k, dirty);
    // Saved only if the callback both succeeded and set dirty. A callback that forgets dirty loses
    // its change without any message.
    if (rc == kOk && dirty && saveState(dir, k) != StoreErr::Ok)
        return fail(kStateError, "cannot write key state");
    return rc;
}

// Names are raw bytes and may hold anything. Those outside printable ASCII, and the quote and
// backslash, appear as \x and two hex digits: a newline becomes \x0a. Escaping the backslash
// itself, as \x5c, keeps a name that literally contains those four characters distinct from a real
// newline.
std::string printable(const Bytes &b) {
    std::string s;
    for (uint8_t c : b) {
        if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\')
            s.push_back(char(c));
        else {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            s += buf;
        }
    }
    return s;
}

std::string jsonStr(const Bytes &b) { return "\"" + printable(b) + "\""; }
Bytes bytesOf(const std::string &s) { return Bytes(s.begin(), s.end()); }

// The counterpart of editKey for the faults file. It has no dirty flag: the file is rewritten
// after each successful load.
int editFaults(const std::string &root, const std::string &serial,
               const std::function<void(FaultFile &)> &fn) {
    if (!keyExists(root, serial)) return fail(kNoKey, "no such key: " + serial);
    std::string dir = keyDir(root, serial);
    auto lock = KeyLock::acquire(dir, true);
    if (!lock) return fail(kStateError, "cannot lock " + dir);
    FaultFile f;
    // If no text is obtained, fn starts from a default FaultFile, so the first rule needs no
    // separate setup.
    if (auto text = readSmallFile(dir + "/faults", 1 << 20)) {
        auto parsed = parseFaults(*text);
        // Text that does not parse stops the command, so it is not overwritten with an almost
        // empty file.
        if (!parsed) return fail(kStateError, "unreadable faults file");
        f = *parsed;
    }
    fn(f);
    return atomicWrite(dir + "/faults", formatFaults(f)) ? kOk
                                                         : fail(kStateError, "cannot write faults");
}

}  // namespace

int create(const std::string &root, const std::string &serial, const CreateOptions &o) {
    if (!validSerial(serial)) return fail(kUsage, "a serial is 16 characters of 0-9A-Za-z");
    if (o.authKey.size() != 16) return fail(kUsage, "the device authentication key has 16 bytes");
    if (o.label.size() > kMaxLabel) return fail(kUsage, "label longer than 32 bytes");
    // Allows 1 to 255 with the minimum not above the maximum; 6 to 16 passes, 0 to 16 and 8 to 6
    // do not.
    if (o.pinMin == 0 || o.pinMin > o.pinMax || o.pinMax > 255) return fail(kUsage, "bad PIN length range");
    if (o.space == 0 || o.space > kMaxSpace) return fail(kUsage, "bad space");
    std::string dir = keyDir(root, serial);
    if (!ensureDir(dir)) return fail(kStateError, "cannot create " + dir);
    // Leaves the root directory open to its owner alone, as the key files below it hold private
    // keys.
    chmod(root.c_str(), 0700);
    auto lock = KeyLock::acquire(dir, true);
    if (!lock) return fail(kStateError, "cannot lock " + dir);
    // Tested under the lock, so of two simultaneous creates for one serial only the first goes on;
    // the second finds its state file.
    if (keyExists(root, serial)) return fail(kStateError, "key exists: " + serial);
    KeyState k;
    k.serial = serial;
    k.label = bytesOf(o.label);
    k.authKey.assign(o.authKey.begin(), o.authKey.end());
    k.space = o.space;
    k.pinMin = o.pinMin;
    k.pinMax = o.pinMax;
    // Nothing is written until every application has passed. A bad name or PIN leaves a folder
    // without a state file, which does not count as a key, so create can simply be run again.
    for (const auto &name : o.apps) {
        if (name.empty() || name.size() > kMaxAppName) return fail(kUsage, "bad application name");
        App a;
        a.name = bytesOf(name);
        a.uid = randomUid();
        a.createRights = 0xFF;
        // Tested inside the loop, so the PIN matters only when at least one application is
        // requested.
        if (o.appPin.size() < o.pinMin || o.appPin.size() > o.pinMax)
            return fail(kUsage, "application PIN outside the PIN length range");
        a.admin = makePin(o.appPin, 5);
        a.user = makePin(o.appPin, 5);
        k.apps.push_back(std::move(a));
    }
    Presence p{!o.absent, 1};
    // Presence is written before the state. Since the state file makes the key exist, a key never
    // becomes visible before its presence record is there.
    if (writePresence(dir, p) != StoreErr::Ok || saveState(dir, k) != StoreErr::Ok)
        return fail(kStateError, "cannot write key state");
    // A key created absent logs nothing; its first event comes when it is inserted.
    if (p.present && !appendEvent(root, serial, 1)) return fail(kStateError, "cannot log event");
    return kOk;
}

int setPresence(const std::string &root, const std::string &serial, bool present, bool force) {
    if (!keyExists(root, serial)) return fail(kNoKey, "no such key: " + serial);
    std::string dir = keyDir(root, serial);
    auto lock = KeyLock::acquire(dir, true);
    if (!lock) return fail(kStateError, "cannot lock " + dir);
    Presence p;
    if (readPresence(dir, &p) != StoreErr::Ok) return fail(kStateError, "unreadable presence");
    // force lets the same state be set again, which still raises the epoch and logs an event.
    if (p.present == present && !force)
        return fail(kStateError, std::string("key already ") + (present ? "inserted" : "pulled"));
    p.present = present;
    // The epoch separates one insertion from the next: created at 1, pulled at 2, inserted again
    // at 3. A reader that saw 1 can tell that the key has been away, although it is present in
    // both cases.
    ++p.epoch;
    // Presence goes first, so a program woken by the event already reads the new state.
    if (writePresence(dir, p) != StoreErr::Ok) return fail(kStateError, "cannot write presence");
    if (!appendEvent(root, serial, present ? 1 : 2)) return fail(kStateError, "cannot log event");
    return kOk;
}

// Logs an event and nothing else: presence and epoch stay as they are, and the serial need not
// belong to an existing key.
int rawEvent(const std::string &root, const std::string &serial, uint32_t code) {
    if (!validSerial(serial)) return fail(kUsage, "bad serial");
    return appendEvent(root, serial, code) ? kOk : fail(kStateError, "cannot log event");
}

int list(const std::string &root, bool presentOnly, bool json) {
    bool first = true;
    if (json) std::cout << "[";
    for (const auto &s : listSerials(root)) {
        std::string dir = keyDir(root, s);
        Presence p;
        readPresence(dir, &p);
        if (presentOnly && !p.present) continue;
        std::shared_ptr<const KeyState> st;
        // A key whose state cannot be loaded is still listed: in text it is marked as corrupt, in
        // JSON its apps array is empty.
        bool ok = loadState(dir, &st) == StoreErr::Ok;
        if (json) {
            std::cout << (first ? "" : ",") << "{\"serial\":\"" << s << "\",\"present\":"
                      << (p.present ? "true" : "false") << ",\"epoch\":" << p.epoch
                      << ",\"apps\":[";
            if (ok)
                for (std::size_t i = 0; i < st->apps.size(); ++i)
                    std::cout << (i ? "," : "") << jsonStr(st->apps[i].name);
            std::cout << "]}";
        } else {
            std::cout << s << ' ' << (p.present ? "present" : "absent") << " epoch=" << p.epoch;
            if (!ok) std::cout << " (corrupt state)";
            else
                for (const auto &a : st->apps) std::cout << " app=" << printable(a.name);
            std::cout << '\n';
        }
        // Cleared only after an entry was printed. Keys skipped by presentOnly do not reach this
        // line, so the first printed entry gets no leading comma.
        first = false;
    }
    if (json) std::cout << "]\n";
    return kOk;
}

// Read-only and without the key lock. With secrets set, JSON adds PIN salts and hashes, private
// keys and the authentication key, while the text form adds only the authentication key.
int show(const std::string &root, const std::string &serial, bool json, bool secrets) {
    if (!keyExists(root, serial)) return fail(kNoKey, "no such key: " + serial);
    std::string dir = keyDir(root, serial);
    std::shared_ptr<const KeyState> st;
    if (loadState(dir, &st) != StoreErr::Ok) return fail(kStateError, "unreadable key state");
    Presence p;
    readPresence(dir, &p);
    const KeyState &k = *st;
    auto pinJson = [&](const Pin &pin) {
        std::string s = "{\"max\":" + std::to_string(pin.max) + ",\"remain\":" +
                        std::to_string(pin.remain) + ",\"default\":" + (pin.isDefault ? "true" : "false");
        if (secrets) s += ",\"salt\":\"" + toHex(pin.salt) + "\",\"sm3\":\"" + toHex(pin.hash) + "\"";
        return s + "}";
    };
    // A container may lack either key pair; the missing one is printed as null, so both fields are
    // present in each container.
    auto keyJson = [&](const std::optional<StoredKey> &key) -> std::string {
        if (!key) return "null";
        std::string s = "{\"x\":\"" + toHex(key->pub.x) + "\",\"y\":\"" + toHex(key->pub.y) + "\"";
        if (secrets) s += ",\"d\":\"" + toHex(key->d) + "\"";
        return s + "}";
    };
    if (json) {
        std::cout << "{\"serial\":\"" << k.serial << "\",\"present\":" << (p.present ? "true" : "false")
                  << ",\"epoch\":" << p.epoch << ",\"label\":" << jsonStr(k.label)
                  << ",\"space\":" << k.space << ",\"used\":" << k.usedSpace();
        if (secrets) std::cout << ",\"authKey\":\"" << toHex(k.authKey) << "\"";
        std::cout << ",\"apps\":[";
        for (std::size_t i = 0; i < k.apps.size(); ++i) {
            const App &a = k.apps[i];
            std::cout << (i ? "," : "") << "{\"name\":" << jsonStr(a.name)
                      << ",\"createRights\":" << a.createRights << ",\"admin\":" << pinJson(a.admin)
                      << ",\"user\":" << pinJson(a.user) << ",\"files\":[";
            for (std::size_t j = 0; j < a.files.size(); ++j)
                std::cout << (j ? "," : "") << "{\"name\":" << jsonStr(a.files[j].name)
                          << ",\"size\":" << a.files[j].data.size() << ",\"read\":" << a.files[j].read
                          << ",\"write\":" << a.files[j].write << "}";
            std::cout << "],\"containers\":[";
            for (std::size_t j = 0; j < a.containers.size(); ++j)
                std::cout << (j ? "," : "") << "{\"name\":" << jsonStr(a.containers[j].name)
                          << ",\"sign\":" << keyJson(a.containers[j].sign)
                          << ",\"enc\":" << keyJson(a.containers[j].enc) << "}";
            std::cout << "]}";
        }
        std::cout << "]}\n";
        return kOk;
    }
    std::cout << "serial " << k.serial << (p.present ? " present" : " absent") << " epoch " << p.epoch
              << "\nlabel " << printable(k.label) << "\nspace " << k.space << " used "
              << k.usedSpace() << '\n';
    if (secrets) std::cout << "auth-key " << toHex(k.authKey) << '\n';
    for (const auto &a : k.apps) {
        // The hex setting sticks to the stream, so std::dec must follow each hex number; otherwise
        // a later count of 16 would print as 10. JSON gives the same rights in decimal, 255 for
        // 0xff.
        std::cout << "app " << printable(a.name) << " create-rights 0x" << std::hex << a.createRights
                  << std::dec << "\n  admin pin tries " << a.admin.remain << '/' << a.admin.max
                  << (a.admin.isDefault ? " default" : "") << "\n  user pin tries " << a.user.remain
                  << '/' << a.user.max << (a.user.isDefault ? " default" : "") << '\n';
        for (const auto &f : a.files)
            std::cout << "  file " << printable(f.name) << " size " << f.data.size() << " read 0x"
                      << std::hex << f.read << " write 0x" << f.write << std::dec << '\n';
        for (const auto &c : a.containers)
            std::cout << "  container " << printable(c.name) << (c.sign ? " sign" : "")
                      << (c.enc ? " enc" : "") << '\n';
    }
    return kOk;
}

// Removes the applications with their PINs, files and containers. Serial, label, space and PIN
// length range survive, and presence is not touched, so no event is logged.
int wipeKey(const std::string &root, const std::string &serial, bool keepAuth) {
    return editKey(root, serial, [&](KeyState &k, bool &dirty) -> int {
        k.apps.clear();
        if (!keepAuth) k.authKey.assign(kDefaultAuthKey, kDefaultAuthKey + 16);
        dirty = true;
        return kOk;
    });
}

int destroy(const std::string &root, const std::string &serial) {
    if (!keyExists(root, serial)) return fail(kNoKey, "no such key: " + serial);
    std::string dir = keyDir(root, serial);
    Presence p;
    if (readPresence(dir, &p) == StoreErr::Ok && p.present) {
        // A present key is pulled first, so that waiting programs see a removal event. setPresence
        // takes the key lock itself, which is why it runs before the lock is taken here.
        if (int rc = setPresence(root, serial, false, false)) return rc;
    }
    auto lock = KeyLock::acquire(dir, true);
    std::error_code ec;
    // The state goes first so that a half-removed folder no longer lists as a key.
    std::filesystem::remove(dir + "/state", ec);
    // A program may recreate the lock file while the folder goes; try again then.
    for (int attempt = 0; attempt < 5; ++attempt) {
        // Each attempt starts with a clean error code, so the result after the loop reflects the
        // last attempt only. Five rounds of 20 ms bound the waiting to about a tenth of a second.
        ec.clear();
        std::filesystem::remove_all(dir, ec);
        if (!ec) break;
        usleep(20 * 1000);
    }
    return ec ? fail(kStateError, "cannot remove " + dir + ": " + ec.message()) : kOk;
}

int fileCmd(const std::string &root, const std::string &op, const std::string &serial,
            const std::string &appName, const std::string &name, uint32_t readRights,
            uint32_t writeRights) {
    // Reading commands work on a loaded snapshot and never reach editKey, so they cannot alter the
    // key.
    if (op == "get" || op == "ls") {
        if (!keyExists(root, serial)) return fail(kNoKey, "no such key: " + serial);
        std::shared_ptr<const KeyState> st;
        if (loadState(keyDir(root, serial), &st) != StoreErr::Ok) return fail(kStateError, "unreadable key state");
        const App *app = nullptr;
        for (const auto &a : st->apps)
            if (a.name == bytesOf(appName)) app = &a;
        if (!app) return fail(kStateError, "no such application");
        if (op == "ls") {
            for (const auto &f : app->files)
                std::cout << printable(f.name) << ' ' << f.data.size() << " 0x" << std::hex << f.read
                          << " 0x" << f.write << std::dec << '\n';
            return kOk;
        }
        const File *f = app->findFile(bytesOf(name));
        if (!f) return fail(kStateError, "no such file");
        // The contents go out byte for byte with no newline added, so the output can be redirected
        // to a file unchanged.
        std::cout.write(reinterpret_cast<const char *>(f->data.data()), std::streamsize(f->data.size()));
        return kOk;
    }
    Secret data;
    if (op == "put") {
        // Standard input is read to its end before editKey takes the lock, so a slow writer does
        // not block other users of the key. The temporary string is wiped once its bytes are in
        // data.
        std::string in((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
        data.assign(in.begin(), in.end());
        wipe(in.data(), in.size());
    }
    if (name.empty() || name.size() > kMaxFileName) return fail(kUsage, "bad file name");
    return editKey(root, serial, [&](KeyState &k, bool &dirty) -> int {
        App *app = k.findApp(bytesOf(appName));
        if (!app) return fail(kStateError, "no such application");
        Bytes n = bytesOf(name);
        // put replaces a file of the same name and rm deletes it, so both begin by removing the
        // old entry. Leaving the loop right after erase matters, because the iterator is no longer
        // valid.
        for (auto it = app->files.begin(); it != app->files.end(); ++it)
            if (it->name == n) {
                app->files.erase(it);
                break;
            }
        // Removing a file that is not there also succeeds.
        if (op == "rm") {
            dirty = true;
            return kOk;
        }
        // Counted after the old entry is gone, so a file can be replaced even when the application
        // is full. On refusal the erase above is lost with the copy, and the stored file remains.
        if (app->files.size() >= kMaxFiles) return fail(kStateError, "too many files");
        File f;
        f.name = n;
        f.read = readRights;
        f.write = writeRights;
        f.data = std::move(data);
        app->files.push_back(std::move(f));
        dirty = true;
        return kOk;
    });
}

int pinCmd(const std::string &root, const std::string &serial, const std::string &appName,
           const std::string &who, std::optional<uint32_t> remaining, bool unlock) {
    return editKey(root, serial, [&](KeyState &k, bool &dirty) -> int {
        App *app = k.findApp(bytesOf(appName));
        if (!app) return fail(kStateError, "no such application");
        // Any value other than admin selects the user PIN.
        Pin &p = who == "admin" ? app->admin : app->user;
        // unlock is applied before remaining, so with both given the explicit number wins. With a
        // maximum of 5, a remaining of 0 leaves no tries and 6 is refused, which also discards the
        // unlock.
        if (unlock) p.remain = p.max;
        if (remaining) {
            if (*remaining > p.max) return fail(kUsage, "remaining above the maximum");
            p.remain = *remaining;
        }
        dirty = true;
        return kOk;
    });
}

int authKey(const std::string &root, const std::string &serial, std::optional<Bytes> set) {
    return editKey(root, serial, [&](KeyState &k, bool &dirty) -> int {
        // Without a new key this only prints the current one; dirty stays false, so the state is
        // not rewritten.
        if (!set) {
            std::cout << toHex(k.authKey) << '\n';
            return kOk;
        }
        if (set->size() != 16) return fail(kUsage, "the device authentication key has 16 bytes");
        k.authKey.assign(set->begin(), set->end());
        dirty = true;
        return kOk;
    });
}

int faultAdd(const std::string &root, const std::string &serial, const std::string &fn,
             uint32_t code, uint32_t skip, uint32_t count, FaultAction action) {
    // A name containing a space, tab or newline is refused, as is one without the SKF_ prefix. The
    // name is not compared with the real exports, so a misspelt one is accepted.
    if (fn != kAnyFunction &&
        (fn.rfind("SKF_", 0) != 0 || fn.find_first_of(" \t\n") != std::string::npos))
        return fail(kUsage, "a function name starts with SKF_ (or is * for every call)");
    return editFaults(root, serial, [&](FaultFile &f) {
        // Appended behind the existing rules, whose order is kept.
        f.rules.push_back(FaultRule{fn, action, code, skip, count});
    });
}

int faultFill(const std::string &root, const std::string &serial, const std::string &byteHex) {
    auto b = fromHex(byteHex);
    // Exactly two hex digits are needed: ff passes, while an empty string or ffff does not.
    if (!b || b->size() != 1) return fail(kUsage, "the fill is one byte in hex, such as ff");
    return editFaults(root, serial, [&](FaultFile &f) { f.fill = (*b)[0]; });
}

// Resets the rules and the fill byte but keeps the random generator mode, which only the rng
// command changes.
int faultClear(const std::string &root, const std::string &serial) {
    return editFaults(root, serial, [](FaultFile &f) {
        f.rules.clear();
        f.fill = 0;
    });
}

int rng(const std::string &root, const std::string &serial, const std::string &mode,
        const Bytes &pattern) {
    if (mode != "normal" && mode != "constant" && mode != "fail") return fail(kUsage, "bad mode");
    if (mode == "constant" && (pattern.empty() || pattern.size() > 4096))
        return fail(kUsage, "constant needs 1..4096 bytes of hex");
    return editFaults(root, serial, [&](FaultFile &f) {
        f.rngMode = mode;
        // The pattern is stored only for constant; switching to another mode drops the old one, so
        // it cannot come back unnoticed later.
        f.rngPattern = mode == "constant" ? pattern : Bytes{};
    });
}

int wait(const std::string &root, uint32_t count) {
    // waitEvent takes no root argument, so the chosen root is passed on through the environment,
    // replacing any value already set.
    setenv(kRootEnv, root.c_str(), 1);
    // A count of 0 waits without end, until a wait fails or the process is stopped.
    for (uint32_t i = 0; count == 0 || i < count; ++i) {
        DevEvent ev;
        bool fits = false;
        if (waitEvent(&ev, 256, &fits) != WaitResult::Event) return fail(kStateError, "wait failed");
        // std::endl flushes after each event, so a program reading through a pipe sees it at once.
        std::cout << ev.serial << ' ' << ev.code << std::endl;
    }
    return kOk;
}

}  // namespace skft::cli

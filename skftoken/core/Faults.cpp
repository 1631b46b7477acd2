/*
 * Reads and writes a key's fault rules and decides, call by call, which of them hit. checkFault
 * and createdFileFill take the one mutex and ask current for the key's entry, which is cached per
 * directory and rebuilt through parseFaults when the file's time, inode or size differs. The entry
 * holds the call counters, so a rebuild sets them back to zero, and its pointer is good only while
 * the mutex is held. A kill hit leaves by another way: it sets a thread-local flag that
 * killRequested later reads on the same thread.
 */
#include "Faults.h"

#include <sys/stat.h>

#include <map>
#include <mutex>
#include <sstream>

#include "Store.h"

namespace skft {

namespace {

const char *actionName(FaultAction a) {
    switch (a) {
    case FaultAction::Corrupt: return "corrupt";
    case FaultAction::Kill: return "kill";
    case FaultAction::Fail: break;
    }
    return "fail";
}

std::optional<FaultAction> parseAction(const std::string &text) {
    for (FaultAction a : {FaultAction::Fail, FaultAction::Corrupt, FaultAction::Kill})
        if (text == actionName(a)) return a;
    return std::nullopt;
}

thread_local bool killPending = false;

}  // namespace

std::string formatFaults(const FaultFile &f) {
    std::ostringstream o;
    // The parser reads by words, so an empty pattern needs "-" to hold its place: a default
    // FaultFile gives "rng normal -" and no fill line.
    o << "rng " << f.rngMode << ' ' << (f.rngPattern.empty() ? "-" : toHex(f.rngPattern)) << '\n';
    if (f.fill != 0) o << "fill " << toHex(Bytes{f.fill}) << '\n';
    for (const auto &r : f.rules)
        o << "rule " << r.function << ' ' << actionName(r.action) << ' ' << r.code << ' '
          << r.skip << ' ' << r.count << '\n';
    return o.str();
}

std::optional<FaultFile> parseFaults(const std::string &text) {
    FaultFile f;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream l(line);
        std::string tag;
        if (!(l >> tag)) continue;
        if (tag == "rng") {
            std::string pat;
            if (!(l >> f.rngMode >> pat)) return std::nullopt;
            if (f.rngMode != "normal" && f.rngMode != "constant" && f.rngMode != "fail")
                return std::nullopt;
            if (pat != "-") {
                auto b = fromHex(pat);
                if (!b || b->empty() || b->size() > 4096) return std::nullopt;
                f.rngPattern = *b;
            }
            if (f.rngMode == "constant" && f.rngPattern.empty()) return std::nullopt;
        } else if (tag == "fill") {
            std::string hex;
            if (!(l >> hex)) return std::nullopt;
            auto b = fromHex(hex);
            if (!b || b->size() != 1) return std::nullopt;
            f.fill = (*b)[0];
        } else if (tag == "rule") {
            FaultRule r;
            std::string action;
            if (!(l >> r.function >> action >> r.code >> r.skip >> r.count)) return std::nullopt;
            auto a = parseAction(action);
            if (!a) return std::nullopt;
            r.action = *a;
            f.rules.push_back(r);
        } else {
            return std::nullopt;
        }
    }
    return f;
}

namespace {

struct KeyFaults {
    int64_t mtimeNs = -1;
    ino_t ino = 0;
    off_t size = -1;
    FaultFile file;
    std::vector<uint64_t> calls;
};

std::mutex &faultMu() {
    static std::mutex m;
    return m;
}
std::map<std::string, KeyFaults> &faultMap() {
    static std::map<std::string, KeyFaults> m;
    return m;
}

// Returns the current rules of a key, re-read when the file changed; null when none.
KeyFaults *current(const std::string &dir) {
    struct stat st {};
    std::string path = dir + "/faults";
    auto &m = faultMap();
    if (stat(path.c_str(), &st) != 0) {
        // Dropping the entry also drops its counters: a file that comes back starts from zero,
        // even with the same contents.
        m.erase(dir);
        return nullptr;
    }
    int64_t mt = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    auto it = m.find(dir);
    if (it != m.end() && it->second.mtimeNs == mt && it->second.ino == st.st_ino &&
        it->second.size == st.st_size)
        return &it->second;
    KeyFaults kf;
    kf.mtimeNs = mt;
    kf.ino = st.st_ino;
    kf.size = st.st_size;
    auto text = readSmallFile(path, 1 << 20);
    if (text) {
        // A malformed file leaves the default entry: no rules, normal generator, fill 0. It is
        // cached too, so the text is not parsed again until the file changes.
        if (auto f = parseFaults(*text)) kf.file = *f;
    }
    kf.calls.assign(kf.file.rules.size(), 0);
    return &(m[dir] = std::move(kf));
}

RngSetting settingOf(const KeyFaults *kf) {
    RngSetting setting;
    if (!kf || kf->file.rngMode == "normal") return setting;
    if (kf->file.rngMode == "fail") {
        setting.mode = RngMode::Fail;
    } else {
        setting.mode = RngMode::Constant;
        setting.pattern = kf->file.rngPattern;
    }
    return setting;
}

}  // namespace

FaultHit checkFault(const std::string &keyDir, const char *function, RngSetting *rng) {
    std::lock_guard<std::mutex> g(faultMu());
    KeyFaults *kf = current(keyDir);
    FaultHit hit;
    // Set before the null return, so that a key with no faults file still puts the caller's
    // setting back to normal.
    if (rng) *rng = settingOf(kf);
    if (!kf) return hit;
    for (std::size_t i = 0; i < kf->file.rules.size(); ++i) {
        const FaultRule &r = kf->file.rules[i];
        if (r.function != function && r.function != kAnyFunction) continue;
        // Counts the matching call whether or not it hits. With skip 2 and count 3, calls 0 and 1
        // pass, 2 to 4 hit, and 5 onwards pass. The sum below is made in 64 bits because two large
        // 32-bit values could wrap.
        uint64_t n = kf->calls[i]++;
        if (n < r.skip || (r.count && n >= uint64_t(r.skip) + r.count)) continue;
        switch (r.action) {
        case FaultAction::Corrupt: hit.corrupt = true; break;
        case FaultAction::Kill: killPending = true; break;
        case FaultAction::Fail:
            // The first failing rule in file order sets the code; later ones still count the call.
            if (!hit.fail) {
                hit.fail = true;
                hit.code = r.code ? r.code : 0x0A000001;
            }
            break;
        }
    }
    return hit;
}

bool killRequested() {
    bool pending = killPending;
    killPending = false;
    return pending;
}

// Advances no counter, so asking for the fill does not use up a rule's skip or count.
uint8_t createdFileFill(const std::string &keyDir) {
    std::lock_guard<std::mutex> g(faultMu());
    KeyFaults *kf = current(keyDir);
    return kf ? kf->file.fill : 0;
}

}  // namespace skft

/*
 * Turns objects into opaque handles and back, and runs the reads and writes that calls make on a
 * key. One process-wide table maps a handle to a slot, and lookupObj gives out a shared reference,
 * so an object in use outlives the removal of its handle. readKey works on the cached state
 * without a lock, while writeKey holds the key lock from the presence check to the save. Roles
 * belong to an application uid within a connection, not to a single handle.
 */
#include "Token.h"

#include <openssl/rand.h>

#include <cstdlib>
#include <vector>

#include "Limits.h"

namespace skft {
namespace {

// A null obj marks a free slot; gen stays behind so that old handles do not match the next object
// put there.
struct Slot {
    uint32_t gen = 0;
    std::shared_ptr<Obj> obj;
};
struct Table {
    std::mutex mu;
    std::vector<Slot> slots;
    std::vector<uint32_t> freeList;
};
Table &table() {
    static Table t;
    return t;
}

// The type takes bits 56 to 63, the generation 32 to 55 and the index plus one the low 32, so a
// null handle cannot decode. Type 2, generation 1, index 0 gives 0x0200000100000001.
uintptr_t encode(HType t, uint32_t gen, uint32_t idx) {
    return (uintptr_t(uint8_t(t)) << 56) | (uintptr_t(gen & 0xFFFFFF) << 32) | uintptr_t(idx + 1);
}
bool decode(HANDLE h, HType *t, uint32_t *gen, uint32_t *idx) {
    uintptr_t v = reinterpret_cast<uintptr_t>(h);
    uint32_t low = uint32_t(v & 0xFFFFFFFF);
    if (low == 0) return false;
    *t = HType(uint8_t(v >> 56));
    *gen = uint32_t((v >> 32) & 0xFFFFFF);
    *idx = low - 1;
    return true;
}

}  // namespace

AppObj::~AppObj() {
    if (!conn) return;
    // Since this takes conn->mu, the last reference to an AppObj must not be dropped by code that
    // holds it.
    std::lock_guard<std::mutex> g(conn->mu);
    auto it = conn->openApps.find(appUid);
    if (it != conn->openApps.end() && --it->second <= 0) {
        conn->openApps.erase(it);
        // The last handle of the application takes its logins with it.
        conn->roles.erase(appUid);
    }
}

HANDLE registerObj(std::shared_ptr<Obj> o) {
    Table &t = table();
    std::lock_guard<std::mutex> g(t.mu);
    uint32_t idx;
    if (!t.freeList.empty()) {
        idx = t.freeList.back();
        t.freeList.pop_back();
    } else {
        if (t.slots.size() >= kMaxHandles) return nullptr;
        idx = uint32_t(t.slots.size());
        t.slots.emplace_back();
    }
    Slot &s = t.slots[idx];
    // The counter wraps within the 24 bits a handle can carry and skips 0, so 0xFFFFFF is followed
    // by 1.
    s.gen = (s.gen + 1) & 0xFFFFFF;
    if (s.gen == 0) s.gen = 1;
    // Read before the move below, which leaves o empty.
    HType type = o->type;
    s.obj = std::move(o);
    return reinterpret_cast<HANDLE>(encode(type, s.gen, idx));
}

std::shared_ptr<Obj> lookupObj(HANDLE h, HType t) {
    HType ht;
    uint32_t gen, idx;
    if (!decode(h, &ht, &gen, &idx) || ht != t) return nullptr;
    Table &tb = table();
    std::lock_guard<std::mutex> g(tb.mu);
    if (idx >= tb.slots.size() || tb.slots[idx].gen != gen || !tb.slots[idx].obj) return nullptr;
    return tb.slots[idx].obj;
}

std::shared_ptr<Obj> removeObj(HANDLE h, HType t) {
    HType ht;
    uint32_t gen, idx;
    if (!decode(h, &ht, &gen, &idx) || ht != t) return nullptr;
    Table &tb = table();
    std::lock_guard<std::mutex> g(tb.mu);
    if (idx >= tb.slots.size() || tb.slots[idx].gen != gen || !tb.slots[idx].obj) return nullptr;
    // The reference goes to the caller, so the object's destructor runs outside the table lock.
    auto o = std::move(tb.slots[idx].obj);
    tb.freeList.push_back(idx);
    return o;
}

namespace {
template <class Pred>
void removeWhere(Pred pred) {
    std::vector<std::shared_ptr<Obj>> dropped;  // destroyed after the table lock is released
    Table &tb = table();
    std::lock_guard<std::mutex> g(tb.mu);
    for (uint32_t i = 0; i < tb.slots.size(); ++i) {
        auto &s = tb.slots[i];
        if (s.obj && pred(*s.obj)) {
            dropped.push_back(std::move(s.obj));
            tb.freeList.push_back(i);
        }
    }
}
}  // namespace

void removeConnObjs(const Conn *c) {
    removeWhere([c](const Obj &o) { return o.conn.get() == c; });
}

void removeChildObjs(const Obj *app) {
    removeWhere([app](const Obj &o) {
        return o.type == HType::Cntr && static_cast<const CntrObj &>(o).parent == app;
    });
}

ULONG checkLive(const Conn &c) {
    Presence p;
    // A presence file that cannot be read or parsed counts as a removed device.
    if (readPresence(c.dir, &p) != StoreErr::Ok || !p.present || p.epoch != c.epoch)
        return SAR_DEVICE_REMOVED;
    return SAR_OK;
}

ULONG storeError(StoreErr e) {
    switch (e) {
    case StoreErr::Ok: return SAR_OK;
    case StoreErr::NoKey: return SAR_DEVICE_REMOVED;
    case StoreErr::Corrupt: return SAR_FILEERR;
    case StoreErr::Io: return SAR_WRITEFILEERR;
    }
    return SAR_UNKNOWNERR;
}

ULONG readKey(const Conn &c, const std::function<ULONG(const KeyState &)> &fn) {
    std::shared_ptr<const KeyState> st;
    if (ULONG rv = storeError(loadState(c.dir, &st))) return rv;
    return fn(*st);
}

ULONG writeKey(const Conn &c, const std::function<ULONG(KeyState &, bool &)> &fn) {
    auto lock = KeyLock::acquire(c.dir, true);
    if (!lock) return SAR_DEVICE_REMOVED;
    // A pull waits for the lock, so checking here means no write lands after one.
    if (ULONG rv = checkLive(c)) return rv;
    std::shared_ptr<const KeyState> st;
    if (ULONG rv = storeError(loadState(c.dir, &st))) return rv;
    // The loaded state is shared with the cache and other readers, so edits go to a copy.
    KeyState copy = *st;
    bool dirty = false;
    ULONG rv = fn(copy, dirty);
    // dirty decides alone: changes are saved even when fn answers an error, and a failed save then
    // replaces fn's code.
    if (dirty) {
        ULONG wrv = storeError(saveState(c.dir, copy));
        if (wrv) return wrv == SAR_DEVICE_REMOVED ? SAR_WRITEFILEERR : wrv;
    }
    return rv;
}

uint8_t rolesOf(Conn &c, uint64_t appUid) {
    std::lock_guard<std::mutex> g(c.mu);
    auto it = c.roles.find(appUid);
    return it == c.roles.end() ? 0 : it->second;
}

// Replaces the whole set of roles rather than adding to it; 0 logs the application out.
void setRoles(Conn &c, uint64_t appUid, uint8_t roles) {
    std::lock_guard<std::mutex> g(c.mu);
    if (roles)
        c.roles[appUid] = roles;
    else
        c.roles.erase(appUid);
}

bool allowed(uint32_t rights, uint8_t roles) {
    // This value is compared whole, not as a mask; otherwise one matching pair of right and role
    // is enough.
    if (rights == SECURE_ANYONE_ACCOUNT) return true;
    return ((rights & SECURE_ADM_ACCOUNT) && (roles & kRoleAdmin)) ||
           ((rights & SECURE_USER_ACCOUNT) && (roles & kRoleUser));
}

bool strictLengths() {
    const char *s = std::getenv(kStrictEnv);
    return s && *s == '1';
}

ULONG fillRandom(const RngSetting &rng, uint8_t *out, std::size_t n) {
    switch (rng.mode) {
    case RngMode::Fail: return SAR_GENRANDERR;
    case RngMode::Constant:
        // The pattern starts over whenever it runs out before n bytes are filled.
        for (std::size_t i = 0; i < n; ++i) out[i] = rng.pattern[i % rng.pattern.size()];
        return SAR_OK;
    case RngMode::Normal: break;
    }
    return RAND_bytes(out, int(n)) == 1 ? SAR_OK : SAR_GENRANDERR;
}

}  // namespace skft

// The process-wide runtime of the token: connections, handles, security state.
#pragma once
#include <skf/skf.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "Bytes.h"
#include "Crypto.h"
#include "Faults.h"
#include "KeyState.h"
#include "Store.h"

namespace skft {

enum class HType : uint8_t { Dev = 1, App, Cntr, Key, Hash, Mac };
inline constexpr uint8_t kRoleAdmin = 1, kRoleUser = 2;

struct Challenge {
    Block16 bytes{};
};

struct Conn {
    std::string root, dir, serial;
    uint64_t epoch = 0;
    std::mutex mu;  // guards everything below
    bool devAuth = false;
    std::map<std::thread::id, Challenge> challenges;
    std::map<uint64_t, uint8_t> roles;    // application uid -> roles held
    std::map<uint64_t, int> openApps;     // application uid -> open handles
};

struct Obj {
    explicit Obj(HType t) : type(t) {}
    virtual ~Obj() = default;
    HType type;
    std::shared_ptr<Conn> conn;
    std::mutex mu;  // serialises calls on one handle
};

struct DevObj : Obj {
    DevObj() : Obj(HType::Dev) {}
};
struct AppObj : Obj {
    AppObj() : Obj(HType::App) {}
    ~AppObj() override;
    uint64_t appUid = 0;
};
struct CntrObj : Obj {
    CntrObj() : Obj(HType::Cntr) {}
    uint64_t appUid = 0, cntrUid = 0;
    const Obj *parent = nullptr;  // the application handle it was opened through
};
struct KeyObj : Obj {
    KeyObj() : Obj(HType::Key) {}
    Sm4Mode mode = Sm4Mode::Ecb;
    uint32_t alg = 0;
    Secret key;
    Block16 iv{};
    Sm4Stream stream;
};
struct HashObj : Obj {
    HashObj() : Obj(HType::Hash) {}
    MdCtx ctx;
    bool finished = false;
};
struct MacObj : Obj {
    MacObj() : Obj(HType::Mac) {}
    Secret key;
    Block16 y{};
    Secret pending;
    bool pad = false;
    bool finished = false;
};

// Opaque handle values carry a type tag, a generation and a slot index.
HANDLE registerObj(std::shared_ptr<Obj> o);
std::shared_ptr<Obj> lookupObj(HANDLE h, HType t);
std::shared_ptr<Obj> removeObj(HANDLE h, HType t);
// Drops every handle made through the connection.
void removeConnObjs(const Conn *c);
// Drops the container handles opened through one application handle.
void removeChildObjs(const Obj *app);

// Present and inserted in the same epoch as at connect time.
ULONG checkLive(const Conn &c);

// Looks up the handle, checks presence and the injected faults of `fn`
// (none when `fn` is null: a step inside a call already counted). A call
// that draws random bytes passes `rng` with its `fn`, to learn the
// generator's setting from the same reading of the fault file.
template <class T>
ULONG resolve(HANDLE h, HType t, const char *fn, std::shared_ptr<T> *out, bool *corrupt = nullptr,
              RngSetting *rng = nullptr) {
    auto o = lookupObj(h, t);
    if (!o) return SAR_INVALIDHANDLEERR;
    if (ULONG rv = checkLive(*o->conn)) return rv;
    if (fn) {
        FaultHit f = checkFault(o->conn->dir, fn, rng);
        if (f.fail) return f.code;
        if (corrupt) *corrupt = f.corrupt;
    }
    *out = std::static_pointer_cast<T>(o);
    return SAR_OK;
}

ULONG storeError(StoreErr e);
// Runs `fn` on the key's current state (read only, no lock).
ULONG readKey(const Conn &c, const std::function<ULONG(const KeyState &)> &fn);
// Runs `fn` on a copy under the key lock and saves it when `fn` set `dirty`.
ULONG writeKey(const Conn &c, const std::function<ULONG(KeyState &, bool &dirty)> &fn);

uint8_t rolesOf(Conn &c, uint64_t appUid);
void setRoles(Conn &c, uint64_t appUid, uint8_t roles);
bool allowed(uint32_t rights, uint8_t roles);

bool strictLengths();
ULONG fillRandom(const RngSetting &rng, uint8_t *out, std::size_t n);

}  // namespace skft

// Applications and containers.
#include <vector>

#include "Wall.h"

using namespace skft;

namespace {

// The flag belongs to the connection, so every handle sharing this Conn sees the same answer. It
// is read under the mutex that SKF_DevAuth and SKF_DisConnectDev hold when they write it. The lock
// is gone on return, so the answer is a snapshot.
bool devAuthed(Conn &c) {
    std::lock_guard<std::mutex> g(c.mu);
    return c.devAuth;
}

// Common last step of creating and opening an application. The handle remembers the application's
// uid and not its name, so if the application is deleted and another is created under the same
// name, the old handle does not silently move over to the new one. The caller's handle variable is
// written only on success.
ULONG openAppHandle(const std::shared_ptr<Conn> &conn, uint64_t uid, HAPPLICATION *ph) {
    auto a = std::make_shared<AppObj>();
    a->conn = conn;
    a->appUid = uid;
    {
        // The inner block ends the lock before registerObj runs, so the connection's mutex is not
        // held during registration. The count is kept per uid; the first open creates the entry at
        // zero and raises it to 1.
        std::lock_guard<std::mutex> g(conn->mu);
        ++conn->openApps[uid];
    }
    HANDLE h = registerObj(a);
    if (!h) return SAR_MEMORYERR;
    *ph = h;
    return SAR_OK;
}

// Copies the connection and both uids, so later calls can find the container in the key state
// without going through the application handle. The parent address ties the two handles together:
// SKF_CloseApplication passes the same address to removeChildObjs.
ULONG openCntrHandle(const AppObj &app, uint64_t uid, HCONTAINER *ph) {
    auto c = std::make_shared<CntrObj>();
    c->conn = app.conn;
    c->appUid = app.appUid;
    c->cntrUid = uid;
    c->parent = &app;
    HANDLE h = registerObj(c);
    if (!h) return SAR_MEMORYERR;
    *ph = h;
    return SAR_OK;
}

}  // namespace

SKF_EXPORT ULONG SKF_CreateApplication(DEVHANDLE hDev, LPSTR szAppName, LPSTR szAdminPin,
                                       DWORD dwAdminPinRetryCount, LPSTR szUserPin,
                                       DWORD dwUserPinRetryCount, DWORD dwCreateFileRights,
                                       HAPPLICATION *phApplication) {
    // The checks run from cheap to costly: handle and arguments first, then device authentication,
    // then value ranges, and last those that need the key's state.
    return wall([&]() -> ULONG {
        std::shared_ptr<DevObj> d;
        // This pattern relies on SAR_OK being 0: a nonzero code makes the condition true and is
        // returned as it is, and d is used only after success.
        if (ULONG rv = resolve(hDev, HType::Dev, "SKF_CreateApplication", &d)) return rv;
        Bytes name, admin, user;
        if (!cname(szAppName, kMaxAppName, &name) || !cname(szAdminPin, 256, &admin) ||
            !cname(szUserPin, 256, &user) || !phApplication)
            return SAR_INVALIDPARAMERR;
        // The PINs move into strings for the length checks and makePin, and the byte buffers they
        // came from are wiped at once.
        std::string adminPin(admin.begin(), admin.end()), userPin(user.begin(), user.end());
        wipe(admin.data(), admin.size());
        wipe(user.data(), user.size());
        // Wipes both PIN strings on every way out below, exceptions included. It must be declared
        // after the strings it refers to, so that it is destroyed before them.
        struct Wiper {
            std::string &a, &b;
            ~Wiper() { wipe(a.data(), a.size()), wipe(b.data(), b.size()); }
        } wiper{adminPin, userPin};
        if (!devAuthed(*d->conn)) return SAR_USER_NOT_LOGGED_IN;
        if (name.empty()) return SAR_APPLICATION_NAME_INVALID;
        if (name.size() > kMaxAppName) return SAR_NAMELENERR;
        // Both counts must lie between 1 and kMaxPinTries, ends included.
        if (dwAdminPinRetryCount == 0 || dwUserPinRetryCount == 0 ||
            dwAdminPinRetryCount > kMaxPinTries || dwUserPinRetryCount > kMaxPinTries)
            return SAR_INVALIDPARAMERR;
        // The rights must fit one byte, the width in which roles are held: 0xFF passes and 0x100
        // is refused.
        if (dwCreateFileRights > 0xFF) return SAR_INVALIDPARAMERR;
        uint64_t uid = 0;
        // All tests come before the first change, so a refusal leaves the state as it was and
        // dirty unset. The uid is declared outside because the handle needs it after the callback
        // has ended.
        ULONG rv = writeKey(*d->conn, [&](KeyState &k, bool &dirty) -> ULONG {
            if (k.findApp(name)) return SAR_APPLICATION_EXISTS;
            // The limits belong to the key and both ends are allowed. Length is counted in bytes,
            // so a character encoded in three bytes counts as three.
            for (const auto *p : {&adminPin, &userPin})
                if (p->size() < k.pinMin || p->size() > k.pinMax) return SAR_PIN_LEN_RANGE;
            // An exact fit is accepted: with a space of 1000 and a cost of 100, 900 used bytes
            // pass and 901 do not.
            if (k.apps.size() >= kMaxApps || k.usedSpace() + kAppCost > k.space) return SAR_NO_ROOM;
            App a;
            a.name = name;
            a.uid = uid = randomUid();
            a.createRights = dwCreateFileRights;
            a.admin = makePin(adminPin, dwAdminPinRetryCount);
            a.user = makePin(userPin, dwUserPinRetryCount);
            k.apps.push_back(std::move(a));
            dirty = true;
            return SAR_OK;
        });
        if (rv) return rv;
        return openAppHandle(d->conn, uid, phApplication);
    });
}

SKF_EXPORT ULONG SKF_EnumApplication(DEVHANDLE hDev, LPSTR szAppName, ULONG *pulSize) {
    return wall([&]() -> ULONG {
        std::shared_ptr<DevObj> d;
        if (ULONG rv = resolve(hDev, HType::Dev, "SKF_EnumApplication", &d)) return rv;
        return readKey(*d->conn, [&](const KeyState &k) -> ULONG {
            std::vector<Bytes> names;
            // Names come out in order of creation, since new applications are appended and
            // deletion keeps the order of the rest.
            for (const auto &a : k.apps) names.push_back(a.name);
            return writeNameList(names, szAppName, pulSize);
        });
    });
}

SKF_EXPORT ULONG SKF_DeleteApplication(DEVHANDLE hDev, LPSTR szAppName) {
    return wall([&]() -> ULONG {
        std::shared_ptr<DevObj> d;
        if (ULONG rv = resolve(hDev, HType::Dev, "SKF_DeleteApplication", &d)) return rv;
        Bytes name;
        if (!cname(szAppName, kMaxAppName, &name)) return SAR_INVALIDPARAMERR;
        // Deletion asks for device authentication only; no login to the application itself is
        // needed. Its containers go with it, as they are stored inside the App.
        if (!devAuthed(*d->conn)) return SAR_USER_NOT_LOGGED_IN;
        uint64_t uid = 0;
        ULONG rv = writeKey(*d->conn, [&](KeyState &k, bool &dirty) -> ULONG {
            for (auto it = k.apps.begin(); it != k.apps.end(); ++it) {
                if (it->name != name) continue;
                // Must be copied before the erase, which destroys the entry; the uid is needed
                // afterwards to drop the logins.
                uid = it->uid;
                // Erasing invalidates the iterator, so the callback has to return without taking
                // another loop step.
                k.apps.erase(it);
                dirty = true;
                return SAR_OK;
            }
            return SAR_APPLICATION_NOT_EXISTS;
        });
        // Handles still open on the application stay valid values but answer "invalid";
        // only this connection's logins are dropped, other processes notice the missing uid.
        if (rv == SAR_OK) setRoles(*d->conn, uid, 0);
        return rv;
    });
}

SKF_EXPORT ULONG SKF_OpenApplication(DEVHANDLE hDev, LPSTR szAppName, HAPPLICATION *phApplication) {
    return wall([&]() -> ULONG {
        std::shared_ptr<DevObj> d;
        if (ULONG rv = resolve(hDev, HType::Dev, "SKF_OpenApplication", &d)) return rv;
        Bytes name;
        if (!cname(szAppName, kMaxAppName, &name) || !phApplication) return SAR_INVALIDPARAMERR;
        uint64_t uid = 0;
        ULONG rv = readKey(*d->conn, [&](const KeyState &k) -> ULONG {
            // Opening needs no login. An empty name is not refused separately; it just matches
            // nothing, because creation rejects empty names. Only the uid leaves the callback, not
            // a reference into the key state.
            for (const auto &a : k.apps)
                if (a.name == name) {
                    uid = a.uid;
                    return SAR_OK;
                }
            return SAR_APPLICATION_NOT_EXISTS;
        });
        if (rv) return rv;
        return openAppHandle(d->conn, uid, phApplication);
    });
}

SKF_EXPORT ULONG SKF_CloseApplication(HAPPLICATION hApplication) {
    return wall([&]() -> ULONG {
        // Looks the handle up directly instead of through resolve, so that it can still be closed
        // when the connection is no longer live. In that case the fault hook is skipped; a hook
        // that does fire leaves the handle open.
        auto o = lookupObj(hApplication, HType::App);
        if (!o) return SAR_INVALIDHANDLEERR;
        if (checkLive(*o->conn) == SAR_OK) {
            FaultHit f = checkFault(o->conn->dir, "SKF_CloseApplication");
            if (f.fail) return f.code;
        }
        removeObj(hApplication, HType::App);
        // The shared pointer o keeps the object alive after its handle is gone, so its address
        // cannot be reused by a new application while the container handles under it are being
        // removed.
        removeChildObjs(o.get());
        return SAR_OK;
    });
}

SKF_EXPORT ULONG SKF_CreateContainer(HAPPLICATION hApplication, LPSTR szContainerName,
                                     HCONTAINER *phContainer) {
    return wall([&]() -> ULONG {
        std::shared_ptr<AppObj> a;
        if (ULONG rv = resolve(hApplication, HType::App, "SKF_CreateContainer", &a)) return rv;
        Bytes name;
        if (!cname(szContainerName, kMaxContainerName, &name) || !phContainer)
            return SAR_INVALIDPARAMERR;
        if (name.empty()) return SAR_INVALIDPARAMERR;
        if (name.size() > kMaxContainerName) return SAR_NAMELENERR;
        // Roles belong to the connection and the application's uid, so a login made through
        // another handle with the same pair counts here too.
        uint8_t roles = rolesOf(*a->conn, a->appUid);
        uint64_t uid = 0;
        ULONG rv = writeKey(*a->conn, [&](KeyState &k, bool &dirty) -> ULONG {
            App *app = k.appByUid(a->appUid);
            if (!app) return SAR_INVALIDHANDLEERR;
            // The creation rights cover containers too; a user login is also enough.
            if (!allowed(app->createRights, roles) && !(roles & kRoleUser))
                return SAR_USER_NOT_LOGGED_IN;
            // Tested before the limits, so an existing name gets the same answer on a full key.
            // Names need to be unique only within one application.
            if (app->findContainer(name)) return SAR_FILE_ALREADY_EXIST;
            if (app->containers.size() >= kMaxContainers) return SAR_REACH_MAX_CONTAINER_COUNT;
            if (k.usedSpace() + kContainerCost > k.space) return SAR_NO_ROOM;
            Container c;
            c.name = name;
            c.uid = uid = randomUid();
            app->containers.push_back(std::move(c));
            dirty = true;
            return SAR_OK;
        });
        if (rv) return rv;
        return openCntrHandle(*a, uid, phContainer);
    });
}

SKF_EXPORT ULONG SKF_DeleteContainer(HAPPLICATION hApplication, LPSTR szContainerName) {
    return wall([&]() -> ULONG {
        std::shared_ptr<AppObj> a;
        if (ULONG rv = resolve(hApplication, HType::App, "SKF_DeleteContainer", &a)) return rv;
        Bytes name;
        if (!cname(szContainerName, kMaxContainerName, &name)) return SAR_INVALIDPARAMERR;
        uint8_t roles = rolesOf(*a->conn, a->appUid);
        return writeKey(*a->conn, [&](KeyState &k, bool &dirty) -> ULONG {
            App *app = k.appByUid(a->appUid);
            if (!app) return SAR_INVALIDHANDLEERR;
            // Either role is enough, and the creation rights are not consulted. The test follows
            // the application lookup, so a handle to a deleted application answers "invalid
            // handle" and not "not logged in".
            if (!roles) return SAR_USER_NOT_LOGGED_IN;
            for (auto it = app->containers.begin(); it != app->containers.end(); ++it) {
                if (it->name != name) continue;
                app->containers.erase(it);
                dirty = true;
                return SAR_OK;
            }
            // A missing container gives the general failure code, here and in SKF_OpenContainer,
            // whereas a missing application has a code of its own.
            return SAR_FAIL;
        });
    });
}

SKF_EXPORT ULONG SKF_OpenContainer(HAPPLICATION hApplication, LPSTR szContainerName,
                                   HCONTAINER *phContainer) {
    return wall([&]() -> ULONG {
        std::shared_ptr<AppObj> a;
        if (ULONG rv = resolve(hApplication, HType::App, "SKF_OpenContainer", &a)) return rv;
        Bytes name;
        if (!cname(szContainerName, kMaxContainerName, &name) || !phContainer)
            return SAR_INVALIDPARAMERR;
        uint64_t uid = 0;
        // No role is asked for, so a container can be opened before any login.
        ULONG rv = readKey(*a->conn, [&](const KeyState &k) -> ULONG {
            const App *app = k.appByUid(a->appUid);
            if (!app) return SAR_INVALIDHANDLEERR;
            for (const auto &c : app->containers)
                if (c.name == name) {
                    uid = c.uid;
                    return SAR_OK;
                }
            return SAR_FAIL;
        });
        if (rv) return rv;
        return openCntrHandle(*a, uid, phContainer);
    });
}

SKF_EXPORT ULONG SKF_CloseContainer(HCONTAINER hContainer) {
    return wall([&]() -> ULONG {
        // Removal is itself the handle check, so a second close of the same handle answers
        // "invalid". Neither the key's presence nor a fault hook is consulted.
        return removeObj(hContainer, HType::Cntr) ? SAR_OK : SAR_INVALIDHANDLEERR;
    });
}

SKF_EXPORT ULONG SKF_EnumContainer(HAPPLICATION hApplication, LPSTR szContainerName, ULONG *pulSize) {
    return wall([&]() -> ULONG {
        std::shared_ptr<AppObj> a;
        if (ULONG rv = resolve(hApplication, HType::App, "SKF_EnumContainer", &a)) return rv;
        return readKey(*a->conn, [&](const KeyState &k) -> ULONG {
            const App *app = k.appByUid(a->appUid);
            if (!app) return SAR_INVALIDHANDLEERR;
            std::vector<Bytes> names;
            for (const auto &c : app->containers) names.push_back(c.name);
            return writeNameList(names, szContainerName, pulSize);
        });
    });
}

SKF_EXPORT ULONG SKF_GetContainerType(HCONTAINER hContainer, ULONG *pulContainerType) {
    return wall([&]() -> ULONG {
        std::shared_ptr<CntrObj> c;
        if (ULONG rv = resolve(hContainer, HType::Cntr, "SKF_GetContainerType", &c)) return rv;
        if (!pulContainerType) return SAR_INVALIDPARAMERR;
        return readKey(*c->conn, [&](const KeyState &k) -> ULONG {
            const App *app = k.appByUid(c->appUid);
            // Both uids are looked up afresh on each call, so the handle turns invalid as soon as
            // either the application or the container is deleted. One key pair of either kind is
            // enough for type 2; an empty container reports 0.
            const Container *cn = app ? app->containerByUid(c->cntrUid) : nullptr;
            if (!cn) return SAR_INVALIDHANDLEERR;
            *pulContainerType = (cn->sign || cn->enc) ? 2 : 0;
            return SAR_OK;
        });
    });
}

// Device management, device authentication and random numbers.
#include <vector>

#include "Wall.h"

using namespace skft;

namespace {

// A key whose presence cannot be read counts as absent; p is looked at only after a successful
// read.
bool presentKey(const std::string &root, const std::string &serial) {
    Presence p;
    return readPresence(keyDir(root, serial), &p) == StoreErr::Ok && p.present;
}

// Calls that name no key consult the hooks of every key under the root.
FaultHit anyKeyFault(const std::string &root, const char *fn) {
    // The first failing hook in listing order decides, so a fault set on one key fails the call
    // for all of them. With no keys under the root, the result is an empty hit.
    for (const auto &s : listSerials(root)) {
        FaultHit f = checkFault(keyDir(root, s), fn);
        if (f.fail) return f;
    }
    return {};
}

}  // namespace

SKF_EXPORT ULONG SKF_EnumDev(BOOL bPresent, LPSTR szNameList, ULONG *pulSize) {
    return wall([&]() -> ULONG {
        if (!pulSize) return SAR_INVALIDPARAMERR;
        std::string root = tokenRoot();
        FaultHit f = anyKeyFault(root, "SKF_EnumDev");
        if (f.fail) return f.code;
        std::vector<std::string> names;
        // With bPresent false, every serial under the root is listed, plugged in or not; otherwise
        // the keys that are absent or unreadable are left out.
        for (const auto &s : listSerials(root))
            if (!bPresent || presentKey(root, s)) names.push_back(s);
        return writeNameList(names, szNameList, pulSize);
    });
}

SKF_EXPORT ULONG SKF_ConnectDev(LPSTR szName, DEVHANDLE *phDev) {
    return wall([&]() -> ULONG {
        if (!szName || !phDev) return SAR_INVALIDPARAMERR;
        Bytes name;
        cname(szName, kSerialLen + 1, &name);
        std::string serial(name.begin(), name.end());
        // The serial is checked before it becomes part of a directory path. A malformed one gets
        // the same answer as a key that is not plugged in.
        if (!validSerial(serial)) return SAR_DEVICE_REMOVED;
        // Each connect gets a Conn of its own, so device authentication, roles and challenges are
        // not shared between two connections to the same key.
        auto conn = std::make_shared<Conn>();
        conn->root = tokenRoot();
        conn->serial = serial;
        conn->dir = keyDir(conn->root, serial);
        Presence p;
        if (readPresence(conn->dir, &p) != StoreErr::Ok || !p.present) return SAR_DEVICE_REMOVED;
        // Taken from the same read that found the key present, so the epoch and the presence
        // belong together.
        conn->epoch = p.epoch;
        FaultHit f = checkFault(conn->dir, "SKF_ConnectDev");
        if (f.fail) return f.code;
        removeOrphanedTemps(conn->dir);
        auto dev = std::make_shared<DevObj>();
        dev->conn = conn;
        // The caller's handle is set only after registration succeeds; on failure, the connection
        // is released with its last shared pointer.
        HANDLE h = registerObj(dev);
        if (!h) return SAR_MEMORYERR;
        *phDev = h;
        return SAR_OK;
    });
}

SKF_EXPORT ULONG SKF_DisConnectDev(DEVHANDLE hDev) {
    return wall([&]() -> ULONG {
        auto o = lookupObj(hDev, HType::Dev);
        if (!o) return SAR_INVALIDHANDLEERR;
        // The hook is consulted first, so an injected failure leaves the device handle, its child
        // handles and the logins untouched.
        FaultHit f = checkFault(o->conn->dir, "SKF_DisConnectDev");
        if (f.fail) return f.code;
        removeObj(hDev, HType::Dev);
        // Takes away the application and container handles that share this connection. The shared
        // pointer o keeps the Conn alive meanwhile.
        removeConnObjs(o->conn.get());
        // A call in another thread may still hold the Conn, so its logins and challenges are
        // cleared explicitly instead of being left to the destructor. The lock is taken only after
        // the handles have been removed.
        std::lock_guard<std::mutex> g(o->conn->mu);
        o->conn->devAuth = false;
        o->conn->roles.clear();
        o->conn->challenges.clear();
        return SAR_OK;
    });
}

SKF_EXPORT ULONG SKF_GetDevState(LPSTR szDevName, ULONG *pulDevState) {
    return wall([&]() -> ULONG {
        if (!szDevName || !pulDevState) return SAR_INVALIDPARAMERR;
        Bytes name;
        cname(szDevName, kSerialLen + 1, &name);
        std::string serial(name.begin(), name.end());
        std::string root = tokenRoot();
        Presence p;
        // An invalid serial stops the test before a path is built from it. Unknown and unreadable
        // keys are reported as absent with SAR_OK, so callers must look at the state and not only
        // at the return code.
        if (!validSerial(serial) || readPresence(keyDir(root, serial), &p) != StoreErr::Ok)
            *pulDevState = DEV_ABSENT_STATE;
        else
            *pulDevState = p.present ? DEV_PRESENT_STATE : DEV_ABSENT_STATE;
        return SAR_OK;
    });
}

SKF_EXPORT ULONG SKF_SetLabel(DEVHANDLE hDev, LPSTR szLabel) {
    return wall([&]() -> ULONG {
        std::shared_ptr<DevObj> d;
        if (ULONG rv = resolve(hDev, HType::Dev, "SKF_SetLabel", &d)) return rv;
        Bytes label;
        if (!cname(szLabel, kMaxLabel, &label)) return SAR_INVALIDPARAMERR;
        if (label.size() > kMaxLabel) return SAR_NAMELENERR;
        // Replaces the whole label; neither device authentication nor a login is required.
        return writeKey(*d->conn, [&](KeyState &k, bool &dirty) -> ULONG {
            k.label = label;
            dirty = true;
            return SAR_OK;
        });
    });
}

SKF_EXPORT ULONG SKF_GetDevInfo(DEVHANDLE hDev, DEVINFO *pDevInfo) {
    return wall([&]() -> ULONG {
        std::shared_ptr<DevObj> d;
        if (ULONG rv = resolve(hDev, HType::Dev, "SKF_GetDevInfo", &d)) return rv;
        if (!pDevInfo) return SAR_INVALIDPARAMERR;
        return readKey(*d->conn, [&](const KeyState &k) -> ULONG {
            DEVINFO info;
            // Zeroing first pads the text fields that are filled only in part and keeps stray
            // stack bytes out of the caller's structure. The caller's copy is written once, at the
            // end.
            std::memset(&info, 0, sizeof info);
            info.Version = {1, 0};
            // Manufacturer, issuer and serial number are copied at full length, so each must fit
            // its field. A label that fills its field completely has no terminating zero.
            std::memcpy(info.Manufacturer, kManufacturer, std::strlen(kManufacturer));
            std::memcpy(info.Issuer, kIssuer, std::strlen(kIssuer));
            std::memcpy(info.Label, k.label.data(), std::min(k.label.size(), sizeof info.Label));
            std::memcpy(info.SerialNumber, k.serial.data(), k.serial.size());
            info.HWVersion = {1, 0};
            info.FirmwareVersion = {1, 0};
            info.AlgSymCap = kAlgSymCap;
            info.AlgAsymCap = kAlgAsymCap;
            info.AlgHashCap = kAlgHashCap;
            info.DevAuthAlgId = kDevAuthAlg;
            info.TotalSpace = k.space;
            uint32_t used = k.usedSpace();
            // Guards the unsigned subtraction: with 1000 bytes of space and 1100 used, 32-bit
            // arithmetic would wrap to 4294967196 instead of giving 0.
            info.FreeSpace = used >= k.space ? 0 : k.space - used;
            info.MaxECCBufferSize = kMaxEccBuffer;
            info.MaxBufferSize = kMaxBuffer;
            std::memcpy(pDevInfo, &info, sizeof info);
            return SAR_OK;
        });
    });
}

SKF_EXPORT ULONG SKF_LockDev(DEVHANDLE hDev, ULONG) {
    return wall([&]() -> ULONG {
        std::shared_ptr<DevObj> d;
        // Only the handle is checked; no lock is taken and the second argument is ignored.
        return resolve(hDev, HType::Dev, "SKF_LockDev", &d);
    });
}

SKF_EXPORT ULONG SKF_UnlockDev(DEVHANDLE hDev) {
    return wall([&]() -> ULONG {
        std::shared_ptr<DevObj> d;
        return resolve(hDev, HType::Dev, "SKF_UnlockDev", &d);
    });
}

SKF_EXPORT ULONG SKF_WaitForDevEvent(LPSTR szDevName, ULONG *pulDevNameLen, ULONG *pulEvent) {
    return wall([&]() -> ULONG {
        if (!szDevName || !pulDevNameLen || !pulEvent) return SAR_INVALIDPARAMERR;
        FaultHit f = anyKeyFault(tokenRoot(), "SKF_WaitForDevEvent");
        if (f.fail) return f.code;
        DevEvent ev;
        bool fits = false;
        // The caller's buffer size goes in with the wait, and fits tells whether the event's
        // serial has room there.
        switch (waitEvent(&ev, *pulDevNameLen, &fits)) {
        case WaitResult::Cancelled: return SAR_NOT_EVENTERR;
        case WaitResult::Error: return SAR_FAIL;
        case WaitResult::Event: break;
        }
        // Reports the size needed, including the terminating zero: a serial of 16 characters needs
        // 17. The name buffer and the event code stay untouched.
        if (!fits) {
            *pulDevNameLen = ULONG(ev.serial.size() + 1);
            return SAR_BUFFER_TOO_SMALL;
        }
        std::memcpy(szDevName, ev.serial.c_str(), ev.serial.size() + 1);
        *pulDevNameLen = ULONG(ev.serial.size() + 1);
        *pulEvent = ev.code;
        return SAR_OK;
    });
}

SKF_EXPORT ULONG SKF_CancelWaitForDevEvent(void) {
    return wall([&]() -> ULONG {
        cancelEventWaits();
        return SAR_OK;
    });
}

SKF_EXPORT ULONG SKF_GenRandom(DEVHANDLE hDev, BYTE *pbRandom, ULONG ulRandomLen) {
    return wall([&]() -> ULONG {
        std::shared_ptr<DevObj> d;
        bool corrupt = false;
        RngSetting rng;
        // Besides the handle check, resolve fills in the corruption flag and the generator setting
        // that steer this draw.
        if (ULONG rv = resolve(hDev, HType::Dev, "SKF_GenRandom", &d, &corrupt, &rng)) return rv;
        if (!pbRandom || ulRandomLen == 0) return SAR_INVALIDPARAMERR;
        if (ulRandomLen > kMaxRandom) return SAR_INDATALENERR;
        if (ULONG rv = fillRandom(rng, pbRandom, ulRandomLen)) return rv;
        // Flips the lowest bit of the first byte, so 0x5A becomes 0x5B. This happens before the
        // challenge is copied, so the stored challenge matches the bytes the caller received.
        if (corrupt) pbRandom[0] ^= 0x01;
        // The draw becomes this thread's device-authentication challenge.
        Challenge c;
        // At most the first 16 bytes count: of a 32-byte draw, the second half plays no part in
        // authentication.
        std::memcpy(c.bytes.data(), pbRandom, std::min<std::size_t>(ulRandomLen, 16));
        std::lock_guard<std::mutex> g(d->conn->mu);
        // A later draw in the same thread replaces the earlier challenge, so no other random
        // request may come between drawing the challenge and SKF_DevAuth, and both calls must be
        // made from one thread.
        d->conn->challenges[std::this_thread::get_id()] = c;
        return SAR_OK;
    });
}

SKF_EXPORT ULONG SKF_DevAuth(DEVHANDLE hDev, BYTE *pbAuthData, ULONG ulLen) {
    return wall([&]() -> ULONG {
        std::shared_ptr<DevObj> d;
        if (ULONG rv = resolve(hDev, HType::Dev, "SKF_DevAuth", &d)) return rv;
        // A wrong length is refused before the lookup, so it does not use up the challenge.
        if (!pbAuthData || ulLen != 16) return SAR_INVALIDPARAMERR;
        Challenge c;
        {
            std::lock_guard<std::mutex> g(d->conn->mu);
            auto it = d->conn->challenges.find(std::this_thread::get_id());
            if (it == d->conn->challenges.end()) return SAR_FAIL;
            // Copied first, because the erase destroys the map entry. The lock ends with this
            // block and is not held while the key is read.
            c = it->second;
            d->conn->challenges.erase(it);  // every attempt uses the challenge up
        }
        ULONG rv = readKey(*d->conn, [&](const KeyState &k) -> ULONG {
            uint8_t expected[16];
            // The expected answer is the 16-byte challenge run through SM4 as a single block under
            // the key's authentication key. It is wiped whether or not the comparison succeeds.
            if (!sm4EcbBlocks(k.authKey.data(), c.bytes.data(), 16, expected, true)) return SAR_FAIL;
            bool ok = constEq(expected, pbAuthData, 16);
            wipe(expected, sizeof expected);
            return ok ? SAR_OK : SAR_FAIL;
        });
        wipe(&c, sizeof c);
        // A failed attempt does not clear the flag, so an earlier success on this connection stays
        // in force.
        if (rv == SAR_OK) {
            std::lock_guard<std::mutex> g(d->conn->mu);
            d->conn->devAuth = true;
        }
        return rv;
    });
}

SKF_EXPORT ULONG SKF_ChangeDevAuthKey(DEVHANDLE hDev, BYTE *pbKeyValue, ULONG ulKeyLen) {
    return wall([&]() -> ULONG {
        std::shared_ptr<DevObj> d;
        if (ULONG rv = resolve(hDev, HType::Dev, "SKF_ChangeDevAuthKey", &d)) return rv;
        if (!pbKeyValue || ulKeyLen != 16) return SAR_INVALIDPARAMERR;
        {
            std::lock_guard<std::mutex> g(d->conn->mu);
            // The old key is not asked for again; an earlier SKF_DevAuth on this connection is the
            // proof. The flag stays set after the change, and the new key counts from the next
            // authentication on.
            if (!d->conn->devAuth) return SAR_USER_NOT_LOGGED_IN;
        }
        return writeKey(*d->conn, [&](KeyState &k, bool &dirty) -> ULONG {
            k.authKey.assign(pbKeyValue, pbKeyValue + 16);
            dirty = true;
            return SAR_OK;
        });
    });
}

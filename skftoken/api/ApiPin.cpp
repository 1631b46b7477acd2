// PINs and the per-connection security state of an application.
#include "Wall.h"

using namespace skft;

namespace {

// Every value other than ADMIN_TYPE maps to the user role, here and in pinOf. Entry points that
// take the type from the caller must therefore reject unknown values first.
uint8_t roleBit(ULONG type) { return type == ADMIN_TYPE ? kRoleAdmin : kRoleUser; }
Pin &pinOf(App &a, ULONG type) { return type == ADMIN_TYPE ? a.admin : a.user; }
const Pin &pinOf(const App &a, ULONG type) { return type == ADMIN_TYPE ? a.admin : a.user; }

// Copies the caller's text by way of a temporary buffer, which is wiped before returning. An empty
// PIN is not refused here; the length limits of the key state decide about it later.
bool pinText(const CHAR *s, std::string *out) {
    Bytes b;
    if (!cname(s, 256, &b)) return false;
    out->assign(b.begin(), b.end());
    wipe(b.data(), b.size());
    return true;
}

// Wipes the PIN text when the scope ends, so the early returns in the entry points need no cleanup
// of their own.
struct WipedString {
    std::string s;
    ~WipedString() { wipe(s.data(), s.size()); }
};

// Checks `pin` against the counter rules; the new count is persisted before a
// wrong-PIN answer so no restart or pull can reset it.
ULONG checkPin(KeyState &k, App &a, ULONG type, const std::string &pin, bool &dirty, ULONG *tries) {
    Pin &p = pinOf(a, type);
    if (tries) *tries = p.remain;
    // Tested before the PIN itself, so a locked PIN stays locked even for the right text. It also
    // keeps the decrement below from going under zero.
    if (p.remain == 0) return SAR_PIN_LOCKED;
    // A PIN of impossible length is turned away without costing a try.
    if (pin.size() < k.pinMin || pin.size() > k.pinMax) return SAR_PIN_LEN_RANGE;
    if (!pinMatches(p, pin)) {
        // With 3 tries left, a wrong PIN leaves 2 and reports 2. With 1 left it leaves 0 and still
        // answers SAR_PIN_INCORRECT; SAR_PIN_LOCKED comes from the next call on.
        --p.remain;
        dirty = true;
        if (tries) *tries = p.remain;
        return SAR_PIN_INCORRECT;
    }
    // A right PIN restores the full count. If the count is already full, nothing is changed and
    // dirty stays as it was.
    if (p.remain != p.max) {
        p.remain = p.max;
        dirty = true;
    }
    if (tries) *tries = p.remain;
    return SAR_OK;
}

ULONG withApp(HAPPLICATION h, const char *fn, std::shared_ptr<AppObj> *a) {
    return resolve(h, HType::App, fn, a);
}

}  // namespace

// Checks the PIN against the key state first, then updates the roles this connection holds for the
// application. The roles are kept apart from the key state, so they are set after writeKey has
// returned.
SKF_EXPORT ULONG SKF_VerifyPIN(HAPPLICATION hApplication, ULONG ulPINType, LPSTR szPIN,
                               ULONG *pulRetryCount) {
    return wall([&]() -> ULONG {
        std::shared_ptr<AppObj> a;
        if (ULONG rv = withApp(hApplication, "SKF_VerifyPIN", &a)) return rv;
        if (ulPINType != ADMIN_TYPE && ulPINType != USER_TYPE) return SAR_USER_TYPE_INVALID;
        WipedString pin;
        if (!pinText(szPIN, &pin.s)) return SAR_INVALIDPARAMERR;
        ULONG rv = writeKey(*a->conn, [&](KeyState &k, bool &dirty) -> ULONG {
            App *app = k.appByUid(a->appUid);
            if (!app) return SAR_INVALIDHANDLEERR;
            return checkPin(k, *app, ulPINType, pin.s, dirty, pulRetryCount);
        });
        // Success adds the role's bit, while a wrong or locked PIN takes that bit away, even if an
        // earlier login had set it. Other errors, such as a bad length, leave the roles as they
        // were. A failed user PIN does not end an admin login.
        uint8_t roles = rolesOf(*a->conn, a->appUid);
        if (rv == SAR_OK)
            roles |= roleBit(ulPINType);
        else if (rv == SAR_PIN_INCORRECT || rv == SAR_PIN_LOCKED)
            roles &= uint8_t(~roleBit(ulPINType));
        setRoles(*a->conn, a->appUid, roles);
        return rv;
    });
}

SKF_EXPORT ULONG SKF_ChangePIN(HAPPLICATION hApplication, ULONG ulPINType, LPSTR szOldPin,
                               LPSTR szNewPin, ULONG *pulRetryCount) {
    return wall([&]() -> ULONG {
        std::shared_ptr<AppObj> a;
        if (ULONG rv = withApp(hApplication, "SKF_ChangePIN", &a)) return rv;
        if (ulPINType != ADMIN_TYPE && ulPINType != USER_TYPE) return SAR_USER_TYPE_INVALID;
        WipedString oldPin, newPin;
        if (!pinText(szOldPin, &oldPin.s) || !pinText(szNewPin, &newPin.s)) return SAR_INVALIDPARAMERR;
        return writeKey(*a->conn, [&](KeyState &k, bool &dirty) -> ULONG {
            App *app = k.appByUid(a->appUid);
            if (!app) return SAR_INVALIDHANDLEERR;
            // The new PIN's length is checked before the old PIN is tried, so an unusable new PIN
            // costs no try.
            if (newPin.s.size() < k.pinMin || newPin.s.size() > k.pinMax) return SAR_PIN_LEN_RANGE;
            // A wrong old PIN returns from here with dirty already set by checkPin, so the lowered
            // count is not lost.
            if (ULONG rv = checkPin(k, *app, ulPINType, oldPin.s, dirty, pulRetryCount)) return rv;
            Pin &p = pinOf(*app, ulPINType);
            // The new PIN takes over the retry limit of the old one and no longer counts as the
            // default. The connection's roles are not touched.
            Pin fresh = makePin(newPin.s, p.max);
            fresh.isDefault = false;
            p = fresh;
            dirty = true;
            if (pulRetryCount) *pulRetryCount = p.remain;
            return SAR_OK;
        });
    });
}

SKF_EXPORT ULONG SKF_GetPINInfo(HAPPLICATION hApplication, ULONG ulPINType,
                                ULONG *pulMaxRetryCount, ULONG *pulRemainRetryCount,
                                BOOL *pbDefaultPin) {
    return wall([&]() -> ULONG {
        std::shared_ptr<AppObj> a;
        if (ULONG rv = withApp(hApplication, "SKF_GetPINInfo", &a)) return rv;
        if (ulPINType != ADMIN_TYPE && ulPINType != USER_TYPE) return SAR_USER_TYPE_INVALID;
        // All three outputs are required; there is no partial query. No login is needed.
        if (!pulMaxRetryCount || !pulRemainRetryCount || !pbDefaultPin) return SAR_INVALIDPARAMERR;
        return readKey(*a->conn, [&](const KeyState &k) -> ULONG {
            const App *app = k.appByUid(a->appUid);
            if (!app) return SAR_INVALIDHANDLEERR;
            const Pin &p = pinOf(*app, ulPINType);
            *pulMaxRetryCount = p.max;
            *pulRemainRetryCount = p.remain;
            *pbDefaultPin = p.isDefault ? TRUE : FALSE;
            return SAR_OK;
        });
    });
}

SKF_EXPORT ULONG SKF_UnblockPIN(HAPPLICATION hApplication, LPSTR szAdminPIN, LPSTR szNewUserPIN,
                                ULONG *pulRetryCount) {
    return wall([&]() -> ULONG {
        std::shared_ptr<AppObj> a;
        if (ULONG rv = withApp(hApplication, "SKF_UnblockPIN", &a)) return rv;
        WipedString adminPin, newPin;
        if (!pinText(szAdminPIN, &adminPin.s) || !pinText(szNewUserPIN, &newPin.s))
            return SAR_INVALIDPARAMERR;
        return writeKey(*a->conn, [&](KeyState &k, bool &dirty) -> ULONG {
            App *app = k.appByUid(a->appUid);
            if (!app) return SAR_INVALIDHANDLEERR;
            if (newPin.s.size() < k.pinMin || newPin.s.size() > k.pinMax) return SAR_PIN_LEN_RANGE;
            // The admin PIN authorises this call, so a wrong one uses up an admin try, and
            // pulRetryCount reports admin tries, not those of the user PIN.
            if (ULONG rv = checkPin(k, *app, ADMIN_TYPE, adminPin.s, dirty, pulRetryCount)) return rv;
            // The user PIN is replaced as a whole and keeps its own limit. No role is granted, so
            // the user still has to log in with SKF_VerifyPIN.
            Pin fresh = makePin(newPin.s, app->user.max);
            fresh.isDefault = false;
            app->user = fresh;
            dirty = true;
            return SAR_OK;
        });
    });
}

// Drops the admin and user roles together, but only for this application on this connection. The
// key state, including the retry counts, is not opened.
SKF_EXPORT ULONG SKF_ClearSecureState(HAPPLICATION hApplication) {
    return wall([&]() -> ULONG {
        std::shared_ptr<AppObj> a;
        if (ULONG rv = withApp(hApplication, "SKF_ClearSecureState", &a)) return rv;
        setRoles(*a->conn, a->appUid, 0);
        return SAR_OK;
    });
}

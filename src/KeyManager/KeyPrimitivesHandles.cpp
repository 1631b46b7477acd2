// Look-ups of the daemon's key handles for the key primitives. A missing
// handle is logged and reported before any call reaches the key.
#include "KeyManager/KeyPrimitivesSupport.h"
#include "Logger/Logger.h"

namespace keyprimitives {

DEVHANDLE deviceOrLog() {
    DEVHANDLE device = deviceHandles.hDev.load();
    if (device == nullptr) QLOG(CRYPTO, "No %s available.", "device");
    return device;
}

HAPPLICATION applicationOrLog() {
    HAPPLICATION application = deviceHandles.hApp.load();
    if (application == nullptr) QLOG(CRYPTO, "No %s available.", "application");
    return application;
}

HCONTAINER containerOrLog(ULONG role) {
    // Nothing opens an administrator container, so role 0 always ends here
    // with "no container".
    HCONTAINER container =
        role == 0 ? deviceHandles.hAdminCntr.load() : deviceHandles.hUserCntr.load();
    if (container == nullptr) QLOG(CRYPTO, "No %s available.", "container");
    return container;
}

HCONTAINER userContainerOrLog() { return containerOrLog(1); }

}  // namespace keyprimitives

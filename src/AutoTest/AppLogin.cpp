#include "AutoTest/AppLogin.h"

#include "KeyManager/DeviceHandles.h"

// Binds the shared login to the key application handle as it stands at the call.
ResultCode loginApplication(ROLETYPE role, ApplicationLoginScope &login) {
    return ApplicationLoginScope::open(role, deviceHandles.hApp.load(),
                                       ApplicationLoginScope::OnEnd::ClearState, login);
}

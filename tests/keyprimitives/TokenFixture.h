// A simulated key in a temporary token folder, prepared through the SKF calls
// as the daemon's provisioning leaves it: device authentication, the
// application with both PINs verified, the user container with a signing
// pair made in the key and an encryption pair imported by envelope. The
// handles are placed in deviceHandles for the primitives to borrow.
#pragma once

#include <gtest/gtest.h>

#include "OsslSm2.h"
#include "SimulatedKey.h"
#include "skf/skf.h"

struct TokenKey : SimulatedKey {
    HCONTAINER container = nullptr;
    ECCPUBLICKEYBLOB signKey{};
    Pkey encKey;  // the imported encryption pair, private part known to the test
};

// The key of this test process (made on first use).
TokenKey &tokenKey();

// Restores the borrowed handles when a test has cleared some of them.
class HandlesRestorer {
  public:
    HandlesRestorer();
    ~HandlesRestorer();

  private:
    DEVHANDLE device_;
    HAPPLICATION application_;
    HCONTAINER adminContainer_;
    HCONTAINER userContainer_;
};

using LogCapture = StdoutCapture;

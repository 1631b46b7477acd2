// A simulated key in a temporary token folder, prepared through the SKF calls
// as the daemon's provisioning leaves it: device authentication, the
// application with both PINs verified, the user container with a signing
// pair made in the key and an encryption pair imported by envelope. The
// handles are placed in deviceHandles for the primitives to borrow.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "OsslSm2.h"
#include "skf/skf.h"

struct TokenKey {
    std::string root;
    std::string serial = "PRIMS0KEY0000001";
    DEVHANDLE device = nullptr;
    HAPPLICATION application = nullptr;
    HCONTAINER container = nullptr;
    ECCPUBLICKEYBLOB signKey{};
    Pkey encKey;  // the imported encryption pair, private part known to the test
};

// The key of this test process (made on first use).
TokenKey &tokenKey();

// Runs the token tool (SKF_TOKEN_TOOL) on the token folder with the given arguments;
// its exit status.
int tokenTool(const std::string &arguments);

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

// Everything written to standard output while the capture is alive.
class LogCapture {
  public:
    LogCapture();
    ~LogCapture();
    const std::string &text();
    bool has(const std::string &category, const std::string &message);

  private:
    bool open_ = true;
    std::string text_;
};

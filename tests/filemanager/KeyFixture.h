// A simulated key in a temporary token folder, holding the module's
// application as provisioning leaves it: two known PINs, both PIN archives
// written through recordPinCode, no login open. Each test process makes its
// own key (ctest runs every test in a process of its own).
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "SimulatedKey.h"
#include "skf/skf.h"

using ModuleKey = SimulatedKey;

constexpr const char *TEST_ADMIN_PIN = "Adm1nPinAbcdefgh";
constexpr const char *TEST_USER_PIN = "Us3rPinAbcdefghi";
constexpr const char *TEST_ADMIN_ACCOUNT = "ADMIN0SERIAL0001";

// The key of this process (made on first use); also sets deviceHandles and
// adminAccountName.
ModuleKey &moduleKey();

// Removes both account files (under an administrator login of its own), so
// that a test starts with no accounts.
void eraseAccountFiles();

// Presents a PIN directly, bypassing the daemon's code (for checks).
ULONG rawVerify(ULONG role, const char *pin);
// The file's bytes read with the key's calls under whatever login is open;
// the key's code on failure.
ULONG rawRead(const std::string &name, std::vector<uint8_t> &content);
// Names of the application's files.
std::vector<std::string> fileNames();

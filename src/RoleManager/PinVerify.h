// Presenting a role's PIN to the key application.
#pragma once

#include <cstdint>
#include <vector>

#include "Session/RoleType.h"
#include "skf/skf.h"
#include "util/ResultCode.h"

// Plain (hashed false): pin holds the PIN itself. Hashed: pin holds the SM3
// digest of salt followed by the PIN, computed by a peer; the stored PIN is
// checked against it and then presented. The key's code comes back unchanged
// (0x0A000024 wrong PIN, 0x0A000025 locked); remainingTries may be null.
ResultCode verifyPIN(ROLETYPE role, const std::vector<uint8_t> &pin, HAPPLICATION application,
                     bool hashed, const std::vector<uint8_t> &salt, ULONG *remainingTries);

// The SM3 digest of salt followed by pin, computed by the daemon's key.
ResultCode calculateSM3Digest(const std::vector<uint8_t> &salt, const std::vector<uint8_t> &pin,
                              std::vector<uint8_t> &digest);

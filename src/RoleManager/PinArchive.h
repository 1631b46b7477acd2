// The PIN archives: the application's two PINs, generated at provisioning and
// kept in the key so that the daemon can log in to its own application. An
// archive is readable by anyone (the PIN is needed before any login), so the
// bytes are offset by position rather than stored as typed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Session/RoleType.h"
#include "skf/skf.h"
#include "util/ResultCode.h"

// Archive bytes of a PIN and back: byte i = (PIN byte i + i + offset) mod 256.
std::vector<uint8_t> scramblePin(const std::string &pin);
std::string unscramblePin(const std::vector<uint8_t> &archive);
// Whether bytes are a whole archive: a PIN of PIN_CHARSET characters, and not
// bytes all alike, as a key leaves a file that was created but not written.
bool isWholePinArchive(const std::vector<uint8_t> &archive);

// Writes the role's archive, replacing an existing one (crash safe: a reader
// finds the old or the new archive). The key's code when the old archive
// cannot be deleted, 1 when the new one cannot be written (also for a PIN
// outside PIN_CHARSET).
ResultCode recordPinCode(ROLETYPE role, const std::string &pin, HAPPLICATION application);
// Reads the role's PIN into pin (replacing its content).
ResultCode getPinCode(ROLETYPE role, std::vector<uint8_t> &pin, HAPPLICATION application);

// Keeps the daemon's memory (keys, passwords, PINs in flight) to itself.
#pragma once

// Marks the process not dumpable and sets its core-size limit to 0: a crash
// writes no core, and other processes of the same user can neither attach to it
// nor read its memory. Kept across fork, so the background daemon has it too.
// False when either step failed.
bool keepMemoryPrivate();

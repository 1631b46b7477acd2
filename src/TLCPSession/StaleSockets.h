// Socket files of tunnels whose daemon ended without closing them (a kill, a
// crash) stay behind in the shared folder, where nothing else removes them.
// At start-up the daemon removes those it can prove are its own and dead, and
// leaves everything else, including whatever it cannot judge.
#pragma once

#include <chrono>
#include <string>

// A socket younger than this may belong to a tunnel being set up right now.
constexpr std::chrono::seconds STALE_SOCKET_MIN_AGE{60};

// Removes, from folder, the files named as the daemon names tunnel sockets
// (its prefix, 8 characters of the name alphabet, the send or receive suffix)
// that are sockets owned by this process's user, have no other link, were made
// at least minAge ago, and refuse a connection (nobody listens). Nothing is
// removed from a folder that others may write to without the sticky bit.
// Answers the number of files removed.
size_t removeStaleTunnelSocketsIn(const std::string &folder,
                                  std::chrono::seconds minAge = STALE_SOCKET_MIN_AGE);
// The same in the folder where tunnels put their sockets.
size_t removeStaleTunnelSockets();

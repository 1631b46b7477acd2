// The RPC server as the daemon's main thread runs it.
#pragma once

#include <cstdint>
#include <string>

// Serves on host:port until stopServing; 0 after a stop, non-zero when the
// server could not be started.
int serveRpc(const std::string &host, uint16_t port);
// Makes serveRpc return; a stop asked for before serving starts is kept.
void stopServing();

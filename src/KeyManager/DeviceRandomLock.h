// Device authentication encrypts the random value last drawn on the daemon's
// connection, so no other draw may come between its challenge and SKF_DevAuth.
// Every random draw on deviceHandles.hDev and devAuth's draw-and-authenticate
// pair hold this one lock.
#pragma once

#include <mutex>

std::unique_lock<std::mutex> lockDeviceRandom();

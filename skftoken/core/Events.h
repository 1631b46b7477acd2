// Insert and pull events, broadcast to every process through the events log.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace skft {

// Takes this process's cursor (end of the log) the first time it is called.
void startEventCursor();

enum class WaitResult { Event, Cancelled, Error };
struct DevEvent {
    std::string serial;
    uint32_t code = 0;
};

// Blocks until the next event after the cursor. The event is used up only when
// its serial and terminator fit in `capacity` bytes; otherwise it stays next.
WaitResult waitEvent(DevEvent *ev, std::size_t capacity, bool *fits);
void cancelEventWaits();

}  // namespace skft

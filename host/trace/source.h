// SPDX-License-Identifier: Apache-2.0
// Where the ring is read from: memory that holds still (a RAM image, a
// core), read once; or a running target behind a GDB server, drained again
// and again. On an all-stop server each drain is one brief halt with the
// reads in one pipelined batch (velto top's batch reads); on a server in
// non-stop mode the target is never halted.
#ifndef VELTO_HOST_TRACE_SOURCE_H
#define VELTO_HOST_TRACE_SOURCE_H

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>

#include "host/gdb/client.h"
#include "host/memory_source.h"
#include "host/target.h"
#include "host/trace/ring.h"

namespace velto::trace {

// The control block's address: the program's VT_CONTROL_SYMBOL.
Result<uint32_t> ControlAddress(const SymbolSource& symbols);

Result<Control> ReadControl(MemorySource& memory, uint32_t address);

// What the ring holds: its newest capacity slots (fewer before it first
// wrapped). A flight recorder's overwritten events are a gap before them.
struct Held {
    Control control;
    Chunk chunk;
};
Result<Held> ReadHeld(MemorySource& memory, uint32_t controlAddress);

struct DrainStep {
    Control control;
    Chunk chunk;
    double fill = 0;  // the share of the ring the drain found in use (0..1)
    bool halted = false;
    double pausedMs = 0;  // from the halt to the resume
    uint64_t roundTrips = 0;
    uint64_t bytes = 0;
    std::optional<std::string> stopped;  // the target had stopped on its own
};

class Drain {
  public:
    Drain(gdb::Client& client, uint32_t controlAddress)
        : client_(client), control_(controlAddress) {}

    // One drain. whileHeld runs on the stretch read before the target is
    // resumed (the names it needs are read then); the target runs
    // afterwards whatever happened, unless the link itself failed.
    // whileHeld fills heads with the stream index of each event's first
    // slot (Decode's heads).
    using WhileHeld = std::function<Status(const Chunk&, std::vector<uint64_t>& heads)>;
    Result<DrainStep> Next(const WhileHeld& whileHeld);
    // Where the next drain starts; the first drain takes what the ring holds.
    bool started() const { return started_; }

  private:
    Result<DrainStep> Read(const WhileHeld& whileHeld);

    gdb::Client& client_;
    uint32_t control_;
    std::optional<Control> ring_;  // as the last drain found it
    bool started_ = false;
    uint64_t next_ = 0;           // stream index of the next slot to read
    uint32_t dropped_ = 0;        // the recorder's count at the last drain
    uint64_t expected_ = 64;      // slots the next drain is likely to find
    std::deque<uint64_t> heads_;  // events seen still in the ring (flight mode)
};

// The drain interval for the fill a drain found: aims at a ring half
// full at each drain (few halts, room for a burst twice the rate), within
// [least, most].
std::chrono::duration<double> NextInterval(std::chrono::duration<double> interval, double fill,
                                           std::chrono::duration<double> least,
                                           std::chrono::duration<double> most);

}  // namespace velto::trace

#endif

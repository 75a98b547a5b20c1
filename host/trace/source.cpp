// SPDX-License-Identifier: Apache-2.0
#include "host/trace/source.h"

#include <algorithm>
#include <array>

#include "host/top/batch_read.h"
#include "host/top/hold.h"
#include "host/trace/names.h"

namespace velto::trace {
namespace {

// The byte ranges of slots [from, from + count) in the ring (two when they
// wrap).
std::vector<ByteRange> SlotRanges(const Control& c, uint64_t from, uint64_t count) {
    // Each pass stops at the ring's end and the next starts again at its front. With capacity 8,
    // from 6 and count 5 the ranges hold slots 6 to 7, then 0 to 2. Cutting `from` to 32 bits does
    // not change the position, since the capacity is a power of two.
    std::vector<ByteRange> out;
    const uint32_t mask = c.capacity - 1;
    while (count > 0) {
        const uint32_t at = static_cast<uint32_t>(from) & mask;
        const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(count, c.capacity - at));
        out.push_back({c.buffer + at * VT_SLOT_SIZE, n * VT_SLOT_SIZE});
        from += n;
        count -= n;
    }
    return out;
}

Result<std::vector<Slot>> SlotsFrom(MemorySource& memory, const Control& c, uint64_t from,
                                    uint64_t count) {
    std::vector<Slot> slots;
    slots.reserve(count);
    for (const ByteRange& r : SlotRanges(c, from, count)) {
        std::vector<uint8_t> bytes(r.size);
        auto got = memory.Read(r.address, bytes);
        if (!got) {
            return got.error();
        }
        // A short read fails the whole call; slots missing in the middle would put later ones at
        // wrong stream indices.
        if (*got != bytes.size()) {
            return MakeError(Errc::kInput,
                             "the trace ring at " + Hex(r.address) + " cannot be read whole");
        }
        auto part = SlotsFromBytes(bytes);
        slots.insert(slots.end(), part.begin(), part.end());
    }
    return slots;
}

}  // namespace

Result<uint32_t> ControlAddress(const SymbolSource& symbols) {
    auto control = symbols.Global(VT_CONTROL_SYMBOL);
    // A symbol with address 0 is treated like one that is absent.
    if (!control || control->value == 0) {
        return MakeError(Errc::kNotFound, std::string("the program has no trace recorder (no ") +
                                              VT_CONTROL_SYMBOL + "): link firmware/trace/");
    }
    return control->value;
}

Result<Control> ReadControl(MemorySource& memory, uint32_t address) {
    std::array<uint8_t, VT_CONTROL_SIZE> bytes{};
    auto got = memory.Read(address, bytes);
    if (!got) {
        return got.error();
    }
    // The array starts zeroed, so a short read let through could pass as a block with zero fields.
    if (*got != bytes.size()) {
        return MakeError(Errc::kInput, "the trace control block cannot be read");
    }
    return ParseControl(bytes);
}

// Reads the whole ring from memory and writes nothing back. The read index is not consulted, so
// slots a streaming host has already taken are included.
Result<Held> ReadHeld(MemorySource& memory, uint32_t controlAddress) {
    auto control = ReadControl(memory, controlAddress);
    if (!control) {
        return control.error();
    }
    Held h;
    h.control = *control;
    const Control& c = h.control;
    // With capacity 1024 and write index 1500 the ring has wrapped: count is 1024 and the first
    // slot has stream index 476. At write index 300 with nothing dropped, all 300 slots are read
    // from index 0.
    const bool wrapped = c.writeIndex > c.capacity || (c.mode == VT_MODE_FLIGHT && c.dropped > 0);
    const uint64_t count = wrapped ? c.capacity : std::min(c.writeIndex, c.capacity);
    h.chunk.first = uint64_t{c.writeIndex} - count;
    h.chunk.atOldestEdge = wrapped;
    // In flight mode the dropped events are older than the slots held, so their gap goes in front
    // of them.
    if (c.mode == VT_MODE_FLIGHT) {
        h.chunk.lost = c.dropped;
    }
    auto slots = SlotsFrom(memory, c, h.chunk.first, count);
    if (!slots) {
        return slots.error();
    }
    h.chunk.slots = std::move(*slots);
    h.chunk.highAtStart = HighAtStart(h.chunk.slots, c.timeHigh);
    return h;
}

// Read runs inside the hold and leaves its result in `step`. That is set only when Read succeeded,
// so the hold's error must be ruled out before it is used.
Result<DrainStep> Drain::Next(const WhileHeld& whileHeld) {
    std::optional<DrainStep> step;
    auto hold = top::WhileHeld(client_, [&]() -> Status {
        auto read = Read(whileHeld);
        if (!read) {
            return read.error();
        }
        step = std::move(*read);
        return {};
    });
    if (!hold) {
        return hold.error();
    }
    step->halted = hold->halted;
    step->pausedMs = hold->pausedMs;
    step->roundTrips = hold->roundTrips;
    step->bytes = hold->bytes;
    step->stopped = std::move(hold->stopped);
    return std::move(*step);
}

Result<DrainStep> Drain::Read(const WhileHeld& whileHeld) {
    // One batch: the control block and the slots the drain expects to
    // find; a second only when more came than expected (or on the first).
    std::vector<ByteRange> ranges{{control_, VT_CONTROL_SIZE}};
    // The first drain does not yet know where the ring lies and asks for the control block alone.
    if (started_ && ring_) {
        for (const ByteRange& r :
             SlotRanges(*ring_, next_, std::min<uint64_t>(expected_, ring_->capacity))) {
            ranges.push_back(r);
        }
    }
    top::Fetched fetched;
    if (auto st = top::ReadBatch(client_, ranges, fetched); !st) {
        return st.error();
    }
    const auto bytes = fetched.Get(control_, VT_CONTROL_SIZE);
    if (!bytes) {
        return MakeError(Errc::kInput, "the trace control block cannot be read");
    }
    auto parsed = ParseControl(*bytes);
    if (!parsed) {
        return parsed.error();
    }
    const Control c = *parsed;
    // next_ and heads_ count slots of the earlier ring and mean nothing in one of another place or
    // size.
    if (started_ && ring_ && (ring_->capacity != c.capacity || ring_->buffer != c.buffer)) {
        return MakeError(Errc::kInput,
                         "the trace ring moved or changed its size (the target "
                         "restarted?)");
    }
    ring_ = c;
    DrainStep step;
    step.control = c;
    const uint64_t cap = c.capacity;
    uint64_t w = 0, from = 0;
    bool edge = false, overflow = false;
    // The first drain takes what the ring holds: in streaming mode the unread slots (write index
    // 100, read index 90 gives 10 from index 90), in flight mode up to a full ring.
    if (!started_) {
        w = c.writeIndex;
        uint64_t held;
        if (c.streaming()) {
            held = std::min<uint64_t>(static_cast<uint32_t>(c.writeIndex - c.readIndex), cap);
        } else {
            const bool wrapped = w > cap || c.dropped > 0;
            held = wrapped ? cap : w;
            edge = wrapped;
        }
        from = w - held;
    } else {
        // Extends the 32-bit write index to the 64-bit stream. With next_ 0xFFFFFFF0 and write
        // index 0x10 the unsigned difference is 0x20, so w becomes 0x100000010. This holds while
        // fewer than 2^32 slots are written between drains.
        w = next_ + static_cast<uint32_t>(c.writeIndex - static_cast<uint32_t>(next_));
        from = next_;
        if (w - from > cap) {
            if (c.streaming()) {
                return MakeError(Errc::kInput,
                                 "the trace ring holds more than its capacity (write index " +
                                     std::to_string(c.writeIndex) + ", read index " +
                                     std::to_string(c.readIndex) + ")");
            }
            // The slots from next_ up to here were overwritten. With capacity 1024, next_ 1000 and
            // w 3000, reading resumes at 1976.
            from = w - cap;
            edge = overflow = true;
        }
    }
    const uint64_t count = w - from;
    std::vector<ByteRange> missing;
    const std::vector<ByteRange> wanted = SlotRanges(c, from, count);
    std::vector<uint8_t> buf;
    for (const ByteRange& r : wanted) {
        buf.resize(r.size);
        // Only tests whether the first batch covers the range; the copy that is kept comes later.
        // A range covered in part is fetched again whole.
        if (fetched.Copy(r.address, buf) != r.size) {
            missing.push_back(r);
        }
    }
    if (!missing.empty()) {
        if (auto st = top::ReadBatch(client_, missing, fetched); !st) {
            return st.error();
        }
    }
    step.chunk.slots.reserve(count);
    for (const ByteRange& r : wanted) {
        buf.resize(r.size);
        if (fetched.Copy(r.address, buf) != r.size) {
            return MakeError(Errc::kInput,
                             "the trace ring at " + Hex(r.address) + " cannot be read");
        }
        const auto part = SlotsFromBytes(buf);
        step.chunk.slots.insert(step.chunk.slots.end(), part.begin(), part.end());
    }
    // A flight recorder that passed what was read last: the events lost are
    // those it overwrote less those already seen.
    uint64_t overwrittenSeen = 0;
    // Index h is gone once slot h + cap has been written: with capacity 1024 and w 3000, head 1975
    // goes and 1976 stays. This runs on every drain, overflow or not, because dropped_ also moves
    // on each time and both must cover the same span.
    while (!heads_.empty() && heads_.front() + cap < w) {
        heads_.pop_front();
        ++overwrittenSeen;
    }
    if (overflow) {
        // The unsigned difference stays right when the counter wraps. If dropped went from 500 to
        // 800 and 120 of those events had been read before, 180 are lost.
        const uint32_t delta = c.dropped - dropped_;
        step.chunk.lost = delta > overwrittenSeen ? delta - overwrittenSeen : 0;
    }
    step.chunk.first = from;
    step.chunk.atOldestEdge = edge;
    step.chunk.highAtStart = HighAtStart(step.chunk.slots, c.timeHigh);
    std::vector<uint64_t> heads;
    // Must come before the read index is written: after that the recorder may reuse the slots. If
    // the callback fails, they stay unread in the ring and next_ does not move.
    if (auto st = whileHeld(step.chunk, heads); !st) {
        return st.error();
    }
    if (!c.streaming()) {
        for (uint64_t h : heads) {
            // Keeps at most one ring's worth of heads, the oldest leaving first.
            if (heads_.size() >= cap) {
                heads_.pop_front();
            }
            heads_.push_back(h);
        }
    } else if (count > 0) {
        // The recorder's index has 32 bits, so the low half of w is written, least significant
        // byte first. With nothing drained the write is skipped.
        const uint32_t read = static_cast<uint32_t>(w);
        const std::array<uint8_t, 4> le{static_cast<uint8_t>(read), static_cast<uint8_t>(read >> 8),
                                        static_cast<uint8_t>(read >> 16),
                                        static_cast<uint8_t>(read >> 24)};
        if (auto st = client_.Write(control_ + VT_OFF_READ_INDEX, le); !st) {
            return MakeError(
                st.error().code,
                "cannot hand the drained slots back to the recorder: " + st.error().message);
        }
    }
    // Measures how full the ring was before this drain. In flight mode it is the share that is
    // new, which reaches 1 when the recorder has passed the last read.
    step.fill = c.streaming()
                    ? static_cast<double>(static_cast<uint32_t>(c.writeIndex - c.readIndex)) / cap
                    : static_cast<double>(count) / cap;
    // Asks for a quarter more than this drain found, and at least 16, so a steady rate needs one
    // batch: 100 slots now means 125 requested next time.
    expected_ = std::max<uint64_t>(16, count + count / 4);
    next_ = w;
    dropped_ = c.dropped;
    started_ = true;
    return step;
}

// Scales the interval so that the next drain finds the ring about half full. Fill 0.8 gives factor
// 0.625, so 100 ms becomes 62.5 ms; fill 0.1 would give 5 but is held to 2. An empty ring doubles
// the interval without dividing by zero. `least` must not exceed `most`, as std::clamp requires.
std::chrono::duration<double> NextInterval(std::chrono::duration<double> interval, double fill,
                                           std::chrono::duration<double> least,
                                           std::chrono::duration<double> most) {
    constexpr double kAim = 0.5;
    const double factor = fill <= 0 ? 2.0 : std::clamp(kAim / fill, 0.25, 2.0);
    return std::clamp(interval * factor, least, most);
}

}  // namespace velto::trace

// SPDX-License-Identifier: Apache-2.0
#include "host/trace/ring.h"

#include <bit>

#include "host/trace/decode.h"

namespace velto::trace {
namespace {

// Turns raw target bytes into checked control fields, slots and, in Decode, events with full
// timestamps. Callers parse the control block first, read the slots it describes, walk them back
// with HighAtStart to get the time's high part at the front, then pass the stretch forward through
// Decode. That forward pass replaces the high part at each TIME_HIGH slot, so a wrong starting
// value would shift the times up to the first such slot. DecodeCounts belongs to the caller and
// carries totals and the last time from one stretch to the next.
uint32_t Word(std::span<const uint8_t> b, std::size_t at) {
    // Each byte is widened to unsigned before its shift; as a plain int, a top byte of 0x80 or
    // more would be shifted into the sign bit.
    return uint32_t{b[at]} | uint32_t{b[at + 1]} << 8 | uint32_t{b[at + 2]} << 16 |
           uint32_t{b[at + 3]} << 24;
}

uint16_t Half(std::span<const uint8_t> b, std::size_t at) {
    return static_cast<uint16_t>(b[at] | b[at + 1] << 8);
}

}  // namespace

Result<Control> ParseControl(std::span<const uint8_t> b) {
    // Word and Half check no bounds, so this test must stay ahead of the field reads.
    if (b.size() < VT_CONTROL_SIZE) {
        return MakeError(Errc::kInput, "the trace control block is cut short");
    }
    Control c;
    c.magic = Word(b, VT_OFF_MAGIC);
    c.version = Half(b, VT_OFF_VERSION);
    c.slotSize = Half(b, VT_OFF_SLOT_SIZE);
    c.capacity = Word(b, VT_OFF_CAPACITY);
    c.buffer = Word(b, VT_OFF_BUFFER);
    c.writeIndex = Word(b, VT_OFF_WRITE_INDEX);
    c.readIndex = Word(b, VT_OFF_READ_INDEX);
    c.mode = Word(b, VT_OFF_MODE);
    c.dropped = Word(b, VT_OFF_DROPPED);
    c.timestampHz = Word(b, VT_OFF_TIMESTAMP_HZ);
    c.timeHigh = Word(b, VT_OFF_TIME_HIGH);
    c.flags = Word(b, VT_OFF_FLAGS);
    // Zero is told apart from a wrong magic so that callers can treat a recorder that has not
    // started (kNotFound) differently from a corrupt block (kInput).
    if (c.magic == 0) {
        return MakeError(Errc::kNotFound,
                         "the trace recorder has not started (its control block is zero)");
    }
    if (c.magic != VT_MAGIC) {
        return MakeError(Errc::kInput, "the trace control block has no valid magic");
    }
    if (c.version != VT_FORMAT_VERSION) {
        return MakeError(Errc::kInput, "the trace format version " + std::to_string(c.version) +
                                           " is not known (this velto reads version " +
                                           std::to_string(VT_FORMAT_VERSION) + ")");
    }
    if (c.slotSize != VT_SLOT_SIZE) {
        return MakeError(Errc::kInput,
                         "the trace slot size " + std::to_string(c.slotSize) + " is not 8");
    }
    // The power of two is what lets stream indices be turned into ring positions with the mask
    // capacity - 1.
    if (c.capacity == 0 || !std::has_single_bit(c.capacity) || c.capacity > kMaxCapacity) {
        return MakeError(Errc::kInput, "the trace ring's capacity " + std::to_string(c.capacity) +
                                           " is not a power of two up to " +
                                           std::to_string(kMaxCapacity));
    }
    if (c.mode != VT_MODE_STREAMING && c.mode != VT_MODE_FLIGHT) {
        return MakeError(Errc::kInput,
                         "the trace mode " + std::to_string(c.mode) + " is not known");
    }
    if (c.timestampHz == 0) {
        return MakeError(Errc::kInput, "the trace timestamp frequency is 0");
    }
    // The sum is taken on 64 bits because it may reach 2^32. A ring that ends exactly there
    // passes: buffer 0xFFFFF000 with 512 slots of 8 bytes does, with 1024 slots it does not.
    if (uint64_t{c.buffer} + uint64_t{c.capacity} * VT_SLOT_SIZE > (uint64_t{1} << 32)) {
        return MakeError(Errc::kInput, "the trace ring passes the end of the address space");
    }
    return c;
}

std::vector<Slot> SlotsFromBytes(std::span<const uint8_t> bytes) {
    // The division rounds down, so bytes after the last whole slot are ignored.
    std::vector<Slot> slots(bytes.size() / VT_SLOT_SIZE);
    for (std::size_t i = 0; i < slots.size(); ++i) {
        slots[i] = {Word(bytes, i * 8), Word(bytes, i * 8 + 4)};
    }
    return slots;
}

// Going back over a TIME_HIGH pair undoes it: the head's word1 is the new high part, its ARG's
// word1 the one before. With highAtEnd 6 and slots READY, TIME_HIGH(6), ARG(5), SWITCH, the walk
// meets the ARG and returns 5. Without such a pair, or without slots, highAtEnd is returned
// unchanged.
uint32_t HighAtStart(std::span<const Slot> slots, uint32_t highAtEnd) {
    uint32_t high = highAtEnd;
    // A TIME_HIGH head with its ARG after it; a head at the newest edge has
    // no ARG in the stretch (it cannot be published so) and changes nothing.
    for (std::size_t i = slots.size(); i-- > 1;) {
        if (slots[i].type() == VT_EV_ARG && slots[i - 1].type() == VT_EV_TIME_HIGH) {
            high = slots[i].word1;
            --i;
        }
    }
    return high;
}

std::string Events(uint64_t count) {
    return std::to_string(count) + (count == 1 ? " event" : " events");
}

const char* KindName(Kind kind) {
    switch (kind) {
        case Kind::kSwitch:
            return "switch";
        case Kind::kIsrEnter:
            return "isr_enter";
        case Kind::kIsrExit:
            return "isr_exit";
        case Kind::kReady:
            return "ready";
        case Kind::kCreate:
            return "create";
        case Kind::kDelete:
            return "delete";
        case Kind::kRename:
            return "rename";
        case Kind::kMark:
            return "mark";
        case Kind::kMarkText:
            return "mark_text";
        case Kind::kGap:
            return "dropped";
    }
    // Reached only by a value outside the enumeration; the switch has no default.
    return "unknown";
}

// Events reach `each` in slot order, after a gap for chunk.lost if there is one. `heads`, when
// given, gets the stream index of each slot that begins an event, even one later counted as
// invalid.
void Decode(const Chunk& chunk, DecodeCounts& counts, const std::function<void(const Event&)>& each,
            std::vector<uint64_t>* heads) {
    uint32_t high = chunk.highAtStart;
    const std::span<const Slot> s = chunk.slots;
    auto emit = [&](Event e) {
        // lastTime outlives the call, so a step backwards between two stretches is counted too.
        // The event is still delivered.
        if (counts.any && e.time < counts.lastTime) {
            ++counts.timeBackwards;
        }
        counts.any = true;
        counts.lastTime = e.time;
        ++counts.events;
        // Gaps from chunk.lost and from DROPPED slots both pass here, so gapped sums the two.
        if (e.kind == Kind::kGap) {
            counts.gapped += e.value;
        }
        each(e);
    };
    // high is captured by reference, so times follow each TIME_HIGH as it is decoded. With high 1
    // and low 5 the time is (1 << 24) | 5 = 16777221.
    auto at = [&](std::size_t i) { return (uint64_t{high} << 24) | s[i].low(); };
    std::size_t i = 0;
    if (chunk.lost != 0) {
        // A chunk may carry a loss and no slots; its gap then takes the last time seen. The count
        // is capped at 32 bits rather than cut to its low bits.
        emit({chunk.first, s.empty() ? counts.lastTime : at(0), Kind::kGap, 0,
              static_cast<uint32_t>(std::min<uint64_t>(chunk.lost, 0xFFFFFFFFu)), 0});
    }
    // Only at an overwritten edge is a leading ARG expected. Elsewhere it falls to the default
    // case and counts as invalid.
    if (chunk.atOldestEdge) {
        while (i < s.size() && s[i].type() == VT_EV_ARG) {
            ++counts.skippedEdge;
            ++i;
        }
    }
    counts.slots += s.size();
    for (; i < s.size(); ++i) {
        const Slot& slot = s[i];
        const uint32_t type = slot.type();
        const uint64_t index = chunk.first + i;
        // What a flight recorder counts when it overwrites: events, not its
        // own escapes and gap slots.
        if (heads && type != VT_EV_ARG && type != VT_EV_TIME_HIGH && type != VT_EV_DROPPED &&
            type != VT_EV_EMPTY) {
            heads->push_back(index);
        }
        // Tested before the switch because a mark's id shares the type field, so its type is not
        // one fixed value.
        if (type & VT_EV_MARK) {
            emit({index, at(i), Kind::kMark, static_cast<uint8_t>(type & VT_MARK_ID_MAX),
                  slot.word1, 0});
            continue;
        }
        const bool twoSlots =
            type == VT_EV_CREATE || type == VT_EV_RENAME || type == VT_EV_TIME_HIGH;
        // Only the head is given up here. The slot after it is decoded on its own next, so one
        // broken pair does not hide the event that follows.
        if (twoSlots && (i + 1 >= s.size() || s[i + 1].type() != VT_EV_ARG)) {
            ++counts.invalid;
            continue;
        }
        switch (type) {
            case VT_EV_SWITCH:
                emit({index, at(i), Kind::kSwitch, 0, slot.word1, 0});
                break;
            case VT_EV_ISR_ENTER:
                emit({index, at(i), Kind::kIsrEnter, 0, slot.word1, 0});
                break;
            case VT_EV_ISR_EXIT:
                emit({index, at(i), Kind::kIsrExit, 0, slot.word1, 0});
                break;
            case VT_EV_READY:
                emit({index, at(i), Kind::kReady, 0, slot.word1, 0});
                break;
            case VT_EV_DELETE:
                emit({index, at(i), Kind::kDelete, 0, slot.word1, 0});
                break;
            case VT_EV_MARK_TEXT:
                emit({index, at(i), Kind::kMarkText, 0, slot.word1, 0});
                break;
            case VT_EV_DROPPED:
                emit({index, at(i), Kind::kGap, 0, slot.word1, 0});
                break;
            case VT_EV_CREATE:
            case VT_EV_RENAME:
                emit({index, at(i), type == VT_EV_CREATE ? Kind::kCreate : Kind::kRename, 0,
                      slot.word1, s[i + 1].word1});
                // Steps over the ARG already used; the loop would otherwise count it as invalid.
                ++i;
                break;
            case VT_EV_TIME_HIGH:
                // The escape itself is no event: the times after it carry it.
                high = slot.word1;
                ++i;
                break;
            default:
                ++counts.invalid;
                break;
        }
    }
}

}  // namespace velto::trace

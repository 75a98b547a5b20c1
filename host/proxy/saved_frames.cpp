// SPDX-License-Identifier: Apache-2.0
#include "host/proxy/saved_frames.h"

#include <algorithm>

#include "plugin/le_word.h"

namespace velto::proxy {
namespace {

// [sp + from, sp + to) clipped to the allowed range that holds sp; empty
// when none does.
ByteRange Part(uint32_t sp, uint32_t from, uint32_t to, std::span<const ByteRange> allowed) {
    for (const ByteRange& r : allowed) {
        // The first range holding sp decides, so a frame that runs past its end is cut there even
        // if another range adjoins it.
        if (sp < r.address || sp >= r.End())
            continue;
        // Added in 64 bits, so a stack pointer near the top of the address space cannot wrap. Both
        // ends are clamped: with sp 0x20000FF0, a range ending at 0x20001000 and from 0x20, begin
        // and end meet at 0x20001000 and the size is 0.
        const uint64_t begin = std::min<uint64_t>(uint64_t{sp} + from, r.End());
        const uint64_t end = std::min<uint64_t>(uint64_t{sp} + to, r.End());
        return {static_cast<uint32_t>(begin), static_cast<uint32_t>(end - begin)};
    }
    return {};
}

// Packets back to back: all of a stop's frames in one round trip.
constexpr std::size_t kDepth = 256;

// The stack pointers whose frame's kind word, already fetched, says the
// frame is the extended one.
Result<std::vector<uint32_t>> Extended(MemorySource& memory,
                                       std::span<const uint32_t> stackPointers,
                                       const FrameShape& shape) {
    std::vector<uint32_t> extended;
    for (uint32_t sp : stackPointers) {
        uint8_t kind[4] = {};
        auto n = memory.Read(sp + shape.kindOffset, kind);
        if (!n)
            return n.error();
        // A short read counts as not extended, while a failed one ends the whole pass.
        if (*n == 4 && shape.Extended(LE_Word(kind)))
            extended.push_back(sp);
    }
    return extended;
}

}  // namespace

Status FetchSavedFrames(gdb::MemoryCache& cache, std::span<const TaskThread> tasks,
                        uint32_t running, const FrameShape& shape,
                        std::span<const ByteRange> allowed, const gdb::LinkModel& link) {
    std::vector<uint32_t> sps;
    for (const TaskThread& t : tasks) {
        // One byte at sp is enough to test that some allowed range holds it.
        if (t.stackPointer != 0 && t.id != running && Part(t.stackPointer, 0, 1, allowed).size)
            sps.push_back(t.stackPointer);
    }
    const bool twoSteps = shape.kind != FrameShape::Kind::kFixed && shape.extended > shape.basic;
    // The most that reading every frame whole could waste. With basic 68, extended 200 and ten
    // tasks that is 1320 bytes, worth it if the link carries as much in one round trip.
    const uint64_t rest = uint64_t{shape.extended - (twoSteps ? shape.basic : 0)} * sps.size();
    const bool whole = !twoSteps || rest <= link.BytesPerRoundTrip();
    std::vector<ByteRange> first;
    for (uint32_t sp : sps)
        first.push_back(Part(sp, shape.unread, whole ? shape.extended : shape.basic, allowed));
    if (auto st = cache.Prefetch(first, kDepth); !st)
        return st;
    if (whole)
        return {};
    auto extended = Extended(cache, sps, shape);
    if (!extended)
        return extended.error();
    std::vector<ByteRange> second;
    // Starts where the first batch ended, so no byte is asked for twice.
    for (uint32_t sp : *extended)
        second.push_back(Part(sp, shape.basic, shape.extended, allowed));
    return cache.Prefetch(second, kDepth);
}

namespace {

constexpr uint32_t kPcEnd = (10 + 7) * 4;
// Byte 128, against 64 (kPcEnd - 4) in the basic frame: the 16 extra registers push the PC up by
// 64 bytes.
constexpr uint32_t kExtendedPc = (10 + 16 + 6) * 4;

}  // namespace

std::vector<ByteRange> SavedPcWords(std::span<const uint32_t> stackPointers,
                                    const FrameShape& shape) {
    const bool resumesAtKind = shape.kind == FrameShape::Kind::kSwitchPoint;
    std::vector<ByteRange> words;
    // With a kind word at offset 32 this is 36 bytes, ending just after the PC at 64.
    for (uint32_t sp : stackPointers)
        words.push_back({sp + shape.kindOffset, resumesAtKind ? 4 : kPcEnd - shape.kindOffset});
    return words;
}

Status FetchExtendedPcs(MemorySource& memory, std::span<const uint32_t> stackPointers,
                        const FrameShape& shape) {
    // A fixed frame has its PC within the range SavedPcWords gave.
    if (shape.kind == FrameShape::Kind::kFixed)
        return {};
    const uint32_t extendedPc =
        shape.kind == FrameShape::Kind::kSwitchPoint ? kPcEnd - 4 : kExtendedPc;
    auto extended = Extended(memory, stackPointers, shape);
    if (!extended)
        return extended.error();
    std::vector<ByteRange> words;
    for (uint32_t sp : *extended)
        words.push_back({sp + extendedPc, 4});
    return memory.WillRead(words);
}

}  // namespace velto::proxy

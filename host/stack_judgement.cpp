// SPDX-License-Identifier: Apache-2.0
#include "host/stack_judgement.h"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

namespace velto {
namespace {

// A full scan reads this much at a time: bounded memory whatever size a
// (damaged) record claims, and a scan ends at the first used byte.
constexpr uint32_t kScanChunk = 4096;
// A used-up stack this close above a neighbour's reaches it.
constexpr uint32_t kAdjacent = 16;

// Where [from, to) first holds a byte other than the fill, as an address;
// to when it is all fill; none when a byte before the first used one
// cannot be read.
Result<std::optional<uint32_t>> FirstUsed(MemorySource& memory, uint32_t from, uint32_t to,
                                          uint64_t& bytesRead) {
    std::vector<uint8_t> chunk;
    for (uint32_t at = from; at < to;) {
        chunk.resize(std::min(kScanChunk, to - at));
        auto read = memory.Read(at, chunk);
        if (!read) {
            return read.error();
        }
        bytesRead += *read;
        const auto end = chunk.begin() + static_cast<std::ptrdiff_t>(*read);
        const auto used =
            std::find_if(chunk.begin(), end, [](uint8_t b) { return b != kStackFill; });
        if (used != end) {
            return std::optional<uint32_t>(at + static_cast<uint32_t>(used - chunk.begin()));
        }
        if (*read < chunk.size()) {
            return std::optional<uint32_t>();
        }
        at += static_cast<uint32_t>(chunk.size());
    }
    return std::optional<uint32_t>(to);
}

uint64_t Top(const TaskStack& stack) {
    return uint64_t{*stack.base} + *stack.size;
}

void Add(std::string& evidence, const std::string& finding) {
    evidence += (evidence.empty() ? "" : "; ") + finding;
}

bool Overlaps(uint64_t lo, uint64_t hi, uint64_t otherLo, uint64_t otherHi) {
    return lo < otherHi && otherLo < hi;
}

}  // namespace

Result<std::optional<uint32_t>> StackMark::Update(MemorySource& memory) {
    const uint32_t top =
        static_cast<uint32_t>(std::min<uint64_t>(uint64_t{base_} + size_, UINT32_MAX));
    if (!mark_) {
        auto found = FirstUsed(memory, base_, top, bytesRead_);
        if (!found) {
            return found.error();
        }
        mark_ = *found;
        return mark_;
    }
    // Use grows down from the last mark: look at the window below it, and
    // on down while the use reaches the window's bottom.
    while (*mark_ > base_) {
        const uint32_t lo = *mark_ - std::min(window_, *mark_ - base_);
        auto found = FirstUsed(memory, lo, *mark_, bytesRead_);
        if (!found) {
            return found.error();
        }
        if (!*found || **found == *mark_) {
            break;  // unreadable, or all fill: the mark stays
        }
        const bool reachesBottom = **found == lo;
        mark_ = **found;
        if (!reachesBottom) {
            break;
        }
    }
    return mark_;
}

namespace {

bool Bounded(const TaskStack& stack) {
    return stack.base && stack.size && *stack.size != 0 && Top(stack) <= (uint64_t{1} << 32);
}

// How far a stack's memory was read: mark none and readable, the bytes
// read were all fill and the use lies above them (not measured).
StackJudgement Judge(const TaskStack& stack, std::optional<uint32_t> mark, bool readable);

}  // namespace

Result<StackJudgement> JudgeStack(const TaskStack& stack, MemorySource& memory) {
    if (!Bounded(stack)) {
        return JudgeStack(stack, std::nullopt);
    }
    StackMark mark(*stack.base, *stack.size);
    auto found = mark.Update(memory);
    if (!found) {
        return found.error();
    }
    return JudgeStack(stack, *found);
}

Result<StackJudgement> JudgeStackBottom(const TaskStack& stack, MemorySource& memory) {
    if (!Bounded(stack)) {
        return JudgeStack(stack, std::nullopt);
    }
    const uint32_t base = *stack.base;
    const uint32_t to = base + std::min(kStackBottomBytes, *stack.size);
    uint64_t bytesRead = 0;
    auto found = FirstUsed(memory, base, to, bytesRead);
    if (!found) {
        return found.error();
    }
    if (!*found) {
        return JudgeStack(stack, std::nullopt);
    }
    const bool measured = **found < to || to - base == *stack.size;
    return Judge(stack, measured ? *found : std::nullopt, true);
}

StackJudgement JudgeStack(const TaskStack& stack, std::optional<uint32_t> mark) {
    return Judge(stack, mark, mark.has_value());
}

namespace {

StackJudgement Judge(const TaskStack& stack, std::optional<uint32_t> mark, bool readable) {
    StackJudgement j;
    j.pointer = stack.pointer;
    if (!stack.base || !stack.size || *stack.size == 0) {
        j.evidence = "the kernel keeps no stack bounds for this task";
        return j;
    }
    j.size = stack.size;
    const uint32_t base = *stack.base;
    const uint64_t top = Top(stack);
    if (top > (uint64_t{1} << 32)) {
        j.verdict = StackVerdict::kOverwritten;
        j.evidence = fmt::format(
            "the task's record gives a stack of {} bytes at 0x{:08X}, past the end of the address "
            "space: the record is overwritten, or not a task record",
            *stack.size, base);
        return j;
    }
    if (const auto sp = stack.pointer; sp && (*sp < base || *sp > top)) {
        j.verdict = StackVerdict::kSpOutside;
        Add(j.evidence,
            *sp < base
                ? fmt::format("the stack pointer 0x{:08X} lies {} bytes below the stack's bottom "
                              "0x{:08X}: the stack overflowed",
                              *sp, base - *sp, base)
                : fmt::format("the stack pointer 0x{:08X} lies above the stack's top 0x{:08X}", *sp,
                              top));
    }
    if (!readable) {
        Add(j.evidence, fmt::format("the stack's memory at 0x{:08X} cannot be read", base));
        return j;
    }
    j.usedUp = mark == base;
    if (!mark) {
        if (!j.verdict) {
            j.verdict = StackVerdict::kOk;
        }
        return j;
    }
    j.used = static_cast<uint32_t>(top - *mark);
    j.percent = static_cast<uint32_t>(uint64_t{*j.used} * 100 / *stack.size);
    if (*mark == base) {
        if (!j.verdict) {
            j.verdict = StackVerdict::kExhausted;
        }
        Add(j.evidence, fmt::format("no fill (0x{:02X}) is left: the high-water mark is at the "
                                    "stack's bottom 0x{:08X}, the stack is used up",
                                    kStackFill, base));
    }
    if (!j.verdict) {
        j.verdict = StackVerdict::kOk;
    }
    return j;
}

}  // namespace

void JudgeNeighbours(std::span<TaskStackEntry> tasks) {
    // The sources are judged alone, before any of them is marked.
    std::vector<bool> overflowed;
    for (const TaskStackEntry& a : tasks) {
        const TaskStack& s = a.stack;
        const bool usedUp = a.judgement.UsedUp().value_or(false);
        const bool below = s.base && s.pointer && *s.pointer < *s.base;
        overflowed.push_back(s.base && s.size && Top(s) <= (uint64_t{1} << 32) &&
                             (usedUp || below));
    }
    for (size_t i = 0; i < tasks.size(); ++i) {
        if (!overflowed[i]) {
            continue;
        }
        const TaskStackEntry& a = tasks[i];
        const TaskStack& s = a.stack;
        const bool below = s.pointer && *s.pointer < *s.base;
        // What the overflow reaches: down to the pointer, or at least the
        // bytes right below the base. A pointer further below than the
        // stack is deep is no overflow's (the record holds garbage): then
        // only the bytes right below count.
        const uint64_t hi = *s.base;
        const uint64_t adjacent = hi - std::min<uint64_t>(hi, kAdjacent);
        const bool reaches = below && hi - *s.pointer <= *s.size;
        const uint64_t lo = std::min<uint64_t>(reaches ? *s.pointer : hi, adjacent);
        for (TaskStackEntry& b : tasks) {
            if (&b == &a) {
                continue;
            }
            std::string what;
            if (b.recordSize != 0 &&
                Overlaps(lo, hi, b.record, uint64_t{b.record} + b.recordSize)) {
                what = "record";
            } else if (b.stack.base && b.stack.size &&
                       Overlaps(lo, hi, *b.stack.base, Top(b.stack))) {
                what = "stack";
            } else {
                continue;
            }
            b.judgement.verdict = StackVerdict::kOverwritten;
            const std::string name =
                a.name.empty() ? fmt::format("0x{:08X}", a.record) : "'" + a.name + "'";
            std::string finding =
                reaches ? fmt::format(
                              "task {} ran past the bottom of its stack (0x{:08X}) down to "
                              "0x{:08X}, into this task's {}",
                              name, *s.base, *s.pointer, what)
                        : fmt::format(
                              "the stack of task {} right above this task's {} is used up to "
                              "its bottom (0x{:08X}), or its stack pointer below it: its "
                              "overflow reaches this {}",
                              name, what, *s.base, what);
            b.judgement.evidence =
                finding + (b.judgement.evidence.empty() ? "" : "; ") + b.judgement.evidence;
        }
    }
}

}  // namespace velto

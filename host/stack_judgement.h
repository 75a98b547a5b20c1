// SPDX-License-Identifier: Apache-2.0
// One judgement of a task's stack, for every output that shows stacks (the
// task table, the JSON documents, the crash report, velto top).
//
// A task's stack is [base, base + size) and grows down from its top. The
// kernel fills it with kStackFill when it creates the task, so the lowest
// byte that no longer holds the fill, the high-water mark, tells how deep
// the task has ever used it: used = base + size - mark, counted as the
// plug-in's task window counts it. The verdicts, most telling first:
//   overwritten  the task's record or stack was written by a neighbour (a
//                neighbouring stack ran past its bottom into it), or its
//                record holds stack bounds that cannot be
//   sp-outside   the saved stack pointer lies outside [base, base + size]
//   exhausted    the fill is used up: the high-water mark is at the base
//   ok           none of these
// Each comes with its evidence in words, and every finding is said there
// (an overflowing task is sp-outside and exhausted at once). What is not
// known stays empty: no verdict when the kernel build keeps no stack
// bounds or the stack's memory cannot be read.
//
// Reads go through MemorySource: memory that is not there is no fill and
// no use, never a value; only a failure of the link is an error.
#ifndef VELTO_HOST_STACK_JUDGEMENT_H
#define VELTO_HOST_STACK_JUDGEMENT_H

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "host/memory_source.h"
#include "host/result.h"

namespace velto {

inline constexpr uint8_t kStackFill = 0xCD;

enum class StackVerdict { kOk, kSpOutside, kExhausted, kOverwritten };

// "ok", "sp-outside", "exhausted", "overwritten" (inline: the JSON writer
// needs no more of the host library than this).
constexpr std::string_view VerdictName(StackVerdict verdict) {
    switch (verdict) {
        case StackVerdict::kOk:
            return "ok";
        case StackVerdict::kSpOutside:
            return "sp-outside";
        case StackVerdict::kExhausted:
            return "exhausted";
        case StackVerdict::kOverwritten:
            return "overwritten";
    }
    return "ok";
}

// What the kernel's record says of one task's stack.
struct TaskStack {
    std::optional<uint32_t> base;     // lowest address; none when not kept
    std::optional<uint32_t> size;     // bytes; none (or 0) when not kept
    std::optional<uint32_t> pointer;  // the saved stack pointer (the CPU's
                                      // for the running task, when known)
};

struct StackJudgement {
    std::optional<uint32_t> used;     // bytes from the top down to the mark
    std::optional<uint32_t> size;     // bytes
    std::optional<uint32_t> pointer;  // the stack pointer judged
    std::optional<uint32_t> percent;  // used × 100 / size, rounded down
    std::optional<StackVerdict> verdict;
    std::string evidence;  // why, in words; empty only for a plain ok
    // The stack's lowest byte holds no fill (used up to its bottom); none
    // when its memory was not read. Set by every judgement that reads the
    // stack, whole or its bottom alone (JudgeStackBottom leaves used empty
    // where the use does not reach its bottom words).
    std::optional<bool> usedUp;

    // usedUp, or where a judgement made elsewhere left it out, what used
    // tells of it.
    std::optional<bool> UsedUp() const {
        if (usedUp || !used || !size) {
            return usedUp;
        }
        return *used == *size;
    }
};

// The high-water mark of one stack, kept across refreshes of a target that
// runs on (velto top). The first Update scans the stack from its base up
// to the first byte that is not fill; each later one reads only the
// kMarkWindow bytes just below the last mark (and the window below that
// while use reaches the window's bottom), since use only ever moves the
// mark down. A deeper use that leaves more than kMarkWindow bytes of fill
// between it and the last mark is found by a new StackMark. A caller that
// pays for every byte on a slow link may take a smaller window.
class StackMark {
  public:
    static constexpr uint32_t kMarkWindow = 256;

    StackMark(uint32_t base, uint32_t size, uint32_t window = kMarkWindow)
        : base_(base), size_(size), window_(window == 0 ? kMarkWindow : window) {}

    // The mark after reading the target, none while the stack's memory
    // cannot be read (the next Update scans afresh).
    Result<std::optional<uint32_t>> Update(MemorySource& memory);
    std::optional<uint32_t> Mark() const { return mark_; }
    uint32_t Window() const { return window_; }
    // Bytes read by the Updates so far.
    uint64_t BytesRead() const { return bytesRead_; }

  private:
    uint32_t base_;
    uint32_t size_;
    uint32_t window_;
    std::optional<uint32_t> mark_;
    uint64_t bytesRead_ = 0;
};

// Judges one stack from a fresh scan of its memory.
Result<StackJudgement> JudgeStack(const TaskStack& stack, MemorySource& memory);
// Judges one stack from a high-water mark the caller keeps (StackMark);
// mark none: the stack's memory could not be read.
StackJudgement JudgeStack(const TaskStack& stack, std::optional<uint32_t> mark);

// The bytes at a stack's bottom that a judgement of its bottom alone reads:
// its lowest word, which tells whether it is used up to its bottom.
inline constexpr uint32_t kStackBottomBytes = 4;
// Judges one stack from its lowest kStackBottomBytes alone: the bounds, and
// whether it is used up to its bottom, as a fresh scan judges them; its use
// only where that reaches into those bytes (else used stays empty). For
// checks that must not read whole stacks.
Result<StackJudgement> JudgeStackBottom(const TaskStack& stack, MemorySource& memory);

// One task among its neighbours: its record [record, record + recordSize)
// and its stack as judged alone.
struct TaskStackEntry {
    std::string name;  // for the evidence ("task 'Sensor'")
    uint32_t record = 0;
    uint32_t recordSize = 0;
    TaskStack stack;
    StackJudgement judgement;
};

// Marks overwritten every task whose record or stack a neighbour's
// overflow reaches: the neighbour's stack pointer lies below its own base
// (by at most its stack's size) and down into it, or the neighbour's
// stack, used up or with its pointer below it, lies right above it (within
// 16 bytes). The evidence names the neighbour.
void JudgeNeighbours(std::span<TaskStackEntry> tasks);

}  // namespace velto

#endif

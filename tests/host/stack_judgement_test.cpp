// SPDX-License-Identifier: Apache-2.0
// The judgement of task stacks: each verdict from the bytes a stack holds,
// the neighbour its overflow reaches, and the mark kept across refreshes.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "host/stack_judgement.h"

namespace {

using velto::StackVerdict;
using velto::TaskStack;

constexpr uint32_t kRam = 0x20000000;

// RAM from kRam on, all fill; nothing outside it. Counts the bytes read.
struct Ram final : velto::MemorySource {
    std::vector<uint8_t> bytes = std::vector<uint8_t>(0x1000, velto::kStackFill);
    uint64_t read = 0;

    void Use(uint32_t from, uint32_t to) {  // [from, to) no longer fill
        std::fill(bytes.begin() + (from - kRam), bytes.begin() + (to - kRam), 0x11);
    }
    velto::Result<size_t> Read(uint32_t address, std::span<uint8_t> out) override {
        if (address < kRam || address - kRam >= bytes.size())
            return size_t{0};
        const size_t n = std::min(out.size(), bytes.size() - (address - kRam));
        std::copy_n(bytes.begin() + (address - kRam), n, out.begin());
        read += n;
        return n;
    }
};

velto::StackJudgement Judge(const TaskStack& stack, Ram& ram) {
    auto judged = velto::JudgeStack(stack, ram);
    EXPECT_TRUE(judged.ok());
    return judged.ok() ? *judged : velto::StackJudgement{};
}

TEST(StackJudgement, EachVerdictWithItsEvidence) {
    const uint32_t base = kRam + 0x100;  // 256 bytes, top at kRam + 0x200
    struct Case {
        const char* label;
        uint32_t usedFrom;  // the use reaches down to here (top: unused)
        TaskStack stack;
        std::optional<StackVerdict> verdict;
        std::optional<uint32_t> used, percent;
        std::vector<const char*> evidence;
    } cases[] = {
        {"ok", base + 160, {base, 256, base + 200}, StackVerdict::kOk, 96, 37, {}},
        {"unused, pointer at the top",
         base + 256,
         {base, 256, base + 256},
         StackVerdict::kOk,
         0,
         0,
         {}},
        {"used to 8 bytes above the bottom",
         base + 8,
         {base, 256, base + 100},
         StackVerdict::kOk,
         248,
         96,
         {}},
        {"used up",
         base,
         {base, 256, base + 8},
         StackVerdict::kExhausted,
         256,
         100,
         {"no fill (0xCD) is left", "used up"}},
        {"pointer below the base",
         base,
         {base, 256, base - 24},
         StackVerdict::kSpOutside,
         256,
         100,
         {"24 bytes below the stack's bottom", "overflowed", "used up"}},
        {"pointer above the top",
         base + 160,
         {base, 256, base + 0x1000},
         StackVerdict::kSpOutside,
         96,
         37,
         {"above the stack's top"}},
        {"no bounds kept",
         base,
         {std::nullopt, std::nullopt, base},
         std::nullopt,
         std::nullopt,
         std::nullopt,
         {"keeps no stack bounds"}},
        {"stack not in memory",
         base,
         {0x30000000, 256, 0x30000080},
         std::nullopt,
         std::nullopt,
         std::nullopt,
         {"cannot be read"}},
        {"bounds past the address space",
         base,
         {0xFFFFFF00, 0x1000, 0xFFFFFF80},
         StackVerdict::kOverwritten,
         std::nullopt,
         std::nullopt,
         {"past the end of the address space"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Ram ram;
        ram.Use(c.usedFrom, base + 256);
        const auto j = Judge(c.stack, ram);
        EXPECT_EQ(j.verdict, c.verdict);
        EXPECT_EQ(j.used, c.used);
        EXPECT_EQ(j.percent, c.percent);
        EXPECT_EQ(j.pointer, c.stack.pointer);
        for (const char* words : c.evidence)
            EXPECT_NE(j.evidence.find(words), std::string::npos) << j.evidence;
        if (c.evidence.empty()) {
            EXPECT_EQ(j.evidence, "");
        }
        // The bottom words alone: the same verdict, evidence and "used up",
        // the use only where it reaches into them, and no more read.
        Ram bottom;
        bottom.Use(c.usedFrom, base + 256);
        const auto b = velto::JudgeStackBottom(c.stack, bottom);
        ASSERT_TRUE(b.ok());
        EXPECT_EQ(b->verdict, j.verdict);
        EXPECT_EQ(b->evidence, j.evidence);
        EXPECT_EQ(b->usedUp, j.usedUp);
        EXPECT_EQ(j.usedUp.has_value(), j.used.has_value());
        const bool reachesBottom = j.used && *j.used + velto::kStackBottomBytes > *c.stack.size;
        EXPECT_EQ(b->used, reachesBottom ? j.used : std::nullopt);
        EXPECT_LE(bottom.read, velto::kStackBottomBytes);
    }
}

TEST(StackJudgement, AnOverflowMarksTheNeighbourItReaches) {
    // Upward: High's stack of 256 bytes at +0x200, Far's record right below
    // it at +0x1C0, Low's stack of 192 bytes below that at +0x100.
    Ram ram;
    ram.Use(kRam + 0x200, kRam + 0x300);  // High used up
    ram.Use(kRam + 0x180, kRam + 0x1C0);  // Low: 64 bytes used
    std::vector<velto::TaskStackEntry> tasks = {
        {"High", kRam + 0x800, 0x40, {kRam + 0x200, 256, kRam + 0x210}, {}},
        {"Low", kRam + 0x840, 0x40, {kRam + 0x100, 192, kRam + 0x190}, {}},
        {"Far", kRam + 0x1C0, 0x40, {kRam + 0x900, 256, kRam + 0x9F0}, {}},
    };
    const auto judge = [&](uint32_t highPointer) {
        tasks[0].stack.pointer = highPointer;
        for (auto& t : tasks)
            t.judgement = Judge(t.stack, ram);
        velto::JudgeNeighbours(tasks);
    };
    struct Case {
        const char* label;
        uint32_t highPointer;
        StackVerdict high, low, far;
        const char* farSays;
        const char* lowSays = "";
    } cases[] = {
        // Used up, its pointer inside: what lies right below is reached.
        {"used up", kRam + 0x210, StackVerdict::kExhausted, StackVerdict::kOk,
         StackVerdict::kOverwritten, "the stack of task 'High' right above this task's record"},
        // Its pointer 240 bytes below its base: down through Far's record
        // into Low's stack.
        {"pointer below", kRam + 0x110, StackVerdict::kSpOutside, StackVerdict::kOverwritten,
         StackVerdict::kOverwritten, "task 'High' ran past the bottom of its stack",
         "into this task's stack"},
        // A pointer further below than its stack is deep is garbage, not
        // an overflow: only the bytes right below count.
        {"pointer far below", kRam + 0x10, StackVerdict::kSpOutside, StackVerdict::kOk,
         StackVerdict::kOverwritten, "right above this task's record"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        judge(c.highPointer);
        EXPECT_EQ(tasks[0].judgement.verdict, c.high);
        EXPECT_EQ(tasks[1].judgement.verdict, c.low) << tasks[1].judgement.evidence;
        EXPECT_EQ(tasks[2].judgement.verdict, c.far);
        EXPECT_NE(tasks[2].judgement.evidence.find(c.farSays), std::string::npos)
            << tasks[2].judgement.evidence;
        EXPECT_NE(tasks[1].judgement.evidence.find(c.lowSays), std::string::npos)
            << tasks[1].judgement.evidence;
    }
}

TEST(StackJudgement, TheKeptMarkReadsOnlyBelowItself) {
    const uint32_t base = kRam;
    const uint32_t top = kRam + 0x1000;
    Ram ram;
    ram.Use(top - 0x100, top);
    velto::StackMark mark(base, 0x1000);
    auto m = mark.Update(ram);
    ASSERT_TRUE(m.ok());
    EXPECT_EQ(*m, top - 0x100);
    EXPECT_LE(mark.BytesRead(), 0x1000u);  // at most the stack once

    const uint64_t before = mark.BytesRead();
    m = mark.Update(ram);  // nothing new: one window
    EXPECT_EQ(*m, top - 0x100);
    EXPECT_EQ(mark.BytesRead() - before, velto::StackMark::kMarkWindow);

    // Use grown by three windows and a bit: followed down window by window.
    const uint32_t deeper = top - 0x100 - 3 * velto::StackMark::kMarkWindow - 40;
    ram.Use(deeper, top);
    m = mark.Update(ram);
    EXPECT_EQ(*m, deeper);
    EXPECT_LE(mark.BytesRead() - before, 6u * velto::StackMark::kMarkWindow);
    // The mark gives the same judgement as a fresh scan.
    const TaskStack stack{base, 0x1000, top - 8};
    const auto kept = velto::JudgeStack(stack, mark.Mark());
    const auto fresh = Judge(stack, ram);
    EXPECT_EQ(kept.used, fresh.used);
    EXPECT_EQ(kept.verdict, fresh.verdict);

    ram.Use(base, top);  // all the way down
    m = mark.Update(ram);
    EXPECT_EQ(*m, base);
    EXPECT_EQ(velto::JudgeStack(stack, mark.Mark()).verdict, StackVerdict::kExhausted);
}

}  // namespace

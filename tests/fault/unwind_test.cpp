// SPDX-License-Identifier: Apache-2.0
// The unwinder over the crash fixture (tests/host/fixtures/crash.S): from
// the faulting instruction, and from the fault handler through the
// exception frame the CPU stacked.
#include <gtest/gtest.h>

#include "fixture_support.h"
#include "host/elf_file.h"
#include "host/fault/unwind.h"
#include "host/memory.h"

namespace {

using velto::fault::CoreRegisters;
using velto::fault::Unwinder;

class UnwindTest : public testing::Test {
  protected:
    void SetUp() override {
        auto elf = velto::ElfFile::Open(fixture::Path("m3_crash.elf"));
        ASSERT_TRUE(elf) << elf.error().message;
        auto memory = velto::OpenImageMemory(*elf, {}, nullptr);
        ASSERT_TRUE(memory) << memory.error().message;
        memory_ = std::move(*memory);
        auto unwinder = Unwinder::Open(fixture::Path("m3_crash.elf"), true);
        ASSERT_TRUE(unwinder) << unwinder.error().message;
        unwinder_ = std::move(*unwinder);
    }
    static uint32_t At(const std::string& symbol) { return fixture::Address("m3_crash", symbol); }
    static std::vector<std::string> Functions(const velto::fault::Backtrace& bt) {
        std::vector<std::string> out;
        for (const auto& f : bt.frames) {
            out.push_back(f.exception ? "<exception>" : f.function.value_or("??"));
        }
        return out;
    }

    std::unique_ptr<velto::ImageMemory> memory_;
    std::unique_ptr<Unwinder> unwinder_;
};

TEST_F(UnwindTest, FromTheFaultingInstructionToTheOutermostFrame) {
    CoreRegisters regs;
    regs.r[4] = 0x60000000;
    regs.r[13] = At("crash_sp");
    regs.r[14] = At("crash_mid_ret") | 1;
    regs.r[15] = At("crash_fault");
    const auto bt = unwinder_->Unwind(*memory_, regs);
    EXPECT_EQ(Functions(bt), (std::vector<std::string>{"crash_leaf", "crash_mid", "crash_top"}));
    ASSERT_GE(bt.frames.size(), 3u);
    EXPECT_EQ(bt.frames[0].pc, At("crash_fault"));
    EXPECT_EQ(bt.frames[1].pc, At("crash_mid_ret"));  // the Thumb bit cleared
    EXPECT_EQ(bt.frames[2].pc, At("crash_top_ret"));
    EXPECT_TRUE(bt.frames[0].file && bt.frames[0].file->ends_with("crash.S"));
    EXPECT_TRUE(bt.frames[0].line.has_value());
    // The lines of crash.S: the faulting load, and a caller's call (not the
    // instruction after it, where its return address points).
    EXPECT_EQ(bt.frames[0].line, 54u);
    EXPECT_EQ(bt.frames[1].line, 36u);
    EXPECT_FALSE(bt.exception);
}

TEST_F(UnwindTest, FromTheHandlerThroughTheExceptionFrame) {
    CoreRegisters regs;
    regs.r[4] = 0x44444444;
    regs.r[13] = At("crash_msp");
    regs.r[14] = 0xFFFFFFF9;
    regs.r[15] = At("crash_handler_stop");
    const auto bt = unwinder_->Unwind(*memory_, regs);
    EXPECT_EQ(Functions(bt), (std::vector<std::string>{"crash_handler", "<exception>", "crash_leaf",
                                                       "crash_mid", "crash_top"}));
    ASSERT_TRUE(bt.exception);
    EXPECT_EQ(bt.exception->excReturn, 0xFFFFFFF9u);
    EXPECT_EQ(bt.exception->before.Pc(), At("crash_fault"));
    EXPECT_EQ(bt.exception->before.Sp(), At("crash_sp"));
    EXPECT_EQ(bt.exception->before.r[0], 0xA0u);
    EXPECT_EQ(bt.exception->before.r[4], 0x44444444u);
    EXPECT_EQ(bt.exception->before.psr, 0x01000000u);
}

TEST_F(UnwindTest, AHandlerWithoutCfiStepsOverTheFrameFromLr) {
    // Halted at the first instruction of a handler libdw has no CFI for (a
    // pc outside the program stands for one written in assembly): lr holds
    // EXC_RETURN, sp the exception frame.
    CoreRegisters regs;
    regs.r[4] = 0x44444444;
    regs.r[13] = At("crash_msp") + 8;
    regs.r[14] = 0xFFFFFFF9;
    regs.r[15] = 0x00100000;  // outside the program
    const auto bt = unwinder_->Unwind(*memory_, regs);
    ASSERT_TRUE(bt.exception);
    EXPECT_EQ(bt.exception->excReturn, 0xFFFFFFF9u);
    EXPECT_EQ(bt.exception->before.Pc(), At("crash_fault"));
    EXPECT_EQ(bt.exception->before.Sp(), At("crash_sp"));
}

TEST_F(UnwindTest, AProcessStackFrameWithoutPspAndGarbageEndBounded) {
    CoreRegisters regs;
    regs.r[13] = At("crash_msp");
    regs.r[14] = 0xFFFFFFFD;
    regs.r[15] = At("crash_handler_stop");
    // The handler's push holds EXC_RETURN 0xFFFFFFF9; a dump that says the
    // process stack needs PSP: here the pushed value decides.
    auto bt = unwinder_->Unwind(*memory_, regs);
    EXPECT_TRUE(bt.exception);

    // A stack pointer into nothing: one frame, and the reason it stopped.
    regs.r[13] = 0x30000000;
    regs.r[15] = At("crash_fault");
    bt = unwinder_->Unwind(*memory_, regs);
    ASSERT_FALSE(bt.frames.empty());
    EXPECT_EQ(bt.frames[0].function, "crash_leaf");
    EXPECT_LE(bt.frames.size(), 2u);

    // A pc outside the program: no function, and no endless walk.
    regs.r[15] = 0x00100000;
    bt = unwinder_->Unwind(*memory_, regs, {}, 8);
    EXPECT_LE(bt.frames.size(), 8u);
}

}  // namespace

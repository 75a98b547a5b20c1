// SPDX-License-Identifier: Apache-2.0
// Frame layouts, the slot read, the floating-point frame test and the choice
// of layout and reader.
#include <string>
#include <vector>

#include "tests/regs/regs_fixture.h"

namespace regs_test {
namespace {

using FrameAccess = RegsTest;

std::vector<std::string> Names(FRAME_LAYOUT layout, int count) {
    return std::vector<std::string>(layout, layout + count);
}

TEST_F(FrameAccess, LayoutsHoldTheirNamesInSlotOrder) {
    const std::vector<std::string> head = {"CTRS", "R4", "R5",  "R6", "R7",
                                           "R8",   "R9", "R10", "R11"};
    const std::vector<std::string> excM = {"R0", "R1", "R2", "R3", "R12", "R14", "PC", "XPSR"};
    std::vector<std::string> s0to15, s16to31;
    for (int i = 0; i < 16; ++i) {
        s0to15.push_back(std::string("S").append(std::to_string(i)));
        s16to31.push_back(std::string("S").append(std::to_string(16 + i)));
    }
    auto join = [](std::initializer_list<std::vector<std::string>> parts) {
        std::vector<std::string> all;
        for (const auto& p : parts) {
            all.insert(all.end(), p.begin(), p.end());
        }
        return all;
    };
    const std::vector<std::string> lr = {"LR"};
    EXPECT_EQ(Names(LAYOUT_ARM, LAYOUT_ARM_COUNT),
              join({head, lr, {"R0", "R1", "R2", "R3", "R12", "R14", "PC", "CPSR"}}));
    EXPECT_EQ(Names(LAYOUT_CORTEX_M3, LAYOUT_CORTEX_M3_COUNT), join({head, lr, excM}));
    EXPECT_EQ(Names(LAYOUT_CORTEX_M3_EARLY, LAYOUT_CORTEX_M3_EARLY_COUNT), join({head, excM}));
    EXPECT_EQ(Names(LAYOUT_CORTEX_M, LAYOUT_CORTEX_M_COUNT), join({head, lr, excM}));
    EXPECT_EQ(Names(LAYOUT_CORTEX_M_FPU, LAYOUT_CORTEX_M_FPU_COUNT),
              join({head, lr, s16to31, excM, s0to15, {"FPSCR", "RES"}}));
    EXPECT_EQ(Names(LAYOUT_CORTEX_M_FPU_EARLY, LAYOUT_CORTEX_M_FPU_EARLY_COUNT),
              join({head, lr, excM, s0to15, {"FPSCR", "RES"}}));
}

TEST_F(FrameAccess, FindSlotSearchesOnlyTheFirstCountEntries) {
    EXPECT_EQ(REGS_FindSlot(LAYOUT_CORTEX_M_FPU_EARLY, 36, "fpscr"), 34);
    EXPECT_EQ(REGS_FindSlot(LAYOUT_CORTEX_M_FPU_EARLY, 18, "FPSCR"), -1);
    EXPECT_EQ(REGS_FindSlot(LAYOUT_ARM, 10, "LR"), 9);
    EXPECT_EQ(REGS_FindSlot(LAYOUT_ARM, 10, "R0"), -1);
    EXPECT_EQ(REGS_FindSlot(LAYOUT_ARM, 0, "CTRS"), -1);
    // A count beyond the layout stops at its end.
    EXPECT_EQ(REGS_FindSlot(LAYOUT_CORTEX_M3_EARLY, 52, "S0"), -1);
}

TEST_F(FrameAccess, ReadSlotReadsFourBytesAtTheSlot) {
    WriteFrame(STACK, 18);
    uint32_t out = 1;
    EXPECT_EQ(REGS_ReadSlot(STACK, LAYOUT_CORTEX_M3, 18, "xpsr", &out), 0);
    EXPECT_EQ(out, Word(17));
    EXPECT_EQ(host.CallTexts("ReadMemory"), std::vector<std::string>{"ReadMemory(0x20001044,4)"});
}

TEST_F(FrameAccess, ReadSlotAddressWrapsAt32Bits) {
    host.WriteU32(0x00000018, 0x12345678);
    uint32_t out = 0;
    EXPECT_EQ(REGS_ReadSlot(0xFFFFFFF0u, LAYOUT_CORTEX_M, 18, "R0", &out), 0);  // + 40
    EXPECT_EQ(out, 0x12345678u);
    EXPECT_EQ(host.CallTexts("ReadMemory"), std::vector<std::string>{"ReadMemory(0x18,4)"});
}

TEST_F(FrameAccess, ReadSlotFailsWithoutReadingTheTarget) {
    uint32_t out = 7;
    EXPECT_EQ(REGS_ReadSlot(STACK, LAYOUT_CORTEX_M, 18, nullptr, &out), -1);
    EXPECT_EQ(REGS_ReadSlot(STACK, nullptr, 18, "R0", &out), -1);
    EXPECT_EQ(REGS_ReadSlot(0, LAYOUT_CORTEX_M, 18, "R0", &out), -1);
    EXPECT_EQ(REGS_ReadSlot(STACK, LAYOUT_CORTEX_M, 18, "S0", &out), -1);
    EXPECT_EQ(REGS_ReadSlot(STACK, LAYOUT_CORTEX_M, 0, "CTRS", &out), -1);
    pluginState.hostApi.ReadMemory = nullptr;
    EXPECT_EQ(REGS_ReadSlot(STACK, LAYOUT_CORTEX_M, 18, "R0", &out), -1);
    EXPECT_EQ(out, 7u);
    EXPECT_EQ(host.CallCount("ReadMemory"), 0);
}

// A word the target does not deliver in full is no register value: neither
// the 0 of an unreadable stack nor the half word of a short read.
TEST_F(FrameAccess, ReadSlotFailsWhenTheTargetDeliversLessThanAWord) {
    uint32_t out = 7;
    EXPECT_EQ(REGS_ReadSlot(STACK, LAYOUT_CORTEX_M, 18, "R0", &out), -1);  // unmapped
    EXPECT_EQ(out, 0u);
    host.WriteU32(STACK + 40, 0xAABBCCDD);
    host.ShortRead(2, 2);  // the second read delivers two bytes only
    out = 7;
    EXPECT_EQ(REGS_ReadSlot(STACK, LAYOUT_CORTEX_M, 18, "R0", &out), -1);
    EXPECT_EQ(out, 0u);
    EXPECT_EQ(host.CallTexts("ReadMemory"),
              (std::vector<std::string>{"ReadMemory(0x20001028,4)", "ReadMemory(0x20001028,4)"}));
}

TEST_F(FrameAccess, FpuFrameFollowsBit4OfTheSavedLr) {
    host.WriteU32(STACK + 36, 0xFFFFFFED);  // bit 4 clear
    EXPECT_EQ(REGS_HasFpuFrame(STACK), 1);
    host.WriteU32(STACK + 36, 0xFFFFFFFD);  // bit 4 set
    EXPECT_EQ(REGS_HasFpuFrame(STACK), 0);
    host.ClearCalls();
    EXPECT_EQ(REGS_HasFpuFrame(0), 0);
    EXPECT_EQ(host.CallCount("ReadMemory"), 0);
    // An unreadable LR word shows no floating-point frame.
    EXPECT_EQ(REGS_HasFpuFrame(0x30000000), 0);
    EXPECT_EQ(host.CallTexts("ReadMemory"), std::vector<std::string>{"ReadMemory(0x30000024,4)"});
}

// Bit 4 (FType) alone decides, whatever the other EXC_RETURN bits say: the
// ARMv7-M values, and those of ARMv8-M with the Security Extension (bit 6 S
// and bit 0 ES for the secure or non-secure stack and exception, bit 5 DCRS,
// bit 3 Mode, bit 2 SPSEL).
TEST_F(FrameAccess, FpuFrameOnEveryExcReturnOfArmv7AndArmv8M) {
    const struct {
        uint32_t excReturn;
        uint8_t fpu;
    } cases[] = {
        {0xFFFFFFF1, 0}, {0xFFFFFFF9, 0}, {0xFFFFFFFD, 0},  // ARMv6-M, ARMv7-M and secure ARMv8-M
        {0xFFFFFFE1, 1}, {0xFFFFFFE9, 1}, {0xFFFFFFED, 1},  // the same with the extended frame
        {0xFFFFFFBC, 0}, {0xFFFFFFB8, 0},                   // ARMv8-M non-secure, PSP and MSP
        {0xFFFFFFAC, 1}, {0xFFFFFFA8, 1},                   // non-secure, extended frame
        {0xFFFFFFBD, 0}, {0xFFFFFFAD, 1},                   // non-secure stack, secure exception
    };
    for (const auto& c : cases) {
        host.WriteU32(STACK + 36, c.excReturn);
        EXPECT_EQ(REGS_HasFpuFrame(STACK), c.fpu) << std::hex << c.excReturn;
    }
}

TEST_F(FrameAccess, LayoutChoiceByPortVersionAndFrame) {
    struct Case {
        uint32_t port;
        uint32_t version;
        uint8_t fpu;
        FRAME_LAYOUT layout;
        int count;
    };
    const Case cases[] = {
        {PORT_CORTEX_M, 42200, 1, LAYOUT_CORTEX_M_FPU, 52},
        {PORT_CORTEX_M4F, 42200, 0, LAYOUT_CORTEX_M, 18},
        {PORT_CORTEX_M4F, 0xFFFFFFFF, 1, LAYOUT_CORTEX_M_FPU, 52},  // unsigned compare
        {PORT_CORTEX_M4F, 42199, 1, LAYOUT_CORTEX_M_FPU_EARLY, 36},
        {PORT_CORTEX_M, 0, 0, LAYOUT_CORTEX_M_FPU_EARLY, 18},
        {PORT_CORTEX_M3, 38802, 0, LAYOUT_CORTEX_M3, 18},
        {PORT_CORTEX_M3, 38801, 0, LAYOUT_CORTEX_M3_EARLY, 17},
        {PORT_CORTEX_M3, 0, 1, LAYOUT_CORTEX_M3_EARLY, 17},  // no floating-point frames
        {PORT_ARM, 0, 0, LAYOUT_ARM, 18},
        {PORT_ARM, 50000, 0, LAYOUT_ARM, 18},
    };
    for (const Case& c : cases) {
        FRAME_LAYOUT layout = nullptr;
        int count = 0;
        EXPECT_EQ(REGS_ChooseLayout(c.port, c.version, c.fpu, &layout, &count), 0);
        EXPECT_EQ(layout, c.layout) << c.port << " " << c.version;
        EXPECT_EQ(count, c.count) << c.port << " " << c.version;
    }
    FRAME_LAYOUT layout = nullptr;
    int count = 0;
    EXPECT_EQ(REGS_ChooseLayout(PORT_UNKNOWN, 0, 0, &layout, &count), -1);
    EXPECT_EQ(REGS_ReaderFor(PORT_UNKNOWN, 0), nullptr);
}

}  // namespace
}  // namespace regs_test

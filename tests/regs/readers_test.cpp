// SPDX-License-Identifier: Apache-2.0
// The four frame readers, each walked row by row over a frame whose words
// are all distinct, plus the switch-test and stack-pointer cases.
#include <cstdio>
#include <string>
#include <vector>

#include "tests/regs/regs_fixture.h"

namespace regs_test {
namespace {

// Builds tables of expected register answers and checks the frame readers against them, value,
// status and target reads alike. The fixture puts one task at index 0 and fills its stack with
// distinct words, so an answer taken from a wrong slot cannot match. A test first sets port,
// version and switch range, then goes through a whole name table with Walk or picks out single
// values, mostly SP and PC, with Answer. Layout, word count and the floating-point flag are passed
// in directly, so a reader is tested apart from the request code that normally chooses them. The
// last two tests cover rejected calls and reads the target cannot deliver.
constexpr uint32_t OUTSIDE_PC = 0x00001235;  // odd: bit 0 must survive
// Negative, so it cannot collide with a slot number; slots count words up from 0 at the saved
// stack pointer.
constexpr int NO_READ = -1;

// One requested name: the word of `slot` (read from the target), or `value`
// without a target read when slot is NO_READ.
struct Expect {
    std::string name;
    int slot;
    uint32_t value;
    // Expected status byte: 0x00 when true, 0xFF when false.
    bool available;
};

Expect FromSlot(const std::string& name, int slot) {
    return {name, slot, 0, true};
}
Expect Value(const std::string& name, uint32_t value) {
    return {name, NO_READ, value, true};
}
// The 0 is checked too: a reader must overwrite the value of a name it cannot answer, not leave it
// as it was.
Expect Missing(const std::string& name) {
    return {name, NO_READ, 0, false};
}

// Both ends are included and the slot advances with the number: "R", 4, 11, 1 puts R4 in slot 1
// and R11 in slot 8.
void AddRange(std::vector<Expect>& rows, const char* prefix, int first, int last, int slot) {
    for (int n = first; n <= last; ++n, ++slot) {
        rows.push_back(FromSlot(std::string(prefix).append(std::to_string(n)), slot));
    }
}
void AddMissing(std::vector<Expect>& rows, const char* prefix, int first, int last) {
    for (int n = first; n <= last; ++n) {
        rows.push_back(Missing(prefix + std::to_string(n)));
    }
}

// Must match the fake host's call text character for character: upper-case hex without padding,
// and a length of 4. Slot 10 of the default frame lies at STACK + 40 and gives
// "ReadMemory(0x20001028,4)".
std::string ReadAt(uint32_t address) {
    char text[32];
    std::snprintf(text, sizeof text, "ReadMemory(0x%X,4)", address);
    return text;
}

class Readers : public RegsTest {
  protected:
    // The base set-up comes first because it resets the plugin state the task is then added to.
    // That task gets index 0, the index Walk and Answer pass. 52 words fill the longest frame used
    // here; shorter layouts read the start of the same words.
    void SetUp() override {
        RegsTest::SetUp();
        AddTask(TASK_ID, STACK);
        WriteFrame(STACK, 52);
    }

    // Asks reader for every row and checks value, status and the target reads.
    void Walk(FRAME_READER reader, uint32_t taskPc, FRAME_LAYOUT layout, int count,
              uint8_t fpuFrame, const std::vector<Expect>& rows) {
        for (const Expect& row : rows) {
            SCOPED_TRACE(row.name);
            // Empties the log so that the comparison below sees the reads of this name alone.
            host.ClearCalls();
            // Neither start value is a valid expectation: 0xDEADBEEF matches no row, and 0x55 is
            // neither 0x00 nor 0xFF. An output left unwritten therefore fails, even where 0 is
            // expected.
            uint32_t value = 0xDEADBEEF;
            uint8_t status = 0x55;
            // The return value is 0 for unavailable names as well; only the status byte tells them
            // apart.
            ASSERT_EQ(reader(0, taskPc, layout, count, fpuFrame, row.name.c_str(), &value, &status),
                      0);
            EXPECT_EQ(value, row.slot == NO_READ ? row.value : Word(row.slot));
            EXPECT_EQ(status, row.available ? 0x00 : 0xFF);
            // The whole list is compared, so a slot row demands exactly one 4-byte read at its own
            // address, and a value or missing row demands none.
            const std::vector<std::string> reads =
                row.slot == NO_READ ? std::vector<std::string>{}
                                    : std::vector<std::string>{
                                          ReadAt(STACK + 4u * static_cast<uint32_t>(row.slot))};
            EXPECT_EQ(host.CallTexts("ReadMemory"), reads);
        }
    }

    // For single values where the target reads do not matter. If the reader writes nothing, the
    // start value comes back and the caller's comparison fails too.
    static uint32_t Answer(FRAME_READER reader, uint32_t taskPc, FRAME_LAYOUT layout, int count,
                           uint8_t fpuFrame, const char* name) {
        uint32_t value = 0xDEADBEEF;
        uint8_t status = 0x55;
        // EXPECT rather than ASSERT: a fatal assertion returns without a value, which GoogleTest
        // allows only in void functions.
        EXPECT_EQ(reader(0, taskPc, layout, count, fpuFrame, name, &value, &status), 0);
        EXPECT_EQ(status, 0) << name;
        return value;
    }
};

// ------------------------------------------------------------------ Cortex-M3

TEST_F(Readers, CortexM3AnswersEveryNameOfItsTable) {
    SetPort(PORT_CORTEX_M3, 38802);
    std::vector<Expect> rows;
    AddRange(rows, "R", 0, 3, 10);
    AddRange(rows, "R", 4, 11, 1);
    rows.push_back(FromSlot("R12", 14));
    // 18 words are 72 bytes, and version 38802 adds 8 more.
    rows.push_back(Value("SP", STACK + 80));
    rows.push_back(Value("R13", STACK + 80));
    rows.push_back(FromSlot("R14", 15));
    rows.push_back(FromSlot("lr", 15));  // R14, never the frame's LR slot
    // The task PC passed in lies outside the switch range 0x8000 to 0x8004, so it comes back
    // unchanged and without a read.
    rows.push_back(Value("PC", OUTSIDE_PC));
    rows.push_back(FromSlot("XPSR", 17));
    rows.push_back(FromSlot("PSR", 17));
    // Lower-case spellings must find the same entries as upper-case ones.
    rows.push_back(FromSlot("cpsr", 17));
    rows.push_back(Value("CONTROL", 2));
    // R15 is no name of the reader's table, although a request for "r15" is answered as PC. The
    // empty name counts as an unavailable register, not as a bad call.
    for (const char* name : {"CTRS", "S0", "FPSCR", "RES", "R15", "MSP", ""}) {
        rows.push_back(Missing(name));
    }
    Walk(REGS_ReaderFor(PORT_CORTEX_M3, 38802), OUTSIDE_PC, LAYOUT_CORTEX_M3, 18, 0, rows);
}

TEST_F(Readers, CortexM3EarlyFrameHasNoLrSlot) {
    SetPort(PORT_CORTEX_M3, 0);
    std::vector<Expect> rows;
    // Without the LR word, everything above R11 sits one slot lower than in the 18-word frame: R0
    // moves from slot 10 to 9, XPSR from 17 to 16.
    AddRange(rows, "R", 0, 3, 9);
    rows.push_back(FromSlot("R12", 13));
    rows.push_back(FromSlot("LR", 14));
    rows.push_back(FromSlot("XPSR", 16));
    rows.push_back(Value("SP", STACK + 68));
    Walk(REGS_ReaderFor(PORT_CORTEX_M3, 0), OUTSIDE_PC, LAYOUT_CORTEX_M3_EARLY, 17, 0, rows);
}

// The extra 8 bytes follow the version, not the layout.
TEST_F(Readers, CortexM3StackPointerByCountAndVersion) {
    struct Case {
        FRAME_LAYOUT layout;
        int count;
        uint32_t version;
        uint32_t offset;
    };
    // The offset is count * 4, plus 8 from version 38802 on: 17 words give 68 at version 0 and 76
    // at 38802. Version 0xFFFFFFFF must count as the highest; a signed comparison would take it
    // for -1 and drop the 8.
    const Case cases[] = {
        {LAYOUT_CORTEX_M3, 18, 38802, 80},      {LAYOUT_CORTEX_M3, 18, 38801, 72},
        {LAYOUT_CORTEX_M3_EARLY, 17, 0, 68},    {LAYOUT_CORTEX_M3_EARLY, 17, 38802, 76},
        {LAYOUT_CORTEX_M3, 18, 0xFFFFFFFF, 80},
    };
    for (const Case& c : cases) {
        SetPort(PORT_CORTEX_M3, c.version);
        EXPECT_EQ(Answer(REGS_ReaderFor(PORT_CORTEX_M3, c.version), OUTSIDE_PC, c.layout, c.count,
                         0, "SP"),
                  STACK + c.offset)
            << c.version;
    }
}

// A task inside the switch code resumes at its saved R14, bit 0 cleared.
TEST_F(Readers, CortexM3PcAtTheSwitchBoundaries) {
    constexpr uint32_t A = 0x00008100;
    constexpr uint32_t B = 0x00008180;
    SetPort(PORT_CORTEX_M3, 42200, 0x00008000, A, B);
    const FRAME_READER reader = REGS_ReaderFor(PORT_CORTEX_M3, 42200);
    // Word(15) is 0xC0000F11, so the expected PC is 0xC0000F10. The stored word has to be odd for
    // the clearing to show.
    const uint32_t resume = Word(15) & ~1u;
    // Both ends belong to the range: A and B resume at R14, while A - 2 and B + 2, the nearest
    // halfword addresses outside, keep the task PC.
    const struct {
        uint32_t taskPc;
        uint32_t pc;
    } cases[] = {{A - 2, A - 2}, {A, resume}, {A + 2, resume}, {B, resume}, {B + 2, B + 2}};
    for (const auto& c : cases) {
        EXPECT_EQ(Answer(reader, c.taskPc, LAYOUT_CORTEX_M3, 18, 0, "PC"), c.pc) << c.taskPc;
        // R14 and LR stay available and unmasked either way.
        EXPECT_EQ(Answer(reader, c.taskPc, LAYOUT_CORTEX_M3, 18, 0, "LR"), Word(15));
    }
    // Offset 60 is slot 15, the saved R14. A word of 0xFFFFFFFF is exempt from the clearing and
    // must not turn into 0xFFFFFFFE.
    host.WriteU32(STACK + 60, 0xFFFFFFFF);
    EXPECT_EQ(Answer(reader, A, LAYOUT_CORTEX_M3, 18, 0, "PC"), 0xFFFFFFFFu);
}

// ------------------------------------------------------- Cortex-M, current

std::vector<Expect> CortexMFpuRows(bool highBank) {
    std::vector<Expect> rows;
    // In this frame S16 to S31 take slots 10 to 25, which pushes R0 from slot 10 of the basic
    // frame up to 26.
    AddRange(rows, "R", 0, 3, 26);
    AddRange(rows, "R", 4, 11, 1);
    rows.push_back(FromSlot("R12", 30));
    rows.push_back(FromSlot("R14", 31));
    rows.push_back(FromSlot("LR", 31));
    rows.push_back(Value("PC", OUTSIDE_PC));
    rows.push_back(FromSlot("XPSR", 33));
    rows.push_back(FromSlot("CPSR", 33));
    rows.push_back(FromSlot("PSR", 33));
    rows.push_back(Value("CONTROL", 2));
    // The two halves of the S bank lie apart: S0 to S15 follow XPSR in slots 34 to 49, while S16
    // to S31 lie below R0. Slot numbers therefore do not rise with the register number.
    AddRange(rows, "S", 0, 15, 34);
    if (highBank) {
        AddRange(rows, "S", 16, 31, 10);
    }
    rows.push_back(FromSlot("FPSCR", 50));
    // The word beside FPSCR is VPR on a CPU with MVE (Cortex-M55) and
    // reserved on the others; the frame does not tell which, so it is
    // reported under neither name.
    for (const char* name : {"CTRS", "RES", "VPR", "S32", "D0", "R13"}) {
        rows.push_back(Missing(name));
    }
    return rows;
}

TEST_F(Readers, CortexMFloatingPointFrameAnswersEveryName) {
    SetPort(PORT_CORTEX_M4F, 42200);
    std::vector<Expect> rows = CortexMFpuRows(true);
    // 52 words of 4 bytes; this reader adds nothing for the version when the task PC is outside
    // the switch code.
    rows.push_back(Value("SP", STACK + 208));
    Walk(REGS_ReadCortexM, OUTSIDE_PC, LAYOUT_CORTEX_M_FPU, 52, 1, rows);
}

TEST_F(Readers, CortexMBasicFrameAnswersEveryName) {
    SetPort(PORT_CORTEX_M, 42200);
    std::vector<Expect> rows;
    AddRange(rows, "R", 0, 3, 10);
    AddRange(rows, "R", 4, 11, 1);
    rows.push_back(FromSlot("R12", 14));
    rows.push_back(FromSlot("R14", 15));
    rows.push_back(FromSlot("LR", 15));
    rows.push_back(Value("PC", OUTSIDE_PC));
    rows.push_back(FromSlot("XPSR", 17));
    rows.push_back(FromSlot("psr", 17));
    rows.push_back(FromSlot("CPSR", 17));
    rows.push_back(Value("CONTROL", 2));
    rows.push_back(Value("SP", STACK + 72));
    AddMissing(rows, "S", 0, 31);  // no floating-point frame: no target read
    rows.push_back(Missing("FPSCR"));
    rows.push_back(Missing("CTRS"));
    Walk(REGS_ReadCortexM, OUTSIDE_PC, LAYOUT_CORTEX_M, 18, 0, rows);
}

TEST_F(Readers, CortexMInsideTheSwitchCode) {
    constexpr uint32_t A = 0x00008100;
    constexpr uint32_t B = 0x00008180;
    SetPort(PORT_CORTEX_M4F, 42200, 0x00008000, A, B);
    struct Case {
        uint32_t taskPc;
        bool inside;
    };
    // Each case runs on both frames, because R14 moves with the layout: slot 15 (0xC0000F11) in
    // the basic frame, slot 31 (0xC0001F11) in the floating-point one.
    const Case cases[] = {{A - 2, false}, {A, true}, {B, true}, {B + 2, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.taskPc);
        // PC is R14 exactly as stored, bit 0 included; SP has 8 more bytes.
        EXPECT_EQ(Answer(REGS_ReadCortexM, c.taskPc, LAYOUT_CORTEX_M, 18, 0, "PC"),
                  c.inside ? Word(15) : c.taskPc);
        EXPECT_EQ(Answer(REGS_ReadCortexM, c.taskPc, LAYOUT_CORTEX_M, 18, 0, "SP"),
                  STACK + (c.inside ? 80 : 72));
        EXPECT_EQ(Answer(REGS_ReadCortexM, c.taskPc, LAYOUT_CORTEX_M_FPU, 52, 1, "PC"),
                  c.inside ? Word(31) : c.taskPc);
        EXPECT_EQ(Answer(REGS_ReadCortexM, c.taskPc, LAYOUT_CORTEX_M_FPU, 52, 1, "SP"),
                  STACK + (c.inside ? 216 : 208));
    }
}

// -------------------------------------------------------- Cortex-M, earlier

TEST_F(Readers, CortexMLegacyFloatingPointFrameAnswersEveryName) {
    SetPort(PORT_CORTEX_M4F, 0);
    std::vector<Expect> rows;
    AddRange(rows, "R", 0, 3, 10);
    AddRange(rows, "R", 4, 11, 1);
    rows.push_back(FromSlot("R12", 14));
    rows.push_back(FromSlot("R14", 15));
    rows.push_back(FromSlot("LR", 15));
    rows.push_back(Value("PC", OUTSIDE_PC));
    rows.push_back(FromSlot("XPSR", 17));
    rows.push_back(FromSlot("CPSR", 17));
    rows.push_back(FromSlot("PSR", 17));
    rows.push_back(Value("CONTROL", 2));
    // The earlier frame keeps its floating-point words after XPSR: S0 to S15 in slots 18 to 33,
    // then FPSCR. With 36 words in all, SP is STACK + 144.
    AddRange(rows, "S", 0, 15, 18);
    rows.push_back(FromSlot("FPSCR", 34));
    AddMissing(rows, "S", 16, 31);  // not in this frame: no target read
    rows.push_back(Missing("RES"));
    rows.push_back(Missing("CTRS"));
    rows.push_back(Value("SP", STACK + 144));
    Walk(REGS_ReadCortexMLegacy, OUTSIDE_PC, LAYOUT_CORTEX_M_FPU_EARLY, 36, 1, rows);
}

TEST_F(Readers, CortexMLegacyBasicFrameReadsNoFloatingPointSlot) {
    SetPort(PORT_CORTEX_M, 0);
    std::vector<Expect> rows;
    AddRange(rows, "R", 0, 3, 10);
    rows.push_back(FromSlot("XPSR", 17));
    // The layout is the same as in the floating-point test; the count of 18 and the flag of 0 make
    // the difference. SetUp did fill the words from slot 18 on, so a stray read would succeed and
    // be caught by the read list.
    AddMissing(rows, "S", 0, 31);
    rows.push_back(Missing("FPSCR"));
    rows.push_back(Value("SP", STACK + 72));
    Walk(REGS_ReadCortexMLegacy, OUTSIDE_PC, LAYOUT_CORTEX_M_FPU_EARLY, 18, 0, rows);
}

// The switch test does not enter the earlier kernels' stack pointer.
TEST_F(Readers, CortexMLegacyStackPointerByVersionAndFrame) {
    struct Case {
        uint32_t version;
        int count;
        uint32_t offset;
    };
    // 38801 and 38802 pin the version at which the extra 8 bytes begin: 18 words go from 72 to 80,
    // and 36 words from 144 to 152.
    const Case cases[] = {{0, 18, 72},     {0, 36, 144},     {38801, 18, 72},
                          {38802, 18, 80}, {38802, 36, 152}, {42199, 36, 152}};
    for (const Case& c : cases) {
        SetPort(PORT_CORTEX_M4F, c.version, 0x00008000, 0x00008000, 0x00008004);
        // One PC outside the switch range and one on its upper end; SP must be the same for both.
        for (uint32_t taskPc : {OUTSIDE_PC, 0x00008004u}) {
            EXPECT_EQ(Answer(REGS_ReadCortexMLegacy, taskPc, LAYOUT_CORTEX_M_FPU_EARLY, c.count,
                             c.count == 36, "SP"),
                      STACK + c.offset)
                << c.version << " " << c.count << " " << taskPc;
        }
    }
    // portSymbolAddr + 4 is inside the switch code: PC is R14 as stored.
    EXPECT_EQ(Answer(REGS_ReadCortexMLegacy, 0x00008004, LAYOUT_CORTEX_M_FPU_EARLY, 18, 0, "PC"),
              Word(15));
}

// ------------------------------------------------------------------------ ARM

// Version below 38802: only portSymbolAddr itself is the switch point.
constexpr uint32_t ARM_SWITCH_POINT = 0x00009000;

TEST_F(Readers, ArmFullFrameAnswersEveryName) {
    SetPort(PORT_ARM, 0, ARM_SWITCH_POINT, ARM_SWITCH_POINT, ARM_SWITCH_POINT + 4);
    std::vector<Expect> rows;
    rows.push_back(Value("SP", STACK + 72));
    rows.push_back(Value("R13", STACK + 72));
    AddRange(rows, "R", 4, 11, 1);
    AddRange(rows, "R", 0, 3, 10);
    rows.push_back(FromSlot("R12", 14));
    rows.push_back(FromSlot("LR", 15));  // R14, never the frame's LR slot
    rows.push_back(FromSlot("r14", 15));
    rows.push_back(FromSlot("CPSR", 17));
    // Slot 17 answers to CPSR alone here. XPSR, PSR and CONTROL, which the Cortex-M readers know,
    // must be unavailable.
    for (const char* name : {"XPSR", "PSR", "CONTROL", "S0", "CTRS", "R8_FIQ", "SPSR"}) {
        rows.push_back(Missing(name));
    }
    // Bit 0 of the LR word is cleared before the switch test.
    Walk(REGS_ReaderFor(PORT_ARM, 0), ARM_SWITCH_POINT | 1, LAYOUT_ARM, 18, 0, rows);
}

// The saved PC word with bit 0 cleared, minus 4; 0xFFFFFFFF keeps bit 0.
TEST_F(Readers, ArmFullFramePc) {
    SetPort(PORT_ARM, 0, ARM_SWITCH_POINT, ARM_SWITCH_POINT, ARM_SWITCH_POINT + 4);
    // 0x00010009 becomes 0x00010008 and then 0x00010004. For 0xFFFFFFFF the subtraction works on
    // the full word: clearing bit 0 first would give 0xFFFFFFFA.
    const struct {
        uint32_t word;
        uint32_t pc;
    } cases[] = {{0x00010008, 0x00010004}, {0x00010009, 0x00010004}, {0xFFFFFFFF, 0xFFFFFFFB}};
    for (const auto& c : cases) {
        // Offset 64 is slot 16, the PC word. It is tested here and not in the name table because a
        // slot row expects the raw word, while PC is computed from it.
        host.WriteU32(STACK + 64, c.word);
        host.ClearCalls();
        EXPECT_EQ(Answer(REGS_ReaderFor(PORT_ARM, 0), ARM_SWITCH_POINT, LAYOUT_ARM, 18, 0, "PC"),
                  c.pc);
        EXPECT_EQ(host.CallTexts("ReadMemory"), std::vector<std::string>{ReadAt(STACK + 64)});
    }
}

TEST_F(Readers, ArmShortFrameAnswersEveryName) {
    SetPort(PORT_ARM, 0, ARM_SWITCH_POINT, ARM_SWITCH_POINT, ARM_SWITCH_POINT + 4);
    // A task PC off the switch point means a short frame. Bit 0 of the task PC is cleared for PC
    // and shows up in CPSR as bit 5, the ARM Thumb state bit: 0x2001 gives PC 0x2000 and 0x3F.
    // 0xFFFFFFFF again keeps bit 0.
    const struct {
        uint32_t taskPc;
        uint32_t pc;
        uint32_t cpsr;
    } resumes[] = {{0x00002001, 0x00002000, 0x3F},
                   {0x00002000, 0x00002000, 0x1F},
                   {0xFFFFFFFF, 0xFFFFFFFF, 0x3F}};
    for (const auto& r : resumes) {
        SCOPED_TRACE(r.taskPc);
        std::vector<Expect> rows;
        // 10 words of 4 bytes, although the call below passes a count of 18: the reader derives
        // the short size itself.
        rows.push_back(Value("SP", STACK + 40));
        rows.push_back(Value("R13", STACK + 40));
        AddRange(rows, "R", 4, 11, 1);
        rows.push_back(Value("CPSR", r.cpsr));
        rows.push_back(Value("PC", r.pc));
        // R14 is the task PC as passed in, bit 0 included, and costs no read.
        rows.push_back(Value("R14", r.taskPc));
        rows.push_back(Value("lr", r.taskPc));
        AddMissing(rows, "R", 0, 3);  // not saved in a short frame: no target read
        for (const char* name : {"R12", "XPSR", "PSR", "CONTROL", "S0", "CTRS"}) {
            rows.push_back(Missing(name));
        }
        Walk(REGS_ReaderFor(PORT_ARM, 0), r.taskPc, LAYOUT_ARM, 18, 0, rows);
    }
}

// From 38802 on the switch point lies 12 bytes above the probe symbol.
TEST_F(Readers, ArmFrameKindByVersion) {
    // SP reveals the frame kind: 72 bytes for a full frame, 40 for a short one. The offset 13 case
    // shows bit 0 being ignored.
    const struct {
        uint32_t version;
        uint32_t taskPc;
        uint32_t sp;
    } cases[] = {
        {0, ARM_SWITCH_POINT, STACK + 72},          {0, ARM_SWITCH_POINT + 12, STACK + 40},
        {38801, ARM_SWITCH_POINT, STACK + 72},      {38802, ARM_SWITCH_POINT, STACK + 40},
        {38802, ARM_SWITCH_POINT + 12, STACK + 72}, {38802, ARM_SWITCH_POINT + 13, STACK + 72},
        {38802, ARM_SWITCH_POINT + 16, STACK + 40},
    };
    for (const auto& c : cases) {
        // The switch range deliberately disagrees with the expected result in places: symbol + 16
        // is its upper end and still yields a short frame. The ARM reader must compare with one
        // address, not test the range.
        SetPort(PORT_ARM, c.version, ARM_SWITCH_POINT, ARM_SWITCH_POINT + 12,
                ARM_SWITCH_POINT + 16);
        EXPECT_EQ(Answer(REGS_ReaderFor(PORT_ARM, c.version), c.taskPc, LAYOUT_ARM, 18, 0, "SP"),
                  c.sp)
            << c.version << " " << c.taskPc;
    }
}

// ------------------------------------------------------------- every reader

TEST_F(Readers, BadCallsWriteNothing) {
    SetPort(PORT_CORTEX_M3, 0);
    pluginState.tasks[1] = nullptr;
    pluginState.taskCount = 2;  // entry 1 holds no record
    const FRAME_READER readers[] = {REGS_ReaderFor(PORT_CORTEX_M3, 0), REGS_ReadCortexM,
                                    REGS_ReadCortexMLegacy, REGS_ReaderFor(PORT_ARM, 0)};
    for (const FRAME_READER reader : readers) {
        // Below the list, an entry without a record, the first index past taskCount, and one far
        // past it.
        for (int taskIndex : {-1, 1, 2, 100}) {
            uint32_t value = 0xDEADBEEF;
            uint8_t status = 0x55;
            // R4 is in slot 1 of every layout in these tests, so the same call suits all four
            // readers.
            EXPECT_EQ(reader(taskIndex, OUTSIDE_PC, LAYOUT_CORTEX_M, 18, 0, "R4", &value, &status),
                      -1);
            EXPECT_EQ(value, 0xDEADBEEFu);
            EXPECT_EQ(status, 0x55);
        }
        uint8_t status = 0x55;
        EXPECT_EQ(reader(0, OUTSIDE_PC, LAYOUT_CORTEX_M, 18, 0, "R4", nullptr, &status), -1);
        EXPECT_EQ(status, 0x55);
        // A null status: the value alone is written.
        uint32_t value = 0;
        EXPECT_EQ(reader(0, OUTSIDE_PC, LAYOUT_CORTEX_M, 18, 0, "R4", &value, nullptr), 0);
        EXPECT_EQ(value, Word(1));
    }
    // One read per reader, from the call with the null status; the rejected calls must fail before
    // they reach the target.
    EXPECT_EQ(host.CallCount("ReadMemory"), 4);
}

// A saved stack pointer of 0, or one whose frame the target cannot deliver:
// slot reads fail, the reader still answers, every slot name is not
// available.
TEST_F(Readers, FailedSlotReadsAreNotAvailable) {
    // With a stack pointer of 0 no read is even attempted; with an unmapped address each of the
    // four names costs one failed attempt.
    const struct {
        uint32_t pStack;
        int reads;
    } cases[] = {{0, 0}, {0x30000000, 4}};
    SetPort(PORT_CORTEX_M4F, 42200);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pStack);
        const int index = AddTask(TASK_ID + 0x100 + c.pStack, c.pStack);
        host.ClearCalls();
        for (const char* name : {"R0", "LR", "XPSR", "S0"}) {
            uint32_t value = 0xDEADBEEF;
            // Starts at 0, the code for available, so the reader has to write 0xFF itself.
            uint8_t status = 0;
            EXPECT_EQ(REGS_ReadCortexM(index, OUTSIDE_PC, LAYOUT_CORTEX_M_FPU, 52, 1, name, &value,
                                       &status),
                      0);
            EXPECT_EQ(value, 0u) << name;
            EXPECT_EQ(status, 0xFF) << name;
        }
        EXPECT_EQ(host.CallCount("ReadMemory"), c.reads);
    }
}

}  // namespace
}  // namespace regs_test

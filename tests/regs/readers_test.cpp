// SPDX-License-Identifier: Apache-2.0
// The four frame readers, each walked row by row over a frame whose words
// are all distinct (one table: every frame kind and every name asked of
// it), plus the switch-test and stack-pointer cases.
#include <cstdio>
#include <initializer_list>
#include <ostream>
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

// The rows of a frame, in runs: Slots("R", 4, 11, 1) is R4 from slot 1 up
// to R11 from slot 8.
using Rows = std::vector<Expect>;

Rows Slot(const std::string& name, int slot) {
    return {{name, slot, 0, true}};
}
Rows Slots(const char* prefix, int first, int last, int slot) {
    Rows rows;
    for (int n = first; n <= last; ++n, ++slot) {
        rows.push_back({std::string(prefix).append(std::to_string(n)), slot, 0, true});
    }
    return rows;
}
Rows Value(const std::string& name, uint32_t value) {
    return {{name, NO_READ, value, true}};
}
Rows Missing(std::initializer_list<const char*> names) {
    Rows rows;
    for (const char* name : names) {
        rows.push_back({name, NO_READ, 0, false});
    }
    return rows;
}
Rows Missing(const char* prefix, int first, int last) {
    Rows rows;
    for (int n = first; n <= last; ++n) {
        rows.push_back({prefix + std::to_string(n), NO_READ, 0, false});
    }
    return rows;
}
Rows Join(std::initializer_list<Rows> runs) {
    Rows rows;
    for (const Rows& run : runs) {
        rows.insert(rows.end(), run.begin(), run.end());
    }
    return rows;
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

// Version below 38802: only portSymbolAddr itself is the switch point.
constexpr uint32_t ARM_SWITCH_POINT = 0x00009000;

// ------------------------------------------------- every frame, every name

// One frame kind and every name asked of its reader: the port group as
// discovery leaves it, the reader (REGS_ReaderFor's where none is named),
// the reader's arguments and the rows.
struct FrameCase {
    const char* name;
    uint32_t portId;
    uint32_t osVersion;
    FRAME_READER reader;  // null: REGS_ReaderFor(portId, osVersion)
    uint32_t taskPc;
    FRAME_LAYOUT layout;
    int count;
    uint8_t fpuFrame;
    Rows rows;
    // The switch range, [start, end], and the probe symbol.
    uint32_t portSymbolAddr = 0x00008000;
    uint32_t switchStart = 0x00008000;
    uint32_t switchEnd = 0x00008004;
};

void PrintTo(const FrameCase& c, std::ostream* out) {
    *out << c.name;
}

// A Cortex-M frame of the current kernels with the floating-point registers.
Rows CortexMFpuRows() {
    return Join({Slots("R", 0, 3, 26), Slots("R", 4, 11, 1), Slot("R12", 30), Slot("R14", 31),
                 Slot("LR", 31), Value("PC", OUTSIDE_PC), Slot("XPSR", 33), Slot("CPSR", 33),
                 Slot("PSR", 33), Value("CONTROL", 2), Slots("S", 0, 15, 34),
                 Slots("S", 16, 31, 10), Slot("FPSCR", 50),
                 // The word beside FPSCR is VPR on a CPU with MVE (Cortex-M55)
                 // and reserved on the others; the frame does not tell which,
                 // so it is reported under neither name.
                 Missing({"CTRS", "RES", "VPR", "S32", "D0", "R13"}), Value("SP", STACK + 208)});
}

// An ARM short frame (a task that gave up the CPU in the switch code):
// resumed at taskPc, in Thumb state when its bit 0 is set.
Rows ArmShortRows(uint32_t taskPc, uint32_t pc, uint32_t cpsr) {
    return Join({Value("SP", STACK + 40), Value("R13", STACK + 40), Slots("R", 4, 11, 1),
                 Value("CPSR", cpsr), Value("PC", pc), Value("R14", taskPc), Value("lr", taskPc),
                 Missing("R", 0, 3),  // not saved in a short frame: no target read
                 Missing({"R12", "XPSR", "PSR", "CONTROL", "S0", "CTRS"})});
}

std::vector<FrameCase> FrameCases() {
    const auto arm = [](const char* name, uint32_t taskPc, Rows rows) {
        return FrameCase{.name = name,
                         .portId = PORT_ARM,
                         .osVersion = 0,
                         .reader = nullptr,
                         .taskPc = taskPc,
                         .layout = LAYOUT_ARM,
                         .count = 18,
                         .fpuFrame = 0,
                         .rows = std::move(rows),
                         .portSymbolAddr = ARM_SWITCH_POINT,
                         .switchStart = ARM_SWITCH_POINT,
                         .switchEnd = ARM_SWITCH_POINT + 4};
    };
    return {
        {"CortexM3", PORT_CORTEX_M3, 38802, nullptr, OUTSIDE_PC, LAYOUT_CORTEX_M3, 18, 0,
         Join({Slots("R", 0, 3, 10), Slots("R", 4, 11, 1), Slot("R12", 14), Value("SP", STACK + 80),
               Value("R13", STACK + 80), Slot("R14", 15),
               Slot("lr", 15),  // R14, never the frame's LR slot
               Value("PC", OUTSIDE_PC), Slot("XPSR", 17), Slot("PSR", 17), Slot("cpsr", 17),
               Value("CONTROL", 2), Missing({"CTRS", "S0", "FPSCR", "RES", "R15", "MSP", ""})})},
        // The early frame has no LR slot.
        {"CortexM3Early", PORT_CORTEX_M3, 0, nullptr, OUTSIDE_PC, LAYOUT_CORTEX_M3_EARLY, 17, 0,
         Join({Slots("R", 0, 3, 9), Slot("R12", 13), Slot("LR", 14), Slot("XPSR", 16),
               Value("SP", STACK + 68)})},
        {"CortexMFloatingPoint", PORT_CORTEX_M4F, 42200, REGS_ReadCortexM, OUTSIDE_PC,
         LAYOUT_CORTEX_M_FPU, 52, 1, CortexMFpuRows()},
        {"CortexMBasic", PORT_CORTEX_M, 42200, REGS_ReadCortexM, OUTSIDE_PC, LAYOUT_CORTEX_M, 18, 0,
         Join({Slots("R", 0, 3, 10), Slots("R", 4, 11, 1), Slot("R12", 14), Slot("R14", 15),
               Slot("LR", 15), Value("PC", OUTSIDE_PC), Slot("XPSR", 17), Slot("psr", 17),
               Slot("CPSR", 17), Value("CONTROL", 2), Value("SP", STACK + 72),
               Missing("S", 0, 31),  // no floating-point frame: no target read
               Missing({"FPSCR", "CTRS"})})},
        {"CortexMLegacyFloatingPoint", PORT_CORTEX_M4F, 0, REGS_ReadCortexMLegacy, OUTSIDE_PC,
         LAYOUT_CORTEX_M_FPU_EARLY, 36, 1,
         Join({Slots("R", 0, 3, 10), Slots("R", 4, 11, 1), Slot("R12", 14), Slot("R14", 15),
               Slot("LR", 15), Value("PC", OUTSIDE_PC), Slot("XPSR", 17), Slot("CPSR", 17),
               Slot("PSR", 17), Value("CONTROL", 2), Slots("S", 0, 15, 18), Slot("FPSCR", 34),
               Missing("S", 16, 31),  // not in this frame: no target read
               Missing({"RES", "CTRS"}), Value("SP", STACK + 144)})},
        // A basic frame reads no floating-point slot.
        {"CortexMLegacyBasic", PORT_CORTEX_M, 0, REGS_ReadCortexMLegacy, OUTSIDE_PC,
         LAYOUT_CORTEX_M_FPU_EARLY, 18, 0,
         Join({Slots("R", 0, 3, 10), Slot("XPSR", 17), Missing("S", 0, 31), Missing({"FPSCR"}),
               Value("SP", STACK + 72)})},
        // Bit 0 of the LR word is cleared before the switch test.
        arm("ArmFull", ARM_SWITCH_POINT | 1,
            Join({Value("SP", STACK + 72), Value("R13", STACK + 72), Slots("R", 4, 11, 1),
                  Slots("R", 0, 3, 10), Slot("R12", 14),
                  Slot("LR", 15),  // R14, never the frame's LR slot
                  Slot("r14", 15), Slot("CPSR", 17),
                  Missing({"XPSR", "PSR", "CONTROL", "S0", "CTRS", "R8_FIQ", "SPSR"})})),
        arm("ArmShortThumb", 0x00002001, ArmShortRows(0x00002001, 0x00002000, 0x3F)),
        arm("ArmShortArm", 0x00002000, ArmShortRows(0x00002000, 0x00002000, 0x1F)),
        arm("ArmShortAllOnes", 0xFFFFFFFF, ArmShortRows(0xFFFFFFFF, 0xFFFFFFFF, 0x3F)),
    };
}

class Frames : public Readers, public testing::WithParamInterface<FrameCase> {};

// Asks the reader for every row and checks value, status and the target reads.
TEST_P(Frames, AnswerEveryName) {
    const FrameCase& c = GetParam();
    SetPort(c.portId, c.osVersion, c.portSymbolAddr, c.switchStart, c.switchEnd);
    const FRAME_READER reader = c.reader ? c.reader : REGS_ReaderFor(c.portId, c.osVersion);
    ASSERT_NE(reader, nullptr);
    for (const Expect& row : c.rows) {
        SCOPED_TRACE(row.name);
        host.ClearCalls();
        uint32_t value = 0xDEADBEEF;
        uint8_t status = 0x55;
        ASSERT_EQ(
            reader(0, c.taskPc, c.layout, c.count, c.fpuFrame, row.name.c_str(), &value, &status),
            0);
        EXPECT_EQ(value, row.slot == NO_READ ? row.value : Word(row.slot));
        EXPECT_EQ(status, row.available ? 0x00 : 0xFF);
        const std::vector<std::string> reads =
            row.slot == NO_READ
                ? std::vector<std::string>{}
                : std::vector<std::string>{ReadAt(STACK + 4u * static_cast<uint32_t>(row.slot))};
        EXPECT_EQ(host.CallTexts("ReadMemory"), reads);
    }
}

INSTANTIATE_TEST_SUITE_P(Readers, Frames, testing::ValuesIn(FrameCases()),
                         [](const testing::TestParamInfo<FrameCase>& info) {
                             return std::string(info.param.name);
                         });

// ------------------------------------------------------------------ Cortex-M3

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

// SPDX-License-Identifier: Apache-2.0
// The checks of a task list against the program: each kind of trouble is
// said once, and a plausible list says nothing.
#include <gtest/gtest.h>

#include <functional>

#include "fixture_support.h"
#include "host/dwarf_symbols.h"
#include "host/memory.h"
#include "host/task_check.h"

namespace {

// A null name leaves the field at its default, for a task without a readable name; an empty name
// is a separate case below.
velto::TaskView Task(uint32_t id, const char* name) {
    velto::TaskView t;
    t.id = id;
    if (name != nullptr)
        t.name = name;
    return t;
}

// Layout and memory come from the same ELF, so they agree until a test lays an image over the
// memory.
struct Program {
    // The checks are EXPECT because ASSERT returns from the function it stands in, which a
    // constructor does not allow.
    Program() {
        auto elf = velto::ElfFile::Open(fixture::Path("m3.elf"));
        EXPECT_TRUE(elf.ok());
        auto symbols = velto::DwarfSymbols::Load(*elf);
        EXPECT_TRUE(symbols.ok());
        auto l = velto::ProgramLayout::Of(*elf, symbols->get());
        EXPECT_TRUE(l.ok());
        layout = *l;
        auto segments = velto::LoadSegments(*elf);
        EXPECT_TRUE(segments.ok());
        for (auto& segment : *segments)
            EXPECT_TRUE(memory.AddProgram(std::move(segment)).ok());
    }
    velto::ProgramLayout layout;
    velto::ImageMemory memory;
};

TEST(TaskCheck, SaysEachKindOfTroubleOnce) {
    Program p;
    ASSERT_FALSE(p.layout.readOnly.empty());
    ASSERT_FALSE(p.layout.writable.empty());
    const uint32_t main = fixture::Address("m3", "Task_Main");
    const uint32_t sensor = fixture::Address("m3", "Task_Sensor");
    // The check remembers what it has said, so one object goes through all the lists below and the
    // order of the calls matters.
    velto::TaskCheck check(p.layout);

    velto::Snapshot good;
    good.tasks = {Task(main, "Main"), Task(sensor, "Sensor")};
    EXPECT_TRUE(check.Check(good, p.memory).empty());
    // Checking a task list does not compare contents: the verdict stays unset until CheckContents
    // has run.
    EXPECT_FALSE(check.contentsMatch().has_value());
    EXPECT_TRUE(check.CheckContents(p.memory).empty());
    EXPECT_EQ(check.contentsMatch(), true);

    velto::Snapshot looped;
    // 100 rows made of two tasks. The list comes back to a known task again and again, yet must
    // give a single warning.
    for (int i = 0; i < 50; ++i) {
        looped.tasks.push_back(Task(main, "Main"));
        looped.tasks.push_back(Task(sensor, "Sensor"));
    }
    auto warned = check.Check(looped, p.memory);
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_NE(warned[0].find("comes back to task"), std::string::npos) << warned[0];
    EXPECT_TRUE(check.Check(looped, p.memory).empty());  // said already

    velto::Snapshot garbage;
    // Two tasks, three warnings: the first address is outside memory, the second lies 16 bytes
    // into a read-only range, and since neither has a name, the list as a whole is named too.
    garbage.tasks = {Task(0xC0000000u, nullptr), Task(p.layout.readOnly[0].address + 16, nullptr)};
    warned = check.Check(garbage, p.memory);
    ASSERT_EQ(warned.size(), 3u);
    EXPECT_NE(warned[0].find("outside the target's readable memory"), std::string::npos);
    EXPECT_NE(warned[1].find("code or constants"), std::string::npos);
    EXPECT_NE(warned[2].find("no task has a readable name"), std::string::npos);
}

TEST(TaskCheck, AnotherBuildInTheTargetsMemoryIsSaid) {
    Program p;
    ASSERT_FALSE(p.layout.samples.empty());
    velto::Region other;
    other.address = p.layout.samples.front().address;
    other.bytes = p.layout.samples.front().bytes;
    // Flips all eight bits, so the byte differs whatever it was: 0x00 becomes 0xFF.
    other.bytes[0] ^= 0xFF;
    other.origin = "a dump of another build";
    // Images hide the program's bytes, so reads now give the changed sample while the layout keeps
    // the original one.
    ASSERT_TRUE(p.memory.AddImage(std::move(other)).ok());
    velto::TaskCheck check(p.layout);
    auto warned = check.CheckContents(p.memory);
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_NE(warned[0].find("another build"), std::string::npos) << warned[0];
    EXPECT_EQ(check.contentsMatch(), false);
    EXPECT_TRUE(check.CheckContents(p.memory).empty());
    EXPECT_EQ(check.contentsMatch(), false);  // said once, still known

    // Nothing readable to compare: no verdict either way.
    velto::ImageMemory empty;
    velto::TaskCheck blind(p.layout);
    EXPECT_TRUE(blind.CheckContents(empty).empty());
    EXPECT_FALSE(blind.contentsMatch().has_value());
}

// A dump that does not go with the program: each finding, and once what it
// means with the inputs to look at.
TEST(TaskCheck, MistakesSayWhatTheyMeanAndWhichInput) {
    // What a case may spoil. Each starts from a plausible state, and its mistake changes one part
    // of it.
    struct Dump {
        velto::Snapshot snapshot;
        std::vector<velto::StackJudgement> stacks;
        // One entry for each task, empty for the running one: three tasks give the "1 of 2
        // suspended tasks" in the message.
        std::vector<std::optional<uint32_t>> pcs;
        std::vector<velto::Region> images;
    };
    const uint32_t version = fixture::Address("m3", "OS_Version");
    // Thumb function symbols have bit 0 set, but the code starts at the even address. Left in, the
    // bit would place the image one byte too high.
    const uint32_t port = fixture::Address("m3", "OS_SwitchAfterISR_CortexM3") & ~1u;
    // A stack of 256 bytes with n of them used; only n = 256 leaves nothing and counts as used up.
    const auto used = [](uint32_t n) {
        velto::StackJudgement j;
        j.used = n;
        j.size = 256;
        j.verdict = n == 256 ? velto::StackVerdict::kExhausted : velto::StackVerdict::kOk;
        return j;
    };
    // Lays the value out in little-endian order: 38800 is 0x9790, so the bytes are 0x90, 0x97, 0,
    // 0.
    const auto word = [](uint32_t address, uint32_t value) {
        return velto::Region{address,
                             {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                              static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)},
                             "dump"};
    };
    struct Case {
        const char* label;
        std::function<void(Dump&)> mistake;
        std::vector<std::string> said;  // in this order; the last is the conclusion or none
        // Whether the closing line that blames the inputs is expected as well as the finding.
        bool concluded;
    } cases[] = {
        {"plausible", [](Dump&) {}, {}, false},
        {"names of fill bytes",
         [](Dump& d) { d.snapshot.tasks[1].name = "\xcd\xcd\xcd\xcd"; },
         {"1 of 3 task names are empty or unprintable", "\xcd\xcd"},
         true},
        {"an empty name",
         [](Dump& d) { d.snapshot.tasks[2].name = ""; },
         {"1 of 3 task names are empty or unprintable"},
         true},
        {"a saved PC outside the code",
         [](Dump& d) { d.pcs[1] = 0x3F031611; },
         {"the saved PC of 1 of 2 suspended tasks lies outside the program's code",
          "task 'Sensor': 0x3F031610"},
         true},
        {"one saved SP outside its stack: an overflow, said alone",
         [](Dump& d) {
             // Only this one of three stacks is spoiled. A single overflow explains itself, so the
             // inputs are not blamed.
             d.stacks[1].verdict = velto::StackVerdict::kSpOutside;
             d.stacks[1].evidence = "the stack pointer 0x20000010 lies 16 bytes below";
         },
         {"the saved stack pointer of 1 of 3 tasks lies outside its stack (task 'Sensor': the "
          "stack pointer 0x20000010",
          "that stack overflowed, or its record was overwritten"},
         false},
        {"stacks used up on most tasks",
         [&](Dump& d) {
             // Replaces all three: two of them are full, enough for the conclusion that the dump
             // belongs elsewhere.
             d.stacks = {used(256), used(256), used(40)};
         },
         {"the stacks of 2 of 3 tasks are used up to their bottom"},
         true},
        {"another kernel version in memory",
         [&](Dump& d) { d.images.push_back(word(version, 38800)); },
         {"the kernel version in memory, 38800", "is not the program's 42210"},
         true},
        {"another port's code",
         [&](Dump& d) {
             // The symbol's size lets the image cover the whole function and nothing behind it.
             const uint32_t size = fixture::Nm("m3").at("OS_SwitchAfterISR_CortexM3").size;
             d.images.push_back({port, std::vector<uint8_t>(size, 0xFF), "dump"});
         },
         {"(OS_SwitchAfterISR_CortexM3) differs from"},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Fresh for each case, because added images and remembered warnings would otherwise leak
        // into the next one.
        Program p;
        Dump d;
        d.snapshot.tasks = {Task(fixture::Address("m3", "Task_Main"), "Main"),
                            Task(fixture::Address("m3", "Task_Sensor"), "Sensor"),
                            Task(fixture::Address("m3", "Task_Logger"), "Logger")};
        d.snapshot.tasks[0].current = true;
        d.stacks = {used(96), used(240), used(96)};
        // Bit 0 of a saved PC is not part of the address: the case with 0x3F031611 is reported as
        // 0x3F031610.
        d.pcs = {std::nullopt, 0x1201, 0x1300};
        // Runs after the plausible values are set, or they would overwrite the mistake, and before
        // the images it may add are put into memory.
        c.mistake(d);
        for (auto& image : d.images)
            ASSERT_TRUE(p.memory.AddImage(std::move(image)).ok());
        // The second argument is the wording for the input, repeated in the conclusion.
        velto::TaskCheck check(p.layout, "the memory (--mem 0x20000000=ram.bin)");
        std::string said;
        // A braced list is evaluated from left to right, so the checks run, and their lines are
        // joined, in the order written here. The expected words rely on that order.
        for (const auto& lines :
             {check.CheckContents(p.memory), check.CheckVersion(p.memory),
              check.Check(d.snapshot, p.memory), check.CheckStacks(d.snapshot, d.stacks),
              check.CheckPcs(d.snapshot, d.pcs)}) {
            for (const std::string& line : lines)
                said += line + "\n";
        }
        // Each search starts where the previous words were found, so words that are present but in
        // the wrong order fail.
        size_t at = 0;
        for (const std::string& words : c.said) {
            const size_t found = said.find(words, at);
            ASSERT_NE(found, std::string::npos) << words << " in\n" << said;
            at = found;
        }
        // The conclusion must name both sides, the memory as described above and the path of the
        // program.
        const bool concluded = said.find(
                                   "so the memory (--mem 0x20000000=ram.bin) may not belong "
                                   "to '" +
                                   fixture::Path("m3.elf").string() + "'") != std::string::npos;
        EXPECT_EQ(concluded, c.concluded) << said;
        // With no words expected the loop above checks nothing, so silence is checked here.
        if (c.said.empty()) {
            EXPECT_EQ(said, "");
        }
    }
}

}  // namespace

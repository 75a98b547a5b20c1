// SPDX-License-Identifier: Apache-2.0
// The door to a program and its target (host/input): which registers a
// dump gives by the one rule, what a dump without the task list is worth,
// how a core finds its program, and what does not go together.
#include "host/input/input.h"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "fixture_support.h"

namespace {

using velto::input::InputSpec;

constexpr uint32_t kRam = 0x20000000;

InputSpec Spec() {
    InputSpec spec;
    spec.program = fixture::Path("m3_fw.elf");
    spec.plugin = std::filesystem::path(VELTO_PLUGIN_PATH);
    return spec;
}

std::string Write(const fixture::Scratch& scratch, const std::string& name,
                  const std::string& text) {
    const auto path = scratch.Dir() / name;
    std::ofstream(path) << text;
    return path.string();
}

bool Says(const std::vector<std::string>& lines, const std::string& part) {
    for (const std::string& line : lines) {
        if (line.find(part) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// The register file first, else the core's notes; none for RAM images
// alone, and why none (or none with the pc) is said for the dump server.
TEST(Input, TheDumpsRegistersByOneRule) {
    fixture::Scratch scratch;
    const std::vector<velto::Region> ram = {
        {kRam, fixture::ReadBytes(fixture::Path("m3_ram.bin")), "ram"}};
    std::vector<uint32_t> words(17, 0);
    words[15] = 0x1234;  // pc
    const std::string withNotes = (scratch.Dir() / "notes.core").string();
    fixture::WriteCore(withNotes, ram, fixture::PrStatusNote(words));
    const std::string noNotes = (scratch.Dir() / "plain.core").string();
    fixture::WriteCore(noNotes, ram);
    const std::string image = std::to_string(kRam) + "=" + fixture::Path("m3_ram.bin").string();
    const std::string pcFile = Write(scratch, "pc.txt", "pc 0x5678\nsp 0x20000400\nbogus 1\n");
    const std::string noPc = Write(scratch, "nopc.txt", "sp 0x20000400\n");
    const std::string empty = Write(scratch, "empty.txt", "# nothing\n");
    struct Case {
        const char* name;
        std::vector<std::string> images;
        std::string core;
        std::string registers;
        std::optional<uint32_t> pc;  // none: no pc, or no registers at all
        bool registersHeld;
        const char* missing;  // "" when the dump has them with the pc
    };
    const Case cases[] = {
        {"RAM images alone", {image}, "", "", std::nullopt, false, "no --regs FILE was given"},
        {"a core's notes", {}, withNotes, "", 0x1234, true, ""},
        {"a core without notes", {}, noNotes, "", std::nullopt, false, "has no register notes"},
        {"the file over the core's notes", {}, withNotes, pcFile, 0x5678, true, ""},
        {"a file without the pc", {image}, "", noPc, std::nullopt, true, "has no pc"},
        {"a file that names none", {image}, "", empty, std::nullopt, false, "names none"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        InputSpec spec = Spec();
        spec.images = c.images;
        spec.core = c.core;
        spec.registers = c.registers;
        std::vector<std::string> warnings;
        auto input =
            velto::input::Open(spec, [&](const std::string& line) { warnings.push_back(line); });
        ASSERT_TRUE(input.ok()) << input.error().message;
        const std::vector<std::string> names = {"pc"};
        auto cpu = input->Cpu(names);
        ASSERT_TRUE(cpu.ok());
        EXPECT_EQ(cpu->has_value(), c.registersHeld);
        EXPECT_EQ(*cpu ? (*cpu)->Find("pc") : std::nullopt, c.pc);
        if (*c.missing == 0) {
            EXPECT_EQ(input->RegistersMissing(), "");
        } else {
            EXPECT_NE(input->RegistersMissing().find(c.missing), std::string::npos)
                << input->RegistersMissing();
        }
        EXPECT_EQ(Says(warnings, "warning: --regs " + c.registers + " line 3"),
                  c.registers == pcFile);
        EXPECT_EQ(input->Live(), nullptr);
        EXPECT_EQ(input->Build().fromCore, !c.core.empty());
    }
}

// A dump whose memory lacks the task list's head is refused where tasks
// are asked for, and opened with a warning for the dump server.
TEST(Input, ADumpWithoutTheTaskList) {
    InputSpec spec = Spec();
    std::vector<std::string> warnings;
    const auto collect = [&](const std::string& line) { warnings.push_back(line); };
    auto refused = velto::input::Open(spec, collect);
    ASSERT_FALSE(refused.ok());
    EXPECT_NE(refused.error().message.find("no memory at 0x"), std::string::npos)
        << refused.error().message;
    EXPECT_TRUE(warnings.empty());

    spec.kernel = false;
    auto served = velto::input::Open(spec, collect);
    ASSERT_TRUE(served.ok()) << served.error().message;
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_TRUE(Says(warnings, "warning: the dump has no memory at 0x"));
    EXPECT_TRUE(Says(warnings, "(gdb sees no tasks without it)"));
    EXPECT_TRUE(velto::input::TaskListHead(served->Symbols()).has_value());
}

// Without a program the core is opened first, must be an Arm core, and
// the finder names its program from what the core says.
TEST(Input, ACoreFindsItsProgram) {
    fixture::Scratch scratch;
    const std::string core = (scratch.Dir() / "dump.core").string();
    fixture::WriteCore(core, {{kRam, fixture::ReadBytes(fixture::Path("m3_ram.bin")), "ram"}});
    int asked = 0;
    InputSpec spec = Spec();
    spec.program.clear();
    spec.finder = [&](const std::optional<std::string>& id,
                      const std::optional<velto::fault::FaultContext>& note)
        -> velto::Result<std::filesystem::path> {
        ++asked;
        EXPECT_FALSE(id.has_value());  // the core names no build
        EXPECT_FALSE(note.has_value());
        return fixture::Path("m3_fw.elf");
    };
    spec.core = core;
    auto input = velto::input::Open(spec, {});
    ASSERT_TRUE(input.ok()) << input.error().message;
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(input->ProgramPath(), fixture::Path("m3_fw.elf"));
    EXPECT_TRUE(input->Core().has_value());
    EXPECT_EQ(input->Source(), "core " + core);

    spec.core = fixture::Path("m3_fw.elf");  // a program, not a core
    auto program = velto::input::Open(spec, {});
    ASSERT_FALSE(program.ok());
    EXPECT_NE(program.error().message.find("not a core file of an Arm target"), std::string::npos);
    EXPECT_EQ(asked, 1);
}

// A live target reads its memory and registers itself; the program alone
// opens no target.
TEST(Input, WhatDoesNotGoTogether) {
    struct Case {
        const char* name;
        std::vector<std::string> images;
        std::string registers;
        const char* error;
    } cases[] = {
        {"--gdb with --mem", {"0x20000000=ram.bin"}, "", "give no --mem or --core with it"},
        {"--gdb with --regs", {}, "cpu.txt", "a live target has its own"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        InputSpec spec = Spec();
        spec.gdb = "127.0.0.1:1";
        spec.images = c.images;
        spec.registers = c.registers;
        auto input = velto::input::Open(spec, {});
        ASSERT_FALSE(input.ok());
        EXPECT_NE(input.error().message.find(c.error), std::string::npos) << input.error().message;
    }
    InputSpec spec = Spec();
    spec.gdb = "127.0.0.1:1";  // not connected to
    spec.target = false;
    auto program = velto::input::Open(spec, {});
    ASSERT_TRUE(program.ok()) << program.error().message;
    EXPECT_FALSE(program->HasTarget());
    EXPECT_TRUE(program->Symbols().Global("OS_Global").has_value());
}

}  // namespace

// One cache for many inputs: a program's symbols are read once and shared
// by the inputs of that program, and the cache holds only the programs used
// last, so that it stays small whatever the number of builds.
TEST(Input, TheProgramCacheReadsAProgramOnceAndKeepsTheLastFew) {
    velto::input::ProgramCache cache;
    InputSpec spec = Spec();
    spec.target = false;
    spec.programs = &cache;
    auto first = velto::input::Open(spec, {});
    ASSERT_TRUE(first.ok()) << first.error().message;
    auto again = velto::input::Open(spec, {});
    ASSERT_TRUE(again.ok()) << again.error().message;
    EXPECT_EQ(first->Symbols().Global("OS_Global"), again->Symbols().Global("OS_Global"));
    auto elf = velto::ElfFile::Open(spec.program);
    ASSERT_TRUE(elf.ok());
    auto kept = cache.Symbols(spec.program, *elf);
    ASSERT_TRUE(kept.ok());
    EXPECT_EQ(*cache.Symbols(spec.program, *elf), *kept);  // the same, not read again

    for (const char* other : {"m3.elf", "m4f.elf", "arm.elf", "b2.elf"}) {
        auto otherElf = velto::ElfFile::Open(fixture::Path(other));
        ASSERT_TRUE(otherElf.ok()) << other;
        ASSERT_TRUE(cache.Symbols(fixture::Path(other), *otherElf).ok()) << other;
    }
    static_assert(velto::input::ProgramCache::kPrograms == 4);
    auto reread = cache.Symbols(spec.program, *elf);
    ASSERT_TRUE(reread.ok());
    EXPECT_NE(*reread, *kept);  // let go once four others came after it
    EXPECT_EQ((*reread)->Global("OS_Global"), (*kept)->Global("OS_Global"));
}

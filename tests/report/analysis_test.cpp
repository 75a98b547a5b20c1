// SPDX-License-Identifier: Apache-2.0
// The crash report's analysis in-process, on the crash fixture
// (tests/host/fixtures/crash.S) with the plug-in serving it: how the build
// is named or doubted, the assertion's texts, what the report says it lacks
// when the dump cannot show the running task's registers, and the
// registers before the exception that a probe's dump in the fault handler
// gives. tests/cli/report_test.cpp runs velto report itself on the same
// fixture.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "fixture_support.h"
#include "host/dwarf_symbols.h"
#include "host/fault/fault_context.h"
#include "host/identity/build_identity.h"
#include "host/memory.h"
#include "host/plugin_driver.h"
#include "host/report/crash_report.h"
#include "host/report/fault_analysis.h"

namespace {

using velto::Region;
using velto::dump::CpuRegisters;
using velto::fault::FaultContext;
using velto::fault::Field;
using velto::report::CrashReport;
using velto::report::DumpInput;

uint32_t At(const std::string& symbol) {
    return fixture::Address("m3_crash", symbol);
}

// The capture module's note of the fixture's fault: a BusFault on the load
// at crash_fault, escalated to HardFault, taken from thread mode on MSP.
FaultContext CaptureNote() {
    FaultContext context;
    for (const auto& [field, value] : {std::pair{Field::kArchitecture, 7u},
                                       {Field::kException, 3u},
                                       {Field::kCfsr, 0x8200u},
                                       {Field::kHfsr, 0x40000000u},
                                       {Field::kBfar, 0x60000000u},
                                       {Field::kExcReturn, 0xFFFFFFF9u},
                                       {Field::kMsp, At("crash_sp")}}) {
        context.Set(field, value);
    }
    return context;
}

// The registers the leaf had when its load faulted, as the capture saves them.
CpuRegisters Faulting() {
    CpuRegisters cpu;
    for (int i = 0; i < 13; ++i) {
        cpu.Set(fmt::format("r{}", i), 0);
    }
    cpu.Set("r0", 0xA0);
    cpu.Set("r4", 0x44444444);
    cpu.Set("r12", 0xA12);
    cpu.Set("sp", At("crash_sp"));
    cpu.Set("lr", At("crash_mid_ret") | 1);
    cpu.Set("pc", At("crash_fault"));
    cpu.Set("xpsr", 0x01000000);
    return cpu;
}

// The CPU halted on the fault handler's loop, as a probe finds it.
CpuRegisters InTheHandler() {
    CpuRegisters cpu;
    cpu.Set("r4", 0x44444444);
    cpu.Set("sp", At("crash_msp"));
    cpu.Set("lr", 0xFFFFFFF9);
    cpu.Set("pc", At("crash_handler_stop"));
    cpu.Set("xpsr", 0x01000003);
    return cpu;
}

// The fault status registers as a probe's image of them at 0xE000ED28.
Region ScbImage() {
    return {velto::fault::kScbCfsr, fixture::Words({0x8200, 0x40000000, 0, 0, 0x60000000, 0}),
            "scb.bin"};
}

bool Says(const std::vector<std::string>& lines, const std::string& words) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
        return line.find(words) != std::string::npos;
    });
}

class Analysis : public testing::Test {
  protected:
    void SetUp() override {
        auto elf = velto::ElfFile::Open(Program());
        ASSERT_TRUE(elf.ok()) << elf.error().message;
        auto segments = velto::LoadSegments(*elf);
        ASSERT_TRUE(segments.ok());
        segments_ = std::move(*segments);
        auto symbols = velto::DwarfSymbols::Load(*elf);
        ASSERT_TRUE(symbols.ok()) << symbols.error().message;
        symbols_ = std::move(*symbols);
        program_.emplace(std::move(*elf));
        auto plugin = velto::PluginDriver::LoadPlugin(std::filesystem::path(VELTO_PLUGIN_PATH));
        ASSERT_TRUE(plugin.ok()) << plugin.error().message;
        plugin_ = *plugin;
    }

    static std::filesystem::path Program() { return fixture::Path("m3_crash.elf"); }

    // The program's contents under the dump's images.
    velto::ImageMemory Memory(const std::vector<Region>& images) const {
        velto::ImageMemory memory;
        for (const Region& segment : segments_) {
            EXPECT_TRUE(memory.AddProgram(segment).ok());
        }
        for (const Region& image : images) {
            EXPECT_TRUE(memory.AddImage(image).ok());
        }
        return memory;
    }

    // core: the dump's core file, for the build it names (none: no core).
    CrashReport Analyze(DumpInput input, const std::vector<Region>& images = {},
                        const velto::ElfFile* core = nullptr) {
        velto::ImageMemory memory = Memory(images);
        velto::TargetRef target(*symbols_, memory);
        velto::PluginDriver driver(plugin_, target);
        input.target = &target;
        input.program = Program();
        auto build = velto::identity::Identify(*program_, core, input.context);
        EXPECT_TRUE(build.ok()) << build.error().message;
        if (build.ok()) {
            input.build = *build;
        }
        auto report = velto::report::Analyze(input, driver);
        EXPECT_TRUE(report.ok()) << report.error().message;
        return report.ok() ? std::move(*report) : CrashReport{};
    }

    // A core file of the registers and the given notes, opened.
    velto::ElfFile Core(const std::vector<uint8_t>& more) {
        auto notes = fixture::PrStatusNote(std::vector<uint32_t>(17, 0));
        notes.insert(notes.end(), more.begin(), more.end());
        const auto path = scratch_.Dir() / fmt::format("dump{}.core", cores_++);
        fixture::WriteCore(path, {}, notes);
        auto core = velto::ElfFile::Open(path);
        EXPECT_TRUE(core.ok());
        return std::move(*core);
    }

    std::vector<Region> segments_;
    std::unique_ptr<velto::DwarfSymbols> symbols_;
    std::optional<velto::ElfFile> program_;
    std::shared_ptr<const velto::Plugin> plugin_;
    fixture::Scratch scratch_;
    int cores_ = 0;
};

// The fixture has no GNU build ID: the capture names it by the FNV-1a hash
// of an image it says where to find, and a core that names no build, or a
// hash over no usable range, is reported as such rather than compared.
TEST_F(Analysis, TheBuildIsNamedOrDoubted) {
    EXPECT_EQ(velto::identity::Fnv1a64({}), 0xCBF29CE484222325ull);
    const uint8_t a[] = {'a'};
    EXPECT_EQ(velto::identity::Fnv1a64(a), 0xAF63DC4C8601EC8Cull);  // the published test value

    uint64_t hash = 0xCBF29CE484222325ull;
    for (const Region& region : segments_) {
        for (size_t i = 0; region.address == 0 && i < 64; ++i) {
            hash = (hash ^ region.bytes.at(i)) * 0x100000001B3ull;
        }
    }
    const std::string imageHash = fmt::format("{:016x}", hash);
    const auto gnuNote = [](uint64_t named) {
        std::vector<uint8_t> id;
        for (int i = 7; i >= 0; --i) {
            id.push_back(static_cast<uint8_t>(named >> (8 * i)));
        }
        return fixture::Note("GNU", 3, id);
    };
    struct Case {
        const char* name;
        std::optional<uint64_t> coreId;  // none: the core has no GNU note
        std::vector<std::pair<Field, uint32_t>> note;
        std::optional<std::string> buildId;
        bool isHash;
        const char* warning;  // "" for none
        const char* lack;     // "" for no word of the build
    };
    constexpr uint32_t kHashed = velto::fault::kFlagBuildIdHash;
    const Case cases[] = {
        {"the image's hash",
         hash,
         {{Field::kFlags, kHashed}, {Field::kHashStart, 0}, {Field::kHashEnd, 64}},
         imageHash,
         true,
         "",
         ""},
        {"another image's hash",
         hash ^ 1,
         {{Field::kFlags, kHashed}, {Field::kHashStart, 0}, {Field::kHashEnd, 64}},
         imageHash,
         true,
         "(a hash of its image, since it has no build ID)",
         ""},
        {"a build ID for a program without one",
         0x0102030405060708ull,
         {},
         std::nullopt,
         false,
         "the core names build 0102030405060708, and the program has no build ID",
         ""},
        {"no build named",
         std::nullopt,
         {},
         std::nullopt,
         false,
         "",
         "the core does not say which build it came from"},
        {"a hash without its range",
         hash,
         {{Field::kFlags, kHashed}},
         std::nullopt,
         false,
         "",
         "the core names no image to hash"},
        {"a range that ends before it starts",
         hash,
         {{Field::kFlags, kHashed}, {Field::kHashStart, 64}, {Field::kHashEnd, 0}},
         std::nullopt,
         false,
         "",
         "the core names no image to hash"},
        // Not read, however large the program: 4 GiB would be hashed.
        {"a range of the whole address space",
         hash,
         {{Field::kFlags, kHashed}, {Field::kHashStart, 0}, {Field::kHashEnd, 0xFFFFFFFF}},
         std::nullopt,
         false,
         "",
         "the core names no image to hash"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FaultContext context = CaptureNote();
        for (const auto& [field, value] : c.note) {
            context.Set(field, value);
        }
        const velto::ElfFile core = Core(c.coreId ? gnuNote(*c.coreId) : std::vector<uint8_t>{});
        DumpInput input;
        input.cpu = Faulting();
        input.context = context;
        const CrashReport report = Analyze(input, {}, &core);
        EXPECT_EQ(report.buildId, c.buildId);
        EXPECT_EQ(report.buildIdIsHash, c.isHash);
        EXPECT_EQ(report.dumpBuildId.has_value(), c.coreId.has_value());
        if (*c.warning == 0) {
            EXPECT_TRUE(report.warnings.empty()) << report.warnings.front();
        } else {
            EXPECT_EQ(report.warnings.size(), 1u);
            EXPECT_TRUE(Says(report.warnings, c.warning));
        }
        EXPECT_EQ(Says(report.lacks, "build"), *c.lack != 0);
        if (*c.lack != 0) {
            EXPECT_TRUE(Says(report.lacks, c.lack));
        }
    }
}

// An assertion's message and file are read from the dump, up to 256
// characters; one that is not there is said to be missing.
TEST_F(Analysis, TheAssertionsTexts) {
    constexpr uint32_t kTexts = 0x30000000;  // an image of the dump beside the program
    const std::string longText(300, 'x');
    struct Case {
        const char* name;
        uint32_t message;
        std::optional<std::string> shown;
    };
    const Case cases[] = {
        {"message and file in the dump", kTexts, "stack low"},
        {"a message longer than the report reads", kTexts + 32, longText.substr(0, 256) + "..."},
        {"a message outside the dump", 0x70000000, std::nullopt},
    };
    std::vector<uint8_t> texts(32 + longText.size() + 1, 0);
    std::copy_n("stack low", 9, texts.begin());
    std::copy_n("app/main.c", 10, texts.begin() + 16);
    std::copy(longText.begin(), longText.end(), texts.begin() + 32);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FaultContext context;
        context.Set(Field::kArchitecture, 7);
        context.Set(Field::kException, 0);
        context.Set(Field::kAssertMessage, c.message);
        context.Set(Field::kAssertFile, kTexts + 16);
        context.Set(Field::kAssertLine, 42);
        DumpInput input;
        input.cpu = Faulting();
        input.context = context;
        const CrashReport report = Analyze(input, {{kTexts, texts, "texts.bin"}});
        EXPECT_TRUE(report.fault.decoded.present);
        EXPECT_EQ(report.fault.decoded.mode, "thread mode");
        EXPECT_EQ(report.fault.assertion, c.shown);
        EXPECT_EQ(report.fault.assertionFile, "app/main.c");
        EXPECT_EQ(report.fault.assertionLine, 42u);
        EXPECT_EQ(Says(report.lacks, fmt::format("the assertion's message at 0x{:08X}", c.message)),
                  !c.shown);
        EXPECT_EQ(report.fault.task, "Main");
    }
}

// A dump that cannot give the running task's registers before the fault
// still tells the fault and the task, says what it lacks, and shows no
// faulting instruction or backtrace for it.
TEST_F(Analysis, WithoutTheFaultingRegisters) {
    CpuRegisters lost = InTheHandler();
    lost.Set("sp", 0x30000000);  // the handler's stack is not in the dump
    FaultContext noFrame = CaptureNote();
    noFrame.Set(Field::kFlags, velto::fault::kFlagNoFrame);
    struct Case {
        const char* name;
        std::optional<CpuRegisters> cpu;
        std::optional<FaultContext> context;
        std::vector<Region> images;
        const char* lack;
    };
    const Case cases[] = {
        {"a core without registers",
         std::nullopt,
         CaptureNote(),
         {},
         "the CPU's registers (a core with register notes, or --regs FILE)"},
        {"a core whose capture could not read the frame",
         Faulting(),
         noFrame,
         {},
         "the capture could not read the exception frame"},
        {"a probe's dump whose handler stack is missing",
         lost,
         std::nullopt,
         {ScbImage()},
         "the registers before the exception: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DumpInput input;
        input.cpu = c.cpu;
        input.context = c.context;
        const CrashReport report = Analyze(input, c.images);
        EXPECT_EQ(report.fault.decoded.summary, "HardFault, forced: escalated from BusFault");
        EXPECT_TRUE(Says(report.lacks, c.lack));
        EXPECT_EQ(report.fault.pc, std::nullopt);
        EXPECT_EQ(report.fault.function, std::nullopt);
        EXPECT_EQ(report.fault.task, "Main");
        ASSERT_FALSE(report.tasks.empty());
        EXPECT_TRUE(report.tasks[0].faulted);
        EXPECT_TRUE(report.tasks[0].backtrace.empty());
        EXPECT_FALSE(report.tasks[0].backtraceNote.empty());
    }
}

// What a GDB server on a probe's dump (or a target halted in the handler)
// shows of the faulting task: the registers before the exception laid over
// the CPU's, the stack it faulted on as its stack pointer.
TEST_F(Analysis, AProbesDumpInTheHandlerGivesTheRegistersBefore) {
    velto::ImageMemory memory = Memory({ScbImage()});
    const CpuRegisters cpu = InTheHandler();
    auto analysis = velto::report::AnalyzeCpuFault(Program(), *symbols_, memory, cpu, std::nullopt);
    ASSERT_TRUE(analysis.ok()) << analysis.error().message;
    EXPECT_EQ(analysis->fault.decoded.summary, "HardFault, forced: escalated from BusFault");
    ASSERT_FALSE(analysis->fault.handler.empty());
    EXPECT_EQ(analysis->fault.handler.front().function, "crash_handler");
    EXPECT_EQ(analysis->fault.function, "crash_leaf");
    EXPECT_EQ(analysis->context.Get(Field::kExcReturn), 0xFFFFFFF9u);
    EXPECT_EQ(analysis->context.Get(Field::kException), 3u);
    EXPECT_TRUE(analysis->lacks.empty()) << analysis->lacks.front();

    const auto before = velto::report::FaultingRegisters(*analysis, cpu);
    ASSERT_TRUE(before.has_value());
    for (const char* name : {"r0", "r4", "r12", "sp", "lr", "pc", "xpsr"}) {
        EXPECT_EQ(before->Find(name), Faulting().Find(name)) << name;
    }
    EXPECT_EQ(before->Find("msp"), At("crash_sp"));  // EXC_RETURN: the main stack

    // The capture's registers are those before the exception already.
    auto core =
        velto::report::AnalyzeCpuFault(Program(), *symbols_, memory, Faulting(), CaptureNote());
    ASSERT_TRUE(core.ok());
    EXPECT_EQ(core->before->Pc(), At("crash_fault"));
    const auto again = velto::report::FaultingRegisters(*core, Faulting());
    ASSERT_TRUE(again.has_value());  // msp added from the note
    EXPECT_EQ(again->Find("pc"), At("crash_fault"));
    EXPECT_EQ(again->Find("msp"), At("crash_sp"));
}

}  // namespace

// SPDX-License-Identifier: Apache-2.0
// velto report on the crash fixture (tests/host/fixtures/crash.S): a core
// as the capture module writes it, and a probe's dump of the same fault
// (RAM, the fault status registers, the register text of the halted
// handler), must tell the same fault, task and source line.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <set>

#include "fixture_support.h"
#include "run_velto.h"
#include "tests/gdb/fake_gdb_server.h"

namespace {

using fixture::Address;
using fixture::Words;

// Builds dumps of one fault from the m3_crash ELF, runs velto report on them as a child process
// and checks the JSON, text and HTML it gives. Ram() supplies the memory, FaultNote() and
// FaultingRegisters() the contents of the notes; the fixture class writes them to scratch files
// and hands their paths to velto. Json() runs the program and parses its output, and the tests
// compare that with addresses taken from the ELF's symbols through At(), so few addresses are
// fixed here.
std::string Elf() {
    return fixture::Path("m3_crash.elf").string();
}

uint32_t At(const std::string& symbol) {
    return Address("m3_crash", symbol);
}

// The program's initialised RAM, as the target holds it at the fault.
velto::Region Ram() {
    auto elf = velto::ElfFile::Open(Elf());
    EXPECT_TRUE(elf);
    auto segments = velto::LoadSegments(*elf);
    EXPECT_TRUE(segments);
    for (velto::Region& region : *segments) {
        // Only a segment that starts exactly at 0x20000000 counts as RAM. It is returned by value,
        // so a test may alter its bytes. Without one, a failure is recorded and an empty region
        // returned, as ADD_FAILURE does not leave the function.
        if (region.address == 0x20000000) {
            return region;
        }
    }
    ADD_FAILURE() << "no RAM segment";
    return {};
}

// The capture module's fault context: a BusFault on the load at
// crash_fault, escalated to HardFault, taken from thread mode on MSP.
std::vector<uint32_t> FaultNote() {
    // A version word (1), the number of pairs (7), then the pairs of key and value. Who adds pairs
    // must raise the count too. 0x8200 sets bits 9 and 15 of the CFSR, a precise bus error with a
    // valid BFAR; 0x40000000 is bit 30 of the HFSR, a forced HardFault.
    return {1, 7,          20, 7,          5, 3,          6, 0x8200,
            7, 0x40000000, 9,  0x60000000, 4, 0xFFFFFFF9, 1, At("crash_sp")};
}

// 17 words: r0 to r12, sp, lr, pc and xPSR. Bit 0 of lr is set, as in a Thumb return address; xPSR
// holds exception number 0, which is thread mode.
std::vector<uint32_t> FaultingRegisters() {
    return {0xA0,
            0xA1,
            0xA2,
            0xA3,
            0x44444444,
            0,
            0,
            0,
            0,
            0,
            0,
            0,
            0xA12,
            At("crash_sp"),
            At("crash_mid_ret") | 1,
            At("crash_fault"),
            0x01000000};
}

class ReportTest : public testing::Test {
  protected:
    // The path is the same on each call, so within a test a core must be read by velto before the
    // next one is made.
    std::string Core(const std::vector<uint8_t>& notes) {
        const auto path = scratch_.Dir() / "fault.core";
        fixture::WriteCore(path, {Ram()}, notes);
        return path.string();
    }
    std::string CaptureCore() {
        auto notes = fixture::PrStatusNote(FaultingRegisters());
        // This second note makes the dump a fault report: with the register note alone, velto
        // reports no fault.
        const auto velto = fixture::Note("VELTO", 1, Words(FaultNote()));
        notes.insert(notes.end(), velto.begin(), velto.end());
        return Core(notes);
    }
    // A probe's dump taken with the CPU halted in the fault handler.
    std::vector<std::string> ProbeDump() {
        const auto ram = scratch_.Write("ram.bin", Ram().bytes);
        // Six words from 0xE000ED28 on, so the index gives the register: the fifth, 0x60000000,
        // lies at 0xE000ED28 + 16 = 0xE000ED38, the BFAR.
        const auto scb =
            scratch_.Write("scb.bin", Words({0x8200, 0x40000000, 0, 0, 0x60000000, 0}));
        // These are the handler's registers: pc is where it stopped, lr the exception return
        // value, and the 3 in xpsr the HardFault's number. The faulting pc is not among them and
        // has to come from the dumped memory. Addresses are written in decimal, the rest in hex.
        const auto regs = scratch_.Write(
            "regs.txt", "r4 0x44444444\nsp " + std::to_string(At("crash_msp")) +
                            "\nlr 0xfffffff9\npc " + std::to_string(At("crash_handler_stop")) +
                            "\nxpsr 0x01000003\n");
        return {"--mem",  "0x20000000=" + ram.string(),
                "--mem",  "0xE000ED28=" + scb.string(),
                "--regs", regs.string()};
    }
    static nlohmann::json Json(const std::vector<std::string>& dump) {
        std::vector<std::string> args = {"report", "--elf", Elf(), "--json"};
        args.insert(args.end(), dump.begin(), dump.end());
        // Standard output must be JSON and nothing else: parse throws on other text, which fails
        // the test at that point.
        const auto run = RunVelto(args);
        EXPECT_EQ(run.exitCode, 0) << run.err;
        return nlohmann::json::parse(run.out);
    }

    fixture::Scratch scratch_;
};

TEST_F(ReportTest, CoreAndProbeDumpTellTheSameFault) {
    // Both dumps go through the same checks, so a difference between the two ways in shows as a
    // failure of one pass.
    for (const auto& dump : {std::vector<std::string>{"--core", CaptureCore()}, ProbeDump()}) {
        const auto report = Json(dump);
        const auto& fault = report["fault"];
        EXPECT_EQ(report["version"], 1);
        EXPECT_EQ(fault["kind"], "HardFault");
        EXPECT_EQ(fault["escalated_from"], "BusFault");
        EXPECT_EQ(fault["summary"], "HardFault, forced: escalated from BusFault");
        // Two strings in braces make a JSON array, so the order counts as well: the escalation
        // first, then its cause.
        EXPECT_EQ(fault["reasons"], nlohmann::json({"forced: a configurable fault escalated",
                                                    "precise data bus error"}));
        // The address is reported because bit 15 of 0x8200 marks the BFAR as valid.
        EXPECT_EQ(fault["address"], 0x60000000u);
        EXPECT_EQ(fault["address_register"], "BFAR");
        EXPECT_EQ(fault["pc"], At("crash_fault"));
        EXPECT_EQ(fault["function"], "crash_leaf");
        EXPECT_TRUE(fault["file"].get<std::string>().ends_with("crash.S"));
        EXPECT_EQ(fault["line"], 54);  // the faulting load of crash.S
        EXPECT_EQ(fault["task"], "Main");
        // Follows from the exception return value 0xFFFFFFF9: back to thread mode on the main
        // stack.
        EXPECT_EQ(fault["mode"], "thread mode, main stack (MSP)");

        std::vector<std::string> names;
        for (const auto& task : report["tasks"]) {
            names.push_back(task["name"]);
            EXPECT_TRUE(task["stack"].contains("verdict"));
        }
        EXPECT_EQ(names, (std::vector<std::string>{"Main", "Sensor", "Logger"}));
        const auto& main = report["tasks"][0];
        EXPECT_TRUE(main["faulted"].get<bool>());
        // The stack judged is the one the task faulted on (the fixture's
        // lies outside the stack its record names), not its last switch's.
        EXPECT_EQ(main["stack"]["pointer"], At("crash_sp"));
        EXPECT_EQ(main["stack"]["verdict"], "sp-outside");
        std::vector<std::string> frames;
        for (const auto& frame : main["backtrace"]) {
            frames.push_back(frame["function"]);
        }
        // Innermost frame first: the function that faulted, then its callers.
        EXPECT_EQ(frames, (std::vector<std::string>{"crash_leaf", "crash_mid", "crash_top"}));
        EXPECT_EQ(main["backtrace"][1]["pc"], At("crash_mid_ret"));  // Thumb bit cleared
        // For the probe's dump this differs from the pc in regs.txt, which is the handler's: the
        // task must be shown as it was at the fault.
        EXPECT_EQ(main["registers"]["pc"], At("crash_fault"));
    }
}

TEST_F(ReportTest, ALiveTargetHaltedInTheHandlerTellsTheSameFault) {
    fakegdb::Server server;
    fakegdb::AddCortexMDescription(server.target());
    auto elf = velto::ElfFile::Open(Elf());
    ASSERT_TRUE(elf);
    auto segments = velto::LoadSegments(*elf);
    ASSERT_TRUE(segments);
    // The fake target serves the ELF's own segments, code as well as RAM, so that velto reads over
    // the connection what the core holds in its file.
    for (const velto::Region& region : *segments) {
        server.target().Map(region.address, region.bytes);
    }
    server.target().Map(0xE000ED28, Words({0x8200, 0x40000000, 0, 0, 0x60000000, 0}));
    // The same order as in FaultingRegisters(), but with the handler's values, as in ProbeDump():
    // 13 is sp, 14 lr, 15 pc and 16 xPSR.
    std::vector<uint32_t> regs(17, 0);
    regs[4] = 0x44444444;
    regs[13] = At("crash_msp");
    regs[14] = 0xFFFFFFF9;
    regs[15] = At("crash_handler_stop");
    regs[16] = 0x01000003;
    server.target().registers = regs;

    const auto live = Json({"--gdb", "127.0.0.1:" + std::to_string(server.port())});
    const auto core = Json({"--core", CaptureCore()});
    // Compared key by key, since the live report also has handler frames, which are checked on
    // their own below.
    for (const char* key : {"kind", "escalated_from", "reasons", "address", "pc", "function",
                            "line", "task", "mode"}) {
        EXPECT_EQ(live["fault"][key], core["fault"][key]) << key;
    }
    EXPECT_EQ(live["fault"]["handler"][0]["function"], "crash_handler");
}

TEST_F(ReportTest, ADumpWithoutAFaultIsAReportSayingSo) {
    auto registers = FaultingRegisters();
    // Registers but no VELTO note: the task can be unwound, yet nothing tells of a fault.
    const auto report = Json({"--core", Core(fixture::PrStatusNote(registers))});
    EXPECT_FALSE(report["fault"]["present"].get<bool>());
    // The key must be present and hold null: report is const, and operator[] on a const json
    // requires that the key exists.
    EXPECT_EQ(report["fault"]["kind"], nullptr);
    EXPECT_EQ(report["fault"]["summary"], "no fault: the dump holds no fault context");
    EXPECT_EQ(report["fault"]["task"], "Main");
    EXPECT_EQ(report["tasks"][0]["backtrace"][0]["function"], "crash_leaf");

    // Without any registers the running task has no backtrace, and the
    // report says what is missing.
    const auto bare = Json({"--core", Core({})});
    EXPECT_TRUE(bare["tasks"][0]["backtrace"].empty());
    EXPECT_FALSE(bare["lacks"].empty());
}

TEST_F(ReportTest, TextAndHtmlInTheirOrderAndEscaped) {
    // The running task's name replaced in the dump by markup, terminal
    // controls and a line feed that would forge a line: the page and the
    // terminal show it as text, escaped once wherever it appears.
    velto::Region ram = Ram();
    const uint32_t scratchAt = At("OS_Scratch");
    ram.bytes.resize(scratchAt - ram.address + 64, 0);
    const std::string hostile = "<b>M\x1b[2J&'\"\nFAKE: forged";
    std::copy(hostile.begin(), hostile.end(), ram.bytes.begin() + (scratchAt - ram.address));
    const auto pointer = Words({scratchAt});
    std::copy(pointer.begin(), pointer.end(),
              ram.bytes.begin() + (At("Task_Main") + 32 - ram.address));  // Name
    const auto core = scratch_.Dir() / "hostile.core";
    auto notes = fixture::PrStatusNote(FaultingRegisters());
    const auto velto = fixture::Note("VELTO", 1, Words(FaultNote()));
    notes.insert(notes.end(), velto.begin(), velto.end());
    fixture::WriteCore(core, {ram}, notes);

    const auto html = scratch_.Dir() / "report.html";
    // The page alone: one line naming it; --text prints the report too.
    const auto pageOnly =
        RunVelto({"report", "--elf", Elf(), "--core", core.string(), "--html", html.string()});
    ASSERT_EQ(pageOnly.exitCode, 0) << pageOnly.err;
    EXPECT_EQ(pageOnly.out, "wrote the report to '" + html.string() + "'\n");
    // A page that cannot be written says the system's reason.
    const std::string nowhere = (scratch_.Dir() / "none" / "report.html").string();
    ExpectOneLineError({"report", "--elf", Elf(), "--core", core.string(), "--html", nowhere}, 1,
                       "cannot write '" + nowhere + "': No such file or directory");
    const auto run = RunVelto(
        {"report", "--elf", Elf(), "--core", core.string(), "--html", html.string(), "--text"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    size_t at = 0;
    for (const char* heading : {"Fault: HardFault", "Stacks", "Tasks", "Stack use", "Backtraces",
                                "Registers", "What the dump lacks"}) {
        const size_t found = run.out.find(heading, at);
        ASSERT_NE(found, std::string::npos) << heading << " in\n" << run.out;
        at = found;
    }
    EXPECT_EQ(run.out.find('\x1b'), std::string::npos);
    EXPECT_NE(run.out.find("task: <b>M\\x1b[2J&'\"\\x0aFAKE: forged"), std::string::npos)
        << run.out;
    EXPECT_EQ(run.out.find("\nFAKE"), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("\\\\"), std::string::npos) << run.out;  // nothing escaped twice

    const auto bytes = fixture::ReadBytes(html);
    const std::string page(bytes.begin(), bytes.end());
    EXPECT_NE(page.find("HardFault, forced: escalated from BusFault"), std::string::npos);
    EXPECT_NE(page.find("&lt;b&gt;M\\x1b[2J&amp;&apos;&quot;"), std::string::npos);
    EXPECT_EQ(page.find("<b>M"), std::string::npos);
    EXPECT_NE(page.find("prefers-color-scheme: dark"), std::string::npos);
    EXPECT_NE(page.find("@media print"), std::string::npos);
    for (const char* external : {"<script", "<link", "<img", "src=", "url(", "@import", "//"}) {
        EXPECT_EQ(page.find(external), std::string::npos) << external;
    }
}

// The checks of the task list that velto tasks makes are the report's too
// (text, JSON, HTML): a looped list is shown once with its loop said, a
// list past the plug-in's 100 tasks says how many were left out (in velto
// tasks too), and memory that holds no kernel's list says so.
TEST_F(ReportTest, TheTaskListsTroubleIsTheReportsToo) {
    constexpr uint32_t kRecord = 68;  // the fixture's task structure
    const auto setWord = [](velto::Region& ram, uint32_t address, uint32_t value) {
        const auto bytes = Words({value});
        std::copy(bytes.begin(), bytes.end(), ram.bytes.begin() + (address - ram.address));
    };
    const struct Case {
        const char* name;
        std::function<void(velto::Region&)> damage;
        std::size_t tasks;  // shown
        const char* warning;
    } cases[] = {
        {"looped", [&](velto::Region& ram) { setWord(ram, At("Task_Logger"), At("Task_Main")); }, 3,
         "comes back to task"},
        {"long",
         [&](velto::Region& ram) {
             // 120 more tasks after the fixture's three, copies of its last.
             const uint32_t first =
                 (ram.address + static_cast<uint32_t>(ram.bytes.size()) + 3) & ~3u;
             ram.bytes.resize(first - ram.address + 120 * kRecord, 0);
             const uint32_t logger = At("Task_Logger") - ram.address;
             for (uint32_t i = 0; i < 120; ++i) {
                 const uint32_t at = first + i * kRecord;
                 std::copy_n(ram.bytes.begin() + logger, kRecord,
                             ram.bytes.begin() + (at - ram.address));
                 setWord(ram, at, i + 1 < 120 ? at + kRecord : 0);
             }
             setWord(ram, At("Task_Logger"), first);
         },
         100, "23 more follow task"},
        {"garbage",
         [](velto::Region& ram) { std::fill(ram.bytes.begin(), ram.bytes.end(), uint8_t{0x5A}); },
         0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        velto::Region ram = Ram();
        c.damage(ram);
        const auto core = (scratch_.Dir() / (std::string(c.name) + ".core")).string();
        auto notes = fixture::PrStatusNote(FaultingRegisters());
        const auto note = fixture::Note("VELTO", 1, Words(FaultNote()));
        notes.insert(notes.end(), note.begin(), note.end());
        fixture::WriteCore(core, {ram}, notes);

        const auto json = Json({"--core", core});
        std::size_t unique = 0;
        std::set<uint32_t> ids;
        for (const auto& task : json["tasks"])
            unique += ids.insert(task["id"].get<uint32_t>()).second;
        EXPECT_EQ(unique, json["tasks"].size());
        if (c.tasks != 0) {
            EXPECT_EQ(json["tasks"].size(), c.tasks);
        }
        std::string warnings;
        for (const auto& w : json["warnings"])
            warnings += w.get<std::string>() + "\n";
        ASSERT_NE(warnings.find(c.warning), std::string::npos) << warnings;
        ASSERT_FALSE(warnings.empty());

        const auto html = scratch_.Dir() / "trouble.html";
        const auto text =
            RunVelto({"report", "--elf", Elf(), "--core", core, "--html", html.string(), "--text"});
        EXPECT_TRUE(text.out.starts_with("warning: ")) << text.out;  // doubts head the report
        EXPECT_NE(text.out.find(c.warning), std::string::npos) << text.out;
        const auto page = fixture::ReadBytes(html);
        EXPECT_NE(std::string(page.begin(), page.end()).find(c.warning), std::string::npos);
        if (std::string_view(c.name) == "long") {
            const auto tasks = RunVelto({"tasks", "--elf", Elf(), "--core", core});
            EXPECT_NE(tasks.err.find("23 more follow task"), std::string::npos) << tasks.err;
        }
    }
}

TEST_F(ReportTest, AProgramWithoutABuildIdIsNamedByTheHashOfItsImage) {
    // The fixture has no build ID: the capture names it by the FNV-1a hash
    // of its first 64 bytes of code, and says so in its flags.
    auto elf = velto::ElfFile::Open(Elf());
    ASSERT_TRUE(elf);
    auto segments = velto::LoadSegments(*elf);
    ASSERT_TRUE(segments);
    uint64_t hash = 0xCBF29CE484222325ull;
    for (const velto::Region& region : *segments) {
        for (size_t i = 0; region.address == 0 && i < 64; ++i) {
            hash = (hash ^ region.bytes.at(i)) * 0x100000001B3ull;
        }
    }
    const auto core = [&](uint64_t named) {
        std::vector<uint8_t> id;
        for (int i = 7; i >= 0; --i) {
            id.push_back(static_cast<uint8_t>(named >> (8 * i)));
        }
        auto notes = fixture::PrStatusNote(FaultingRegisters());
        auto pairs = FaultNote();
        pairs[1] += 3;
        pairs.insert(pairs.end(), {21, 0x10, 25, 0, 26, 64});
        for (const auto& note :
             {fixture::Note("GNU", 3, id), fixture::Note("VELTO", 1, Words(pairs))}) {
            notes.insert(notes.end(), note.begin(), note.end());
        }
        return Core(notes);
    };
    // The warnings about the build (the report's others are the task
    // list's, which the fixture's stack pointer gives).
    const auto buildWarnings = [](const nlohmann::json& report) {
        std::vector<std::string> out;
        for (const auto& w : report["warnings"]) {
            if (w.get<std::string>().find("build") != std::string::npos)
                out.push_back(w.get<std::string>());
        }
        return out;
    };
    const auto same = Json({"--core", core(hash)});
    EXPECT_EQ(same["build_id"], fmt::format("{:016x}", hash));
    EXPECT_TRUE(same["build_id_is_hash"].get<bool>());
    EXPECT_EQ(same["dump_build_id"], same["build_id"]);
    EXPECT_TRUE(buildWarnings(same).empty()) << same["warnings"];

    // A core of another build is refused by every command that reads
    // one, both builds named; --ignore-build-id reads it, warning first.
    const std::string wrong = core(hash ^ 1);
    const std::string both[] = {fmt::format("{:016x}", hash ^ 1), fmt::format("{:016x}", hash),
                                "--ignore-build-id"};
    for (const std::string command : {"report", "tasks", "regs", "gdbserver"}) {
        const auto run = RunVelto({command, "--elf", Elf(), "--core", wrong});
        EXPECT_EQ(run.exitCode, 1) << command << ": " << run.err;
        EXPECT_TRUE(run.out.empty()) << command << ": " << run.out;
        for (const std::string& said : both) {
            EXPECT_NE(run.err.find(said), std::string::npos) << command << ": " << run.err;
        }
    }
    const auto other = Json({"--core", wrong, "--ignore-build-id"});
    ASSERT_EQ(buildWarnings(other).size(), 1u);
    EXPECT_NE(buildWarnings(other)[0].find("a hash of its image"), std::string::npos);
    const auto text = RunVelto({"report", "--elf", Elf(), "--core", wrong, "--ignore-build-id"});
    EXPECT_EQ(text.exitCode, 0) << text.err;
    EXPECT_TRUE(text.out.starts_with("warning: the core names build " + both[0])) << text.out;
    EXPECT_NE(text.err.find("read all the same (--ignore-build-id)"), std::string::npos)
        << text.err;
}

TEST_F(ReportTest, UnusableInputs) {
    const auto notElf = scratch_.Write("not.core", std::string("not an ELF file"));
    ExpectOneLineError({"report", "--elf", Elf(), "--core", notElf.string()}, 1, "not.core");
    auto notes = fixture::PrStatusNote(FaultingRegisters());
    // Version 2 with no pairs, where FaultNote() has version 1: the version alone must be refused.
    const auto later = fixture::Note("VELTO", 1, Words({2, 0}));
    notes.insert(notes.end(), later.begin(), later.end());
    ExpectOneLineError({"report", "--elf", Elf(), "--core", Core(notes)}, 1, "version 2");
}

}  // namespace

// SPDX-License-Identifier: Apache-2.0
// End to end, per firmware variant: the test kernel boots under QEMU, runs
// for a second and is halted; the plug-in, loaded as a host loads it and
// served from the live target, must then report what the kernel's ground
// truth says: task names, priorities and states, and for every suspended
// task the registers it held, the PC inside its own code and the SP that
// the kernel recorded when it switched the task out.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host/live/boot.h"
#include "host/live/live_target.h"
#include "host/plugin_driver.h"
#include "host/text.h"

namespace {

using nlohmann::json;
using velto::live::LiveTarget;
using velto::live::Qemu;

// Splits the comma-separated build setting into the parameters of the test suite, keeping their
// order. Empty pieces are dropped, so "a,,b," gives just a and b.
std::vector<std::string> Variants() {
    std::vector<std::string> out;
    std::stringstream list(VELTO_FIRMWARE_VARIANTS);
    for (std::string name; std::getline(list, name, ',');) {
        if (!name.empty()) {
            out.push_back(name);
        }
    }
    return out;
}

// Gives an empty optional when the text does not parse. An empty optional never equals a number,
// so a bad cell simply fails the comparisons below.
std::optional<uint32_t> Hex(std::string_view text) {
    return velto::ParseInteger<uint32_t>(text, 16);
}

// Assembles a little-endian word from target memory: the bytes 34 12 00 20 give 0x20001234. A
// short read is recorded as a test failure but does not stop the caller, because EXPECT does not
// return.
uint32_t Word(velto::MemorySource& memory, uint32_t address) {
    std::array<uint8_t, 4> b{};
    EXPECT_EQ(*memory.Read(address, b), 4u) << std::hex << address;
    return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}

// The plug-in as a debugger host drives it: the callback table over the
// target, init, attach, one task-window update and the thread queries.
struct PluginRun {
    // Kept beside the snapshot because the test asks the same driver for saved registers after the
    // inspection.
    std::unique_ptr<velto::PluginDriver> driver;
    velto::Snapshot snapshot;
    // Shared with the print callback, so the text stays at one place in memory while the PluginRun
    // itself is moved about.
    std::shared_ptr<std::string> printed = std::make_shared<std::string>();
};

// Failures are recorded with ADD_FAILURE and an empty result, since the fatal gtest assertions
// cannot be used in a function that returns a value. The caller asserts on the result.
std::optional<PluginRun> RunPlugin(velto::Target& target) {
    auto plugin = velto::PluginDriver::LoadPlugin(std::filesystem::path(VELTO_PLUGIN_PATH));
    if (!plugin) {
        ADD_FAILURE() << plugin.error().message;
        return std::nullopt;
    }
    PluginRun run;
    // The callback holds its own reference to the string and not to run, which is a local that
    // leaves this function by return.
    run.driver = std::make_unique<velto::PluginDriver>(
        *plugin, target,
        [printed = run.printed](const std::string& line) { *printed += line + "\n"; });
    auto snapshot = run.driver->Inspect();
    if (!snapshot) {
        ADD_FAILURE() << snapshot.error().message << "; the plug-in printed: " << *run.printed;
        return std::nullopt;
    }
    run.snapshot = std::move(*snapshot);
    return run;
}

class Firmware : public ::testing::TestWithParam<std::string> {};

TEST_P(Firmware, PluginReportsTheKernelsTruth) {
    const std::filesystem::path dir = VELTO_FIRMWARE_DIR;
    const std::string variant = GetParam();
    std::ifstream truthFile(dir / (variant + ".json"));
    ASSERT_TRUE(truthFile) << "no ground truth for " << variant;
    const json truth = json::parse(truthFile);

    velto::live::QemuOptions options;
    options.executable = VELTO_QEMU_ARM;
    options.machine = truth["qemu_args"].get<std::vector<std::string>>();
    options.kernel = dir / truth["elf"].get<std::string>();
    options.log = std::filesystem::temp_directory_path() /
                  ("velto-e2e-" + variant + "-" + std::to_string(::getpid()) + ".log");
    auto started = velto::live::BootFirmware(options);
    ASSERT_TRUE(started) << started.error().message;
    Qemu& qemu = started->qemu;  // stopped by its destructor, whatever happens below
    LiveTarget& target = *started->target;

    ASSERT_TRUE(target.Resume().ok());
    std::this_thread::sleep_for(std::chrono::seconds(1));
    ASSERT_TRUE(qemu.Alive()) << "QEMU ended while the kernel ran";
    // Halt in a task's own code: thread mode also runs the kernel calls of
    // the tasks, where the running task's PC is in no task's code.
    const auto inTaskCode = [&](uint32_t pc) {
        return std::any_of(truth["tasks"].begin(), truth["tasks"].end(), [&](const json& task) {
            return pc >= task["code"]["start"].get<uint32_t>() &&
                   pc < task["code"]["end"].get<uint32_t>();
        });
    };
    for (int halt = 0;; ++halt) {
        auto steps = velto::live::StepToThreadMode(target);
        ASSERT_TRUE(steps) << steps.error().message;
        auto pc = target.CpuRegisters(std::vector<std::string>{"pc"});
        ASSERT_TRUE(pc && pc->front()) << "no pc";
        if (inTaskCode(*pc->front() & ~1u) || halt == 20) {
            break;
        }
        ASSERT_TRUE(target.Resume().ok());
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }

    auto run = RunPlugin(target);
    ASSERT_TRUE(run);
    const auto& rows = run->snapshot.rows;
    const auto& tasks = truth["tasks"];
    ASSERT_EQ(rows.size(), tasks.size() + 1) << *run->printed;
    ASSERT_EQ(rows.back().cells.at(0), "Idle");
    ASSERT_EQ(run->snapshot.threads.size(), tasks.size());

    const auto& debugTable = truth["debug_table"];
    const bool fpuPort = truth["fpu"].get<bool>();
    int runningTasks = 0;
    for (const json& task : tasks) {
        const std::string name = task["name"];
        SCOPED_TRACE(variant + " " + name);
        const uint32_t tcb = task["tcb"];
        const auto row = std::find_if(rows.begin(), rows.end() - 1, [&](const auto& r) {
            return r.cells.size() > 6 && Hex(r.cells[6]) == tcb;
        });
        ASSERT_NE(row, rows.end() - 1) << "no row for the task";
        const auto thread = std::find_if(run->snapshot.threads.begin(), run->snapshot.threads.end(),
                                         [&](const velto::ThreadEntry& t) { return t.id == tcb; });
        ASSERT_NE(thread, run->snapshot.threads.end());
        EXPECT_EQ(thread->name, name);
        EXPECT_EQ(row->cells[0], name);
        EXPECT_EQ(row->cells[2], std::to_string(task["priority"].get<uint32_t>()));
        EXPECT_EQ(Hex(row->cells[7]), task["events"].get<uint32_t>());

        const json& code = task["code"];
        const uint32_t codeStart = code["start"], codeEnd = code["end"];
        if (tcb == run->snapshot.currentId) {
            ++runningTasks;
            EXPECT_TRUE(task["runnable"].get<bool>());
            EXPECT_EQ(row->cells[3], "Executing");
            EXPECT_TRUE(thread->current);
            // The running task's registers are the CPU's own.
            std::vector<std::string> names;
            std::vector<uint32_t> expected;
            for (const auto* group : {&task["regs"], &task["fpu"]}) {
                if (!group->is_null()) {
                    for (const auto& [reg, value] : group->items()) {
                        names.push_back(reg);
                        expected.push_back(value);
                    }
                }
            }
            if (!task["vpr"].is_null()) {
                names.push_back("vpr");
                expected.push_back(task["vpr"]);
            }
            names.push_back("pc");
            auto live = target.CpuRegisters(names);
            ASSERT_TRUE(live) << live.error().message;
            ASSERT_TRUE(live->back());
            EXPECT_GE(*live->back() & ~1u, codeStart);
            EXPECT_LT(*live->back() & ~1u, codeEnd);
            for (size_t i = 0; i < expected.size(); ++i) {
                EXPECT_EQ((*live)[i], expected[i]) << "live " << names[i];
            }
            continue;
        }
        EXPECT_EQ(row->cells[3], task["status"].get<std::string>());
        EXPECT_FALSE(thread->current);

        // What the kernel recorded when it switched the task out.
        const uint32_t entry =
            debugTable["address"].get<uint32_t>() +
            debugTable["entry_size"].get<uint32_t>() * task["index"].get<uint32_t>();
        velto::MemorySource& memory = target.Memory();
        ASSERT_EQ(Word(memory, entry), tcb) << "debug table row of another task";
        const uint32_t trueSp = Word(memory, entry + 4);
        const uint32_t truePc = Word(memory, entry + 8);
        const bool blocked = Word(memory, entry + 16) == 2;
        EXPECT_EQ(blocked, task["switch_out"] == "blocked");

        std::vector<std::string> names;
        std::vector<uint32_t> expected;
        for (const auto& [reg, value] : task["regs"].items()) {
            if (reg == "r12" && blocked) {
                continue;  // a kernel call uses R12
            }
            names.push_back(reg);
            expected.push_back(value);
        }
        if (fpuPort && !task["fpu"].is_null()) {
            for (const auto& [reg, value] : task["fpu"].items()) {
                names.push_back(reg);
                expected.push_back(value);
            }
        }
        names.push_back("SP");
        names.push_back("PC");
        // With MVE the word beside FPSCR is VPR; it must not come out under
        // any name as a value other than the task's own.
        names.push_back("VPR");
        names.push_back("RES");
        auto saved = run->driver->Registers(tcb, names);
        ASSERT_TRUE(saved) << saved.error().message;
        ASSERT_EQ(saved->size(), names.size());
        const auto& regs = *saved;
        for (size_t i = 0; i < expected.size(); ++i) {
            ASSERT_TRUE(regs[i].value) << names[i];
            EXPECT_EQ(*regs[i].value, expected[i]) << names[i];
        }
        const size_t sp = names.size() - 4, pc = names.size() - 3;
        for (const size_t word : {names.size() - 2, names.size() - 1}) {
            if (!regs[word].value) {
                continue;
            }
            if (task["vpr"].is_null()) {
                ADD_FAILURE() << names[word] << " answered on a task without VPR";
            } else {
                EXPECT_EQ(*regs[word].value, task["vpr"].get<uint32_t>()) << names[word];
            }
        }
        ASSERT_TRUE(regs[sp].value);
        EXPECT_EQ(*regs[sp].value, trueSp) << "SP";
        ASSERT_TRUE(regs[pc].value);
        EXPECT_EQ(*regs[pc].value & ~1u, truePc) << "PC";
        // A preempted task is in its own code; a blocked one returns into
        // the kernel service it waits in.
        const json& where = blocked ? task["waits_in"] : code;
        ASSERT_TRUE(where.is_object()) << "no kernel service for a blocked task";
        EXPECT_GE(*regs[pc].value & ~1u, where["start"].get<uint32_t>())
            << "PC outside " << where["symbol"];
        EXPECT_LT(*regs[pc].value & ~1u, where["end"].get<uint32_t>())
            << "PC outside " << where["symbol"];
    }
    EXPECT_EQ(runningTasks, 1) << "the current task is none of the demo's";
    std::filesystem::remove(options.log);
}

// Test names in gtest may hold only letters, digits and underscores, so "cm4f-v42200" becomes
// "cm4f_v42200". Two variants that differ only in that character would clash.
INSTANTIATE_TEST_SUITE_P(Qemu, Firmware, ::testing::ValuesIn(Variants()), [](const auto& info) {
    std::string name = info.param;
    std::replace(name.begin(), name.end(), '-', '_');
    return name;
});

}  // namespace

// SPDX-License-Identifier: Apache-2.0
// The velto program end to end: its table and JSON against what the
// snapshot sources define, on every build of them, and its error paths.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <array>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>

#include "fixture_support.h"
#include "run_velto.h"

namespace {

using nlohmann::json;

std::string F(const std::string& name) {
    return fixture::Path(name).string();
}

struct ExpectedTask {
    const char* name;
    const char* symbol;
    const char* stack;
    const char* status;
    uint32_t priority;
    int32_t timeout;
    std::optional<uint32_t> runCount;
    uint32_t events;
    uint32_t used;
    uint32_t size;
    bool current;
};

// What snapshot.c puts into each task.
const ExpectedTask TASKS[] = {
    {"Main", "Task_Main", "Stack_Main", "Executing", 100, 0, 12, 0, 96, 256, true},
    {"Sensor", "Task_Sensor", "Stack_Sensor", "Waiting (event), with Timeout", 50, 25, 7, 0x1F, 240,
     256, false},
    {"Logger", "Task_Logger", "Stack_Logger", "Suspended", 10, -1, std::nullopt, 0, 96, 128, false},
};

struct Build {
    const char* label;
    std::vector<std::string> args;      // after the subcommand
    const char* nm;                     // whose symbol listing gives the addresses
    std::array<uint32_t, 3> frameWord;  // where each task's frame starts in its stack
};

std::vector<Build> Builds(const fixture::Scratch& scratch) {
    const std::string core = (scratch.Dir() / "m3.core").string();
    fixture::WriteCore(core, {{0x20000000, fixture::ReadBytes(F("m3_ram.bin")), "ram"}});
    return {
        {"dwarf5", {"--elf", F("m3.elf")}, "m3", {46, 46, 14}},
        {"dwarf2-layout-b", {"--elf", F("b2.elf")}, "b2", {46, 46, 14}},
        {"m4f", {"--elf", F("m4f.elf")}, "m4f", {46, 12, 14}},
        {"type-units", {"--elf", F("m4f_tu.elf")}, "m4f_tu", {46, 12, 14}},
        {"arm", {"--elf", F("arm.elf")}, "arm", {54, 46, 22}},
        {"ram-image",
         {"--elf", F("m3_fw.elf"), "--mem", "0x20000000=" + F("m3_ram.bin")},
         "m3_fw",
         {46, 46, 14}},
        {"core", {"--elf", F("m3_fw.elf"), "--core", core}, "m3_fw", {46, 46, 14}},
    };
}

std::vector<std::string> Args(const std::string& command, const std::vector<std::string>& rest) {
    std::vector<std::string> args{command};
    args.insert(args.end(), rest.begin(), rest.end());
    return args;
}

TEST(VeltoTasks, JsonMatchesTheSnapshotOnEveryBuild) {
    fixture::Scratch scratch;
    for (const Build& build : Builds(scratch)) {
        SCOPED_TRACE(build.label);
        auto args = Args("tasks", build.args);
        args.push_back("--json");
        const VeltoRun run = RunVelto(args);
        ASSERT_EQ(run.exitCode, 0) << run.err;
        EXPECT_EQ(run.err, "");
        const json doc = json::parse(run.out);
        EXPECT_EQ(doc["version"], 1);
        const auto nm = fixture::Nm(build.nm);
        EXPECT_EQ(doc["current"], nm.at("Task_Main").address);
        ASSERT_EQ(doc["tasks"].size(), 3u);
        for (size_t i = 0; i < 3; ++i) {
            const ExpectedTask& want = TASKS[i];
            const json& task = doc["tasks"][i];
            EXPECT_EQ(task["id"], nm.at(want.symbol).address);
            EXPECT_EQ(task["name"], want.name);
            EXPECT_EQ(task["status"], want.status);
            EXPECT_EQ(task["priority"], want.priority);
            EXPECT_EQ(task["timeout"], want.timeout);
            EXPECT_EQ(task["run_count"], want.runCount ? json(*want.runCount) : json(nullptr));
            EXPECT_EQ(task["events"], want.events);
            EXPECT_EQ(task["stack_used"], want.used);
            EXPECT_EQ(task["stack_size"], want.size);
            EXPECT_EQ(task["stack_pointer"], nm.at(want.stack).address + 4 * build.frameWord[i]);
            EXPECT_EQ(task["stack_percent"], want.used * 100 / want.size);
            EXPECT_EQ(task["stack_alarm"], want.used * 100 > want.size * 90);
            EXPECT_EQ(task["current"], want.current);
            // The one stack object beside the flat fields, judged from the
            // same bytes.
            const json& stack = task["stack"];
            EXPECT_EQ(stack["used"], task["stack_used"]);
            EXPECT_EQ(stack["size"], task["stack_size"]);
            EXPECT_EQ(stack["pointer"], task["stack_pointer"]);
            EXPECT_EQ(stack["percent"], task["stack_percent"]);
            EXPECT_EQ(stack["verdict"], "ok");
        }
    }
}

TEST(VeltoTasks, AUsedUpStackIsFlaggedWithItsEvidence) {
    // Sensor's stack holds no fill at all in this RAM image.
    ASSERT_EQ(fixture::Nm("m3_fw").at("Stack_Main").address + 256,
              fixture::Nm("m3_fw").at("Stack_Sensor").address);
    fixture::Scratch scratch;
    auto ram = fixture::ReadBytes(F("m3_ram.bin"));
    const auto nm = fixture::Nm("m3_fw");
    const uint32_t stack = nm.at("Stack_Sensor").address - 0x20000000;
    std::fill(ram.begin() + stack, ram.begin() + stack + 256, 0x11);
    const std::string image = scratch.Write("ram.bin", ram).string();
    const std::vector<std::string> args = {"tasks", "--elf", F("m3_fw.elf"), "--mem",
                                           "0x20000000=" + image};
    const VeltoRun table = RunVelto(args);
    ASSERT_EQ(table.exitCode, 0) << table.err;
    EXPECT_NE(table.out.find("100% ! exhausted"), std::string::npos) << table.out;
    EXPECT_NE(table.out.find("stack of Sensor (id 0x"), std::string::npos) << table.out;
    EXPECT_NE(table.out.find("no fill (0xCD) is left"), std::string::npos) << table.out;

    auto withJson = args;
    withJson.push_back("--json");
    const VeltoRun run = RunVelto(withJson);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const json doc = json::parse(run.out);
    EXPECT_EQ(doc["tasks"][1]["stack"]["verdict"], "exhausted");
    EXPECT_EQ(doc["tasks"][1]["stack"]["used"], 256);
    // Main's stack lies right below Sensor's: reached by its overflow.
    EXPECT_EQ(doc["tasks"][0]["stack"]["verdict"], "overwritten");
    EXPECT_NE(doc["tasks"][0]["stack"]["evidence"].get<std::string>().find("task 'Sensor'"),
              std::string::npos);
    EXPECT_EQ(doc["tasks"][2]["stack"]["verdict"], "ok");
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

TEST(VeltoTasks, AlignedTableWithTheEightColumns) {
    const VeltoRun run = RunVelto({"tasks", "--elf", F("m3.elf")});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const auto lines = Lines(run.out);
    ASSERT_EQ(lines.size(), 6u) << run.out;  // header, 3 tasks, Idle, legend
    const char* titles[] = {"Name",   "Run Count", "Priority",
                            "Status", "Timeout",   "Stack Info (Used / Size)",
                            "ID",     "Events",    "Stack Use"};
    size_t last = 0;
    std::vector<size_t> starts;
    for (const char* title : titles) {
        const size_t at = lines[0].find(title, last);
        ASSERT_NE(at, std::string::npos) << title;
        starts.push_back(at);
        last = at + 1;
    }
    // Every cell starts under its title.
    const auto cellAt = [&](size_t line, size_t column) {
        const std::string& text = lines[line];
        const size_t start = starts[column];
        const size_t end = column + 1 < starts.size() ? starts[column + 1] : text.size();
        std::string cell = start < text.size() ? text.substr(start, end - start) : "";
        while (!cell.empty() && cell.back() == ' ')
            cell.pop_back();
        return cell;
    };
    const auto nm = fixture::Nm("m3");
    EXPECT_EQ(lines[1].substr(0, 1), "*");
    EXPECT_EQ(lines[2].substr(0, 1), " ");
    EXPECT_EQ(cellAt(1, 0), "Main");
    EXPECT_EQ(cellAt(1, 3), "Executing");
    EXPECT_EQ(cellAt(2, 3), "Waiting (event), with Timeout");
    EXPECT_EQ(cellAt(2, 5), fmt::format("240 / 256 @ 0x{:X}", nm.at("Stack_Sensor").address + 184));
    EXPECT_EQ(cellAt(2, 6), fmt::format("{:X}", nm.at("Task_Sensor").address));
    EXPECT_EQ(cellAt(2, 7), "1F");
    EXPECT_EQ(cellAt(2, 8), "93% !");
    EXPECT_EQ(cellAt(3, 1), "N/A");
    EXPECT_EQ(cellAt(3, 4), "-1");
    EXPECT_EQ(cellAt(3, 8), "75%");
    EXPECT_EQ(cellAt(4, 0), "Idle");
    EXPECT_EQ(cellAt(4, 2), "Idle");
    EXPECT_EQ(lines[5], "(* running task, ! stack use above 90%)");
}

uint32_t Rv(uint32_t task, uint32_t n) {
    return 0xA0000000u | task << 8 | n;
}

// The register set the frame of task t (2 Sensor, 3 Logger) gives on a
// Cortex-M port: r0-r12 and lr as saved, pc as saved.
json CortexRegisters(uint32_t t, uint32_t sp, uint32_t psr) {
    json regs = json::object();
    for (uint32_t n = 0; n <= 12; ++n)
        regs[std::string("r").append(std::to_string(n))] = Rv(t, n);
    regs["sp"] = sp;
    regs["lr"] = Rv(t, 14);
    regs["pc"] = 0x1000 + 0x100 * t;
    regs["xpsr"] = psr;
    return regs;
}

json RegsOf(const std::vector<std::string>& args) {
    auto all = args;
    all.insert(all.begin(), "regs");
    all.push_back("--json");
    const VeltoRun run = RunVelto(all);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.err, "");
    return run.exitCode == 0 ? json::parse(run.out) : json();
}

// Compared with key order ignored; the document keeps its own order.
void ExpectRegisters(const json& task, const json& expected) {
    EXPECT_EQ(json::parse(task["registers"].dump()), expected) << task["name"];
}

TEST(VeltoRegs, SuspendedTasksOnCortexM3) {
    const auto nm = fixture::Nm("m3");
    const json doc = RegsOf({"--elf", F("m3.elf")});
    ASSERT_EQ(doc["tasks"].size(), 2u);  // the running task has no saved frame
    EXPECT_EQ(doc["tasks"][0]["name"], "Sensor");
    EXPECT_EQ(doc["tasks"][0]["current"], false);
    // A version from 38802 on: 8 bytes above the 18-word frame.
    ExpectRegisters(doc["tasks"][0],
                    CortexRegisters(2, nm.at("Stack_Sensor").address + 46 * 4 + 80, 0x01000000));
    ExpectRegisters(doc["tasks"][1],
                    CortexRegisters(3, nm.at("Stack_Logger").address + 14 * 4 + 80, 0x21000000));
    // Register order is part of the output.
    const auto ordered =
        nlohmann::ordered_json::parse(RunVelto({"regs", "--elf", F("m3.elf"), "--json"}).out);
    std::vector<std::string> order;
    for (const auto& item : ordered["tasks"][0]["registers"].items())
        order.push_back(item.key());
    EXPECT_EQ(order.front(), "r0");
    EXPECT_EQ(order.back(), "xpsr");
    EXPECT_EQ(order[13], "sp");
}

TEST(VeltoRegs, FloatingPointFrameOnCortexM4F) {
    for (const char* build : {"m4f", "m4f_tu"}) {
        SCOPED_TRACE(build);
        const auto nm = fixture::Nm(build);
        const json doc = RegsOf({"--elf", F(std::string(build) + ".elf")});
        ASSERT_EQ(doc["tasks"].size(), 2u);
        json sensor = CortexRegisters(2, nm.at("Stack_Sensor").address + 12 * 4 + 208, 0x01000000);
        for (uint32_t n = 0; n <= 31; ++n)
            sensor[std::string("s").append(std::to_string(n))] = 0x5F000200u | n;
        sensor["fpscr"] = 0x03000002;
        ExpectRegisters(doc["tasks"][0], sensor);
        // A basic frame: no floating-point registers at all.
        ExpectRegisters(
            doc["tasks"][1],
            CortexRegisters(3, nm.at("Stack_Logger").address + 14 * 4 + 72, 0x21000000));
    }
}

TEST(VeltoRegs, FullAndShortFramesOnArm) {
    const auto nm = fixture::Nm("arm");
    const json doc = RegsOf({"--elf", F("arm.elf")});
    ASSERT_EQ(doc["tasks"].size(), 2u);
    json full = json::object();
    for (uint32_t n = 0; n <= 12; ++n)
        full[std::string("r").append(std::to_string(n))] = Rv(2, n);
    full["sp"] = nm.at("Stack_Sensor").address + 46 * 4 + 72;
    full["lr"] = Rv(2, 14);
    full["pc"] = 0x1200 - 4;
    full["cpsr"] = 0x6000001F;
    ExpectRegisters(doc["tasks"][0], full);
    // Switched out in a call: only r4-r11 saved, resuming in Thumb code.
    json shortFrame = json::object();
    for (uint32_t n = 0; n <= 12; ++n) {
        shortFrame[std::string("r").append(std::to_string(n))] =
            n >= 4 && n <= 11 ? json(Rv(3, n)) : json(nullptr);
    }
    shortFrame["sp"] = nm.at("Stack_Logger").address + 22 * 4 + 40;
    shortFrame["lr"] = 0x1301;
    shortFrame["pc"] = 0x1300;
    shortFrame["cpsr"] = 0x3F;
    ExpectRegisters(doc["tasks"][1], shortFrame);
}

// A core file with the CPU's registers: the running task's registers are
// those, as the dump server gives them; its stack is judged by their sp.
// Sensor's saved PC carries the Thumb bit, which no output shows.
TEST(VeltoRegs, RunningTaskFromTheCoresNotesAndPcsWithoutTheThumbBit) {
    fixture::Scratch scratch;
    const auto nm = fixture::Nm("m3_fw");
    auto ram = fixture::ReadBytes(F("m3_ram.bin"));
    const uint32_t pcSlot = nm.at("Stack_Sensor").address + 4 * (46 + 16) - 0x20000000;
    ASSERT_EQ(ram[pcSlot + 1], 0x12);  // the saved PC 0x1200
    ram[pcSlot] |= 1;
    std::array<uint32_t, 18> cpu{};
    for (uint32_t n = 0; n <= 12; ++n)
        cpu[n] = 0xC0DE0000u | n;
    const uint32_t sp = nm.at("Stack_Main").address + 200;
    cpu[13] = sp;
    cpu[14] = 0x1051;
    cpu[15] = 0x1050;
    cpu[16] = 0x61000000;
    const std::string core = (scratch.Dir() / "cpu.core").string();
    fixture::WriteCore(core, {{0x20000000, ram, "ram"}},
                       fixture::PrStatusNote(std::vector<uint32_t>(cpu.begin(), cpu.end())));

    const json doc = RegsOf({"--elf", F("m3_fw.elf"), "--core", core});
    ASSERT_EQ(doc["tasks"].size(), 3u);  // the running task too, from the notes
    EXPECT_EQ(doc["tasks"][0]["name"], "Main");
    json running = json::object();
    for (uint32_t n = 0; n <= 12; ++n)
        running[std::string("r").append(std::to_string(n))] = cpu[n];
    running["sp"] = sp;
    running["lr"] = 0x1051;
    running["pc"] = 0x1050;
    running["xpsr"] = 0x61000000;
    ExpectRegisters(doc["tasks"][0], running);
    EXPECT_EQ(doc["tasks"][1]["registers"]["pc"], 0x1200);
    EXPECT_EQ(doc["tasks"][0]["stack"]["pointer"], sp);

    const VeltoRun text = RunVelto({"regs", "--elf", F("m3_fw.elf"), "--core", core});
    ASSERT_EQ(text.exitCode, 0) << text.err;
    EXPECT_EQ(text.out.find("in the CPU"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("pc    0x00001200"), std::string::npos) << text.out;
    const VeltoRun tasks = RunVelto({"tasks", "--elf", F("m3_fw.elf"), "--core", core, "--json"});
    ASSERT_EQ(tasks.exitCode, 0) << tasks.err;
    EXPECT_EQ(json::parse(tasks.out)["tasks"][0]["stack"]["pointer"], sp);
}

TEST(VeltoRegs, ChosenTasks) {
    const auto nm = fixture::Nm("m3");
    const std::string sensorId = fmt::format("0x{:x}", nm.at("Task_Sensor").address);
    const json doc =
        RegsOf({"--elf", F("m3.elf"), "--task", "Logger", "--task", sensorId, "--task", "Main"});
    // In task-list order, the running task with every register unavailable.
    ASSERT_EQ(doc["tasks"].size(), 3u);
    EXPECT_EQ(doc["tasks"][0]["name"], "Main");
    EXPECT_EQ(doc["tasks"][0]["current"], true);
    for (const auto& item : doc["tasks"][0]["registers"].items()) {
        EXPECT_TRUE(item.value().is_null()) << item.key();
    }
    EXPECT_EQ(doc["tasks"][0]["registers"].size(), 17u);
    EXPECT_EQ(doc["tasks"][1]["name"], "Sensor");
    EXPECT_EQ(doc["tasks"][2]["name"], "Logger");

    const VeltoRun text = RunVelto({"regs", "--elf", F("arm.elf"), "--task", "Logger"});
    ASSERT_EQ(text.exitCode, 0);
    EXPECT_NE(text.out.find("Logger (id 0x"), std::string::npos);
    EXPECT_NE(text.out.find("  r0    unavailable\n"), std::string::npos);
    EXPECT_NE(text.out.find("  cpsr  0x0000003F\n"), std::string::npos);
    EXPECT_EQ(text.out.find("Sensor"), std::string::npos);
}

// A task whose saved stack pointer is lost: its registers are unavailable,
// the other tasks are still shown, and the plug-in's complaint is on
// standard error.
TEST(VeltoRegs, DamagedTaskDoesNotHideTheOthers) {
    fixture::Scratch scratch;
    auto ram = fixture::ReadBytes(F("m3_ram.bin"));
    const uint32_t logger = fixture::Address("m3_fw", "Task_Logger") - 0x20000000 + 4;  // pStack
    ASSERT_LT(logger + 4, ram.size());
    std::fill(ram.begin() + logger, ram.begin() + logger + 4, 0);
    const std::string image = scratch.Write("ram.bin", ram).string();
    const VeltoRun run =
        RunVelto({"regs", "--elf", F("m3_fw.elf"), "--mem", "0x20000000=" + image, "--json"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_NE(run.err.find("could not read task PC"), std::string::npos) << run.err;
    const json doc = json::parse(run.out);
    ASSERT_EQ(doc["tasks"].size(), 2u);
    EXPECT_EQ(doc["tasks"][0]["registers"]["r0"], 0xA0000200u);
    EXPECT_EQ(doc["tasks"][1]["name"], "Logger");
    for (const auto& item : doc["tasks"][1]["registers"].items()) {
        EXPECT_TRUE(item.value().is_null()) << item.key();
    }
}

// A link into memory that is not there: the walk ends at it, with a warning,
// rather than listing a task made of failed reads; a record that can be
// read only in part is still listed, marked unreadable, its zeros not
// shown as values.
TEST(VeltoTasks, TasksBeyondReadableMemory) {
    fixture::Scratch scratch;
    const auto ram = fixture::ReadBytes(F("m3_ram.bin"));
    const uint32_t sensorNext = fixture::Address("m3_fw", "Task_Sensor") - 0x20000000;  // pNext
    const auto withLink = [&](const char* name, uint32_t link) {
        auto bytes = ram;
        for (int b = 0; b < 4; ++b)
            bytes[sensorNext + b] = static_cast<uint8_t>(link >> (8 * b));
        return scratch.Write(name, bytes).string();
    };
    // Nothing at 0x30000000.
    const std::string gone = withLink("gone.bin", 0x30000000);
    VeltoRun run =
        RunVelto({"tasks", "--elf", F("m3_fw.elf"), "--mem", "0x20000000=" + gone, "--json"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(json::parse(run.out)["tasks"].size(), 2u);  // Main, Sensor
    EXPECT_NE(run.err.find("the task list goes on from task 'Sensor' to 0x30000000, outside the "
                           "target's readable memory"),
              std::string::npos)
        << run.err;

    // A record 0x3C bytes before the image's end: its Load member (at 60)
    // lies past it; its name pointer is Logger's, its link 0.
    const uint32_t record = 0x360 - 0x3C;
    auto bytes = fixture::ReadBytes(withLink("part.bin", 0x20000000 + record));
    const uint32_t loggerName = fixture::Address("m3_fw", "Task_Logger") - 0x20000000 + 32;
    std::copy_n(ram.begin() + loggerName, 4, bytes.begin() + record + 32);
    std::fill_n(bytes.begin() + record, 4, 0);
    const std::string part = scratch.Write("part2.bin", bytes).string();
    run = RunVelto({"tasks", "--elf", F("m3_fw.elf"), "--mem", "0x20000000=" + part, "--json"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const json doc = json::parse(run.out);
    ASSERT_EQ(doc["tasks"].size(), 3u) << run.out;
    const json& task = doc["tasks"][2];
    EXPECT_EQ(task["readable"], false);
    EXPECT_EQ(doc["tasks"][1]["readable"], true);
    for (const char* field : {"status", "priority", "timeout", "events", "run_count", "stack_used",
                              "stack_size", "stack_pointer"}) {
        EXPECT_TRUE(task[field].is_null()) << field << " " << task;
    }
    EXPECT_TRUE(task["stack"]["verdict"].is_null());
    EXPECT_NE(run.err.find("outside the target's readable memory"), std::string::npos) << run.err;
    const VeltoRun table =
        RunVelto({"tasks", "--elf", F("m3_fw.elf"), "--mem", "0x20000000=" + part});
    const auto lines = Lines(table.out);
    ASSERT_GE(lines.size(), 4u) << table.out;
    EXPECT_NE(lines[3].find("unreadable"), std::string::npos) << table.out;
    EXPECT_EQ(lines[3].find(" 0 "), std::string::npos) << table.out;

    // And gdb's thread text from the dump server.
    int in[2], out[2];
    ASSERT_EQ(pipe2(in, O_CLOEXEC) | pipe2(out, O_CLOEXEC), 0);
    const SpawnedVelto server =
        SpawnVelto({"gdbserver", "--stdio", "--elf", F("m3_fw.elf"), "--mem", "0x20000000=" + part},
                   in[0], out[1]);
    close(in[0]);
    close(out[1]);
    const std::string ask = fmt::format("qThreadExtraInfo,{:x}", 0x20000000 + record);
    int sum = 0;
    for (char c : ask)
        sum += static_cast<unsigned char>(c);
    const std::string packet = fmt::format("+${}#{:02x}", ask, sum % 256);
    ASSERT_EQ(write(in[1], packet.data(), packet.size()), static_cast<ssize_t>(packet.size()));
    std::string reply = ReadUntil(out[0], "#");
    close(in[1]);
    ReadUntil(server.err);
    close(out[0]);
    close(server.err);
    waitpid(server.pid, nullptr, 0);
    const size_t dollar = reply.find('$');
    ASSERT_NE(dollar, std::string::npos) << reply;
    std::string text;
    for (size_t i = dollar + 1; i + 1 < reply.size() && reply[i] != '#'; i += 2)
        text += static_cast<char>(std::stoi(reply.substr(i, 2), nullptr, 16));
    EXPECT_EQ(text, "Logger: unreadable");
}

// The plug-in's diagnostics go to standard error; standard output stays one
// JSON document.
// RAM as it is at reset, before the kernel has started: the table says
// there are no tasks yet, and the warning says what else it could be.
TEST(VeltoTasks, AKernelNotStartedYetHasNoTasksYet) {
    fixture::Scratch scratch;
    const std::string zero =
        scratch.Write("reset.bin", std::vector<uint8_t>(fixture::ReadBytes(F("m3_ram.bin")).size()))
            .string();
    const VeltoRun run = RunVelto({"tasks", "--elf", F("m3.elf"), "--mem", "0x20000000=" + zero});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_NE(run.out.find("(no tasks yet: the kernel has not created any)\n"), std::string::npos)
        << run.out;
    EXPECT_EQ(run.out.find("running task"), std::string::npos) << run.out;
    EXPECT_NE(run.err.find("the kernel's task list is empty"), std::string::npos) << run.err;
}

TEST(VeltoTasks, PluginWarningsGoToStandardError) {
    const VeltoRun run = RunVelto({"tasks", "--elf", F("m3_nover.elf"), "--json"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.err.rfind("velto: warning: could not determine Velto version.\n", 0), 0u)
        << run.err;
    // Without the version the frames are read with another kernel's layout,
    // and velto says that the PCs found there are not the program's.
    EXPECT_NE(run.err.find("velto: warning: the saved PC of 2 of 2 suspended tasks"),
              std::string::npos)
        << run.err;
    EXPECT_EQ(json::parse(run.out)["tasks"].size(), 3u);
}

TEST(VeltoSample, ShippedSampleShowsItsTasks) {
    const std::string samples = VELTO_SAMPLES_DIR;
    const std::vector<std::string> target{"--elf", samples + "/velto-sample.elf", "--mem",
                                          "0x20000000=" + samples + "/velto-sample-ram.bin"};
    const VeltoRun run = RunVelto(Args("tasks", target));
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_NE(run.out.find("Sensor"), std::string::npos);
    const json regs = RegsOf(target);
    ASSERT_EQ(regs["tasks"].size(), 2u);
    EXPECT_EQ(regs["tasks"][0]["registers"]["s31"], 0x5F00021F);
}

// Bad input: one line on standard error, exit 1; usage errors exit 2.
// Nothing on standard output either way.
TEST(VeltoErrors, OneLineAndTheRightExitCode) {
    fixture::Scratch scratch;
    const auto elf = fixture::ReadBytes(F("m3.elf"));
    const std::string cut =
        scratch.Write("cut.elf", std::vector<uint8_t>(elf.begin(), elf.begin() + elf.size() / 3))
            .string();
    const std::string head =
        scratch.Write("head.elf", std::vector<uint8_t>(elf.begin(), elf.begin() + 100)).string();
    const std::string text = scratch.Write("text.elf", std::string("hello\n")).string();
    const std::string ram = F("m3_ram.bin");
    struct Case {
        std::vector<std::string> args;
        int exitCode;
        const char* message;
    } cases[] = {
        {{"tasks", "--elf", (scratch.Dir() / "none.elf").string()}, 1, "cannot read"},
        {{"tasks", "--elf", text}, 1, "is not an ELF file"},
        {{"tasks", "--elf", head}, 1, "is truncated"},
        {{"tasks", "--elf", cut}, 1, "'"},
        {{"regs", "--elf", F("plain.elf")}, 1, "no symbols of the Velto kernel"},
        {{"tasks", "--elf", F("m3_nodebug.elf")}, 1, "no debug information"},
        {{"tasks", "--elf", F("m3_fw.elf")}, 1, "(OS_Global.pTask): no --mem or --core was given"},
        // The advice names what the image covers, not only what to give.
        {{"tasks", "--elf", F("m3_fw.elf"), "--mem", "0x20001000=" + ram},
         1,
         "(OS_Global.pTask): the images cover only 0x20001000-0x2000135F (image '"},
        {{"tasks", "--elf", F("m3_fw.elf"), "--mem", "0x20000000=" + ram, "--mem",
          "0x20000100=" + ram},
         1,
         "overlaps"},
        {{"tasks", "--elf", F("m3_fw.elf"), "--mem", "0x2000zz00=" + ram},
         2,
         "bad address '0x2000zz00'"},
        {{"tasks", "--elf", F("m3_fw.elf"), "--mem", "0=" + (scratch.Dir() / "no.bin").string()},
         1,
         "cannot read"},
        {{"tasks", "--elf", F("m3_fw.elf"), "--core", F("m3.elf")}, 1, "not an ELF core file"},
        {{"tasks", "--elf", F("m3.elf"), "--plugin", (scratch.Dir() / "none.so").string()},
         1,
         "does not exist"},
        {{"tasks", "--elf", F("m3.elf"), "--plugin", text}, 1, "cannot load plug-in"},
        {{"regs", "--elf", F("m3.elf"), "--task", "Nobody"},
         1,
         "no task 'Nobody' (tasks: Main, Sensor, Logger)"},
        {{}, 2, "no command given"},
        {{"tasks"}, 2, "--elf"},
        {{"tasks", "--elf", F("m3.elf"), "--bogus"}, 2, "--bogus"},
        {{"frobnicate"}, 2, "unknown command 'frobnicate'"},
    };
    for (const Case& c : cases) {
        ExpectOneLineError(c.args, c.exitCode, c.message);
    }
}

// Special files as the program, a RAM image or a core file: refused by
// name, at once (a FIFO would block the read, /dev/zero never ends).
TEST(VeltoErrors, SpecialFilesAreRefusedByName) {
    fixture::Scratch scratch;
    const std::string fifo = (scratch.Dir() / "target.fifo").string();
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string dir = scratch.Dir().string();
    const struct {
        std::string path;
        const char* kind;
    } specials[] = {{"/dev/zero", "a character device"}, {fifo, "a FIFO"}, {dir, "a directory"}};
    for (const auto& special : specials) {
        const std::string message =
            "cannot read '" + special.path + "': it is " + special.kind + ", not a regular file";
        ExpectOneLineError({"tasks", "--elf", special.path}, 1, message);
        ExpectOneLineError(
            {"tasks", "--elf", F("m3_fw.elf"), "--mem", "0x20000000=" + special.path}, 1, message);
        ExpectOneLineError({"regs", "--elf", F("m3_fw.elf"), "--core", special.path}, 1, message);
        ExpectOneLineError({"tasks", "--elf", F("m3.elf"), "--plugin", special.path}, 1,
                           "plug-in '" + special.path + "' is not a regular file");
    }
}

// Task names are target bytes. Sensor's name holds terminal controls (ESC,
// CR, LF, the C1 control CSI, a backslash), Logger's bytes that are not
// UTF-8; both are read from the RAM image, built from the firmware's own.
class HostileNames : public ::testing::Test {
  protected:
    void SetUp() override {
        auto ram = fixture::ReadBytes(F("m3_ram.bin"));
        const uint32_t scratchAt = fixture::Address("m3_fw", "OS_Scratch") - 0x20000000;
        ram.resize(scratchAt + 64, 0);
        const auto name = [&](const char* task, const std::string& text, uint32_t at) {
            std::copy(text.begin(), text.end(), ram.begin() + scratchAt + at);
            const uint32_t pointer = 0x20000000 + scratchAt + at;
            const uint32_t field = fixture::Address("m3_fw", task) - 0x20000000 + 32;  // Name
            for (uint32_t i = 0; i < 4; ++i) {
                ram[field + i] = static_cast<uint8_t>(pointer >> (8 * i));
            }
        };
        name("Task_Sensor", sensor, 0);
        name("Task_Logger", logger, 32);
        image = scratch.Write("ram.bin", ram).string();
    }

    VeltoRun Run(const std::string& command, std::vector<std::string> more = {}) {
        std::vector<std::string> args{command, "--elf", F("m3_fw.elf"), "--mem",
                                      "0x20000000=" + image};
        args.insert(args.end(), more.begin(), more.end());
        return RunVelto(args);
    }

    // No byte that a terminal acts on: C0 controls other than the line
    // feed, DEL, C1 controls (raw, or as UTF-8), bytes outside UTF-8.
    static void ExpectTerminalSafe(const std::string& text) {
        for (size_t i = 0; i < text.size(); ++i) {
            const auto c = static_cast<unsigned char>(text[i]);
            EXPECT_TRUE((c >= 0x20 && c < 0x7F) || c == '\n') << "byte " << i << " of\n" << text;
        }
    }

    const std::string sensor = "Se\x1b[2J\r\nX\xc2\x9b\\";
    const std::string logger = "Lo\xffg\xc3";
    fixture::Scratch scratch;
    std::string image;
};

TEST_F(HostileNames, JsonKeepsEveryByte) {
    for (const char* command : {"tasks", "regs"}) {
        SCOPED_TRACE(command);
        const VeltoRun run = Run(command, {"--json"});
        ASSERT_EQ(run.exitCode, 0) << run.err;
        const json doc = json::parse(run.out);
        const json& tasks = doc["tasks"];
        ASSERT_GE(tasks.size(), 2u);
        const json& sensorTask = tasks[tasks.size() - 2];
        const json& loggerTask = tasks[tasks.size() - 1];
        // Well-formed UTF-8 (controls included) is the string itself.
        EXPECT_EQ(sensorTask["name"], sensor);
        EXPECT_FALSE(sensorTask.contains("name_bytes"));
        // Anything else: U+FFFD for each stray byte, and the exact bytes.
        EXPECT_EQ(loggerTask["name"], "Lo\xEF\xBF\xBDg\xEF\xBF\xBD");
        EXPECT_EQ(loggerTask["name_bytes"], "4c6fff67c3");
        EXPECT_FALSE(tasks[0].contains("name_bytes"));
    }
}

TEST_F(HostileNames, TextOutputEscapesControls) {
    const std::string shownSensor = "Se\\x1b[2J\\x0d\\x0aX\\xc2\\x9b\\\\";
    const std::string shownLogger = "Lo\\xffg\\xc3";
    const VeltoRun tasks = Run("tasks");
    ASSERT_EQ(tasks.exitCode, 0) << tasks.err;
    ExpectTerminalSafe(tasks.out);
    const auto lines = Lines(tasks.out);
    ASSERT_EQ(lines.size(), 6u) << tasks.out;  // the table keeps its rows
    EXPECT_EQ(lines[2].find(shownSensor), 3u) << lines[2];
    EXPECT_EQ(lines[3].find(shownLogger), 3u) << lines[3];
    // Columns still line up: the priority column starts at one place.
    EXPECT_EQ(lines[2].find("50 "), lines[3].find("10 ")) << tasks.out;

    const VeltoRun regs = Run("regs");
    ASSERT_EQ(regs.exitCode, 0) << regs.err;
    ExpectTerminalSafe(regs.out);
    EXPECT_NE(regs.out.find(shownSensor + " (id 0x"), std::string::npos) << regs.out;
    EXPECT_NE(regs.out.find(shownLogger + " (id 0x"), std::string::npos) << regs.out;

    // An error that lists the names: one line, escaped as well, after the
    // warning that such names are not a kernel's.
    const VeltoRun none = Run("regs", {"--task", "Nobody"});
    EXPECT_EQ(none.exitCode, 1);
    ExpectTerminalSafe(none.err);
    const auto errLines = Lines(none.err);
    EXPECT_EQ(
        std::count_if(errLines.begin(), errLines.end(),
                      [](const std::string& l) { return !l.starts_with("velto: warning: "); }),
        1)
        << none.err;
    EXPECT_NE(none.err.find("2 of 3 task names are empty or unprintable"), std::string::npos)
        << none.err;
    EXPECT_NE(none.err.find("Main, " + shownSensor + ", " + shownLogger + ")"), std::string::npos)
        << none.err;
}

// Cut at every length, the program file fails cleanly or still works.
TEST(VeltoErrors, TruncatedProgramNeverCrashes) {
    fixture::Scratch scratch;
    const auto elf = fixture::ReadBytes(F("m3.elf"));
    for (size_t length = 0; length < elf.size(); length += 499) {
        const std::string path =
            scratch.Write("cut.elf", std::vector<uint8_t>(elf.begin(), elf.begin() + length))
                .string();
        const VeltoRun run = RunVelto({"tasks", "--elf", path, "--json"});
        EXPECT_TRUE(run.exitCode == 0 || run.exitCode == 1) << length << ": " << run.exitCode;
        if (run.exitCode == 0) {
            EXPECT_TRUE(json::accept(run.out)) << length;
        }
    }
}

}  // namespace

// SPDX-License-Identifier: Apache-2.0
// velto against the test kernel under QEMU: tasks and regs with --gdb (the
// running task's registers from the CPU), and velto demo.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "host/gdb/socket.h"
#include "host/live/boot.h"
#include "run_velto.h"

namespace {

using nlohmann::json;

// Runs the built velto program as a child process and checks its exit code and output, both
// against firmware already halted under QEMU and through its demo command, which starts and stops
// QEMU itself. The first test boots a kernel image, halts it in thread mode, gives up its own
// debug connection and then compares velto's JSON with the ground truth stored beside the image,
// matching tasks by TCB address. The demo tests look for fixed texts in the output. One of them
// also interrupts velto and checks that nothing of the session remains.
TEST(VeltoLive, TasksAndRegsOverGdbMatchTheTruth) {
    const std::filesystem::path dir = VELTO_FIRMWARE_DIR;
    const std::string variant = "cm4f-v42200";
    std::ifstream truthFile(dir / (variant + ".json"));
    ASSERT_TRUE(truthFile);
    const json truth = json::parse(truthFile);

    velto::live::QemuOptions options;
    options.executable = VELTO_QEMU_ARM;
    options.machine = truth["qemu_args"].get<std::vector<std::string>>();
    options.kernel = dir / (variant + ".elf");
    auto started = velto::live::BootFirmware(options);
    ASSERT_TRUE(started) << started.error().message;
    ASSERT_TRUE(started->target->Resume().ok());
    // Gives the tasks time to start, load their register values and reach the states that the
    // truth file describes.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    ASSERT_TRUE(velto::live::StepToThreadMode(*started->target));
    // velto makes a connection of its own.
    started->target.reset();

    // `started` has to stay in scope through both runs below, because its Qemu object stops the
    // emulator when destroyed.
    const std::string gdb = "127.0.0.1:" + std::to_string(started->qemu.port());
    const VeltoRun tasksRun =
        RunVelto({"tasks", "--elf", options.kernel.string(), "--gdb", gdb, "--json"});
    // Checked before parsing: a failed run may leave no JSON on standard output, and json::parse
    // would throw and hide velto's own message.
    ASSERT_EQ(tasksRun.exitCode, 0) << tasksRun.err;
    const json tasks = json::parse(tasksRun.out);
    ASSERT_EQ(tasks["tasks"].size(), truth["tasks"].size());
    const VeltoRun regsRun =
        RunVelto({"regs", "--elf", options.kernel.string(), "--gdb", gdb, "--json"});
    ASSERT_EQ(regsRun.exitCode, 0) << regsRun.err;
    const json regs = json::parse(regsRun.out);
    // Every task, the running one included.
    ASSERT_EQ(regs["tasks"].size(), truth["tasks"].size());

    for (const json& task : truth["tasks"]) {
        SCOPED_TRACE(task["name"].get<std::string>());
        // Finds a task by its TCB address, so the order of velto's list doesn't matter. An unknown
        // address gives a null value.
        const auto byId = [&](const json& list) {
            for (const json& t : list) {
                if (t["id"] == task["tcb"]) {
                    return t;
                }
            }
            return json();
        };
        const json shown = byId(tasks["tasks"]);
        ASSERT_FALSE(shown.is_null());
        EXPECT_EQ(shown["name"], task["name"]);
        EXPECT_EQ(shown["priority"], task["priority"]);
        // If the task is missing, indexing the null result yields null again, which the is_object
        // check below turns into a test failure.
        const json registers = byId(regs["tasks"])["registers"];
        ASSERT_TRUE(registers.is_object());
        for (const auto& [reg, value] : task["regs"].items()) {
            // A kernel call may use R12, so a blocked task need not still hold its value there. It
            // is skipped for every task, whatever its state.
            if (reg != "r12") {
                EXPECT_EQ(registers[reg], value) << reg;
            }
        }
        // The kernel's frames on this port save the PC with the Thumb bit;
        // velto shows the instruction's address.
        EXPECT_EQ(registers["pc"].get<uint32_t>() & 1u, 0u);
        if (shown["current"].get<bool>()) {
            // From the CPU: the FPU registers too when the task uses them.
            const json fpu = task["fpu"].is_null() ? json::object() : task["fpu"];
            // A task without FPU values has an empty object here, so the loop does nothing.
            for (const auto& [reg, value] : fpu.items()) {
                EXPECT_EQ(registers[reg], value) << reg;
            }
            const uint32_t pc = registers["pc"].get<uint32_t>() & ~1u;
            // The range is half open: start belongs to the task's code, end is the first address
            // past it.
            EXPECT_GE(pc, task["code"]["start"].get<uint32_t>());
            EXPECT_LT(pc, task["code"]["end"].get<uint32_t>());
        }
    }
}

TEST(VeltoDemo, ShowsTheTasksAndStopsQemu) {
    const VeltoRun run = RunVelto({"demo", "--port", "cortex-m3", "--run", "0.5"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    for (const char* name : {"Delay", "EventWait", "SemaWait", "MboxGet", "MboxPut", "Suspended",
                             "WorkerA", "WorkerB", "Executing", "Waiting (mailbox is full)"}) {
        EXPECT_NE(run.out.find(name), std::string::npos) << name;
    }
    EXPECT_NE(run.out.find("r4    0x3400C0DE"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("== QEMU stopped"), std::string::npos);
}

// Ctrl-C while the firmware runs: QEMU is stopped (its gdbstub gone, its
// log removed) and velto ends with 130.
TEST(VeltoDemo, CtrlCStopsQemuAndEndsWith130) {
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    // The 30 second run is far longer than the test needs, so that the signal ends it and not the
    // time limit.
    const SpawnedVelto velto = SpawnVelto({"demo", "--run", "30"}, -1, out[1]);
    // The parent's copy of the write end must go, or the last read would never see end of file
    // after velto exits.
    close(out[1]);
    // Waiting for this text ensures that the firmware is running, and the port printed, before the
    // signal is sent.
    const std::string said = ReadUntil(out[0], "running for");
    const auto at = said.find("gdbstub on 127.0.0.1:");
    ASSERT_NE(at, std::string::npos) << said;
    const uint16_t port = static_cast<uint16_t>(std::stoi(said.substr(at + 21)));
    kill(velto.pid, SIGINT);
    // Drains the pipe before waitpid, so velto cannot block on a full pipe while the test waits
    // for it to exit.
    const std::string rest = ReadUntil(out[0]);
    close(out[0]);
    int status = 0;
    waitpid(velto.pid, &status, 0);
    close(velto.err);
    // velto must handle the signal and exit by itself; death by SIGINT would fail here. The
    // expected 130 is the shell convention 128 + 2.
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 130);
    EXPECT_NE(rest.find("== interrupted; QEMU stopped"), std::string::npos) << rest;
    EXPECT_FALSE(velto::gdb::Socket::Connect("127.0.0.1", port, velto::gdb::Millis(500)));
    // The log's name contains velto's process id, so the file looked for belongs to this run
    // alone.
    EXPECT_FALSE(
        std::filesystem::exists(std::filesystem::temp_directory_path() /
                                ("velto-demo-cm3-v42200-" + std::to_string(velto.pid) + ".log")));
}

// The other CPUs the demo boots: each shows the blocked Delay task's R4
// from its saved frame.
TEST(VeltoDemo, BootsEveryPort) {
    for (const char* port : {"cortex-m4f", "arm926", "cortex-m0", "cortex-m7", "cortex-m33",
                             "cortex-m55", "cortex-r5", "cortex-a9"}) {
        SCOPED_TRACE(port);
        const VeltoRun run = RunVelto({"demo", "--port", port, "--run", "0.3"});
        // A failure here leaves the whole test, so the ports after the failing one are not tried.
        ASSERT_EQ(run.exitCode, 0) << run.err;
        EXPECT_NE(run.out.find("r4    0x3400C0DE"), std::string::npos) << run.out;
        EXPECT_NE(run.out.find("== QEMU stopped"), std::string::npos);
    }
}

TEST(VeltoDemo, MissingFirmwareOrQemuIsAnError) {
    const VeltoRun noFirmware = RunVelto({"demo", "--firmware", "/nonexistent"});
    EXPECT_EQ(noFirmware.exitCode, 1);
    EXPECT_NE(noFirmware.err.find("no demo firmware cm3-v42200.elf in /nonexistent"),
              std::string::npos)
        << noFirmware.err;
    // Only the emulator's path is wrong this time; the firmware directory keeps its default.
    const VeltoRun noQemu = RunVelto({"demo", "--qemu", "/nonexistent/qemu"});
    EXPECT_EQ(noQemu.exitCode, 1);
    EXPECT_NE(noQemu.err.find("cannot run /nonexistent/qemu"), std::string::npos) << noQemu.err;
}

}  // namespace

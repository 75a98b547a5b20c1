// SPDX-License-Identifier: Apache-2.0
// velto demo: boots the demo firmware of the test kernel under QEMU, lets it
// run, halts it and shows its tasks and their registers through the
// plug-in, then stops QEMU (also on an error or a signal).
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <thread>

#include "cli/commands.h"
#include "cli/stop_signals.h"
#include "cli/usage.h"
#include "host/live/boot.h"
#include "host/live/live_target.h"
#include "host/text_escape.h"

namespace velto::cli {
namespace {

// Walks one path from a port name to printed output: RunDemo maps the port to a firmware variant
// with VariantOf, finds the file with FirmwareFile, boots it, waits and halts it, then passes the
// target to the functions behind velto tasks and velto regs. Cleanup rests on the lifetimes of
// locals in RunDemo: the input goes before QEMU, and QEMU before its log. The stop flag is looked
// at after the boot and during the wait, where a signal is answered by ending early.
struct DemoPort {
    const char* port;           // as --port names it
    const char* machine;        // QEMU's -M
    const char* cpu = nullptr;  // QEMU's -cpu, when not the machine's own
};

// A row alone does not make a port usable: VariantOf must also find its name in
// VELTO_DEMO_VARIANTS, or RunDemo refuses it.
constexpr DemoPort kPorts[] = {
    {"cortex-m3", "mps2-an385"},
    {"cortex-m4f", "mps2-an386"},
    {"arm926", "versatilepb"},
    {"cortex-m0", "microbit"},                   // generic Cortex-M port
    {"cortex-m7", "mps2-an500"},                 // Cortex-M4F port
    {"cortex-m33", "mps2-an505"},                // Cortex-M4F port, non-secure state
    {"cortex-m55", "mps3-an547"},                // Cortex-M4F port, MVE
    {"cortex-r5", "versatilepb", "cortex-r5f"},  // ARM port
    {"cortex-a9", "vexpress-a9"},                // ARM port
};

// "port=variant,..." as the build knows them.
std::string VariantOf(const std::string& port) {
    // Splits at commas, then at the first equals sign. In a=x,b=y the search for b skips a=x,
    // moves to position 4, finds no further comma and takes the rest, giving y. An unknown port
    // gives an empty string.
    const std::string table = VELTO_DEMO_VARIANTS;
    size_t at = 0;
    while (at < table.size()) {
        size_t end = table.find(',', at);
        if (end == std::string::npos) {
            end = table.size();
        }
        const std::string pair = table.substr(at, end - at);
        const size_t equals = pair.find('=');
        if (equals != std::string::npos && pair.substr(0, equals) == port) {
            return pair.substr(equals + 1);
        }
        at = end + 1;
    }
    return {};
}

// On an error the path comes back empty instead of an exception being thrown; callers test for
// that.
std::filesystem::path Executable() {
    std::error_code ec;
    return std::filesystem::read_symlink("/proc/self/exe", ec);
}

// velto runs from the build tree (not from an installation of it).
bool RunsFromBuildTree(const std::filesystem::path& exe) {
    std::error_code ec;
    // The error_code form gives false when the build folder does not exist, so an installed velto
    // whose build tree is gone does not count as running from it.
    return !exe.empty() && std::filesystem::equivalent(exe.parent_path(), VELTO_BUILD_CLI_DIR, ec);
}

// The firmware folder: the one given, else installed beside velto
// (../share/velto/firmware), else, for the velto of the build tree, the
// build tree's.
Result<std::filesystem::path> FirmwareFile(const std::string& given, const std::string& variant) {
    std::vector<std::filesystem::path> places;
    if (!given.empty()) {
        // A given folder is the only place searched, so a mistake in it is reported rather than
        // hidden by another copy.
        places.emplace_back(given);
    } else {
        const std::filesystem::path exe = Executable();
        if (!exe.empty()) {
            // Up twice from the binary: /opt/velto/bin/velto looks in
            // /opt/velto/share/velto/firmware.
            places.push_back(exe.parent_path().parent_path() / "share" / "velto" / "firmware");
        }
        if (RunsFromBuildTree(exe))
            places.emplace_back(VELTO_BUILD_FIRMWARE_DIR);
    }
    std::string searched;
    for (const auto& dir : places) {
        const std::filesystem::path file = dir / (variant + ".elf");
        std::error_code ec;
        if (std::filesystem::is_regular_file(file, ec)) {
            return file;
        }
        searched += (searched.empty() ? "" : ", ") + dir.string();
    }
    return MakeError(Errc::kIo,
                     fmt::format("no demo firmware {}.elf in {} (build it with the Arm toolchain: "
                                 "scripts/demo.sh does it all)",
                                 variant, searched));
}

struct DemoOptions {
    std::string port = "cortex-m3";
    std::string firmware;
    std::string qemu = "qemu-system-arm";
    double runSeconds = 1.0;
    std::string plugin;
};

// Said once QEMU has stopped (or never started); main gives Ctrl-C's status.
int Interrupted() {
    std::cout << "\n== interrupted; QEMU stopped\n" << std::flush;
    return 0;
}

int RunDemo(const DemoOptions& options) {
    const DemoPort* port = nullptr;
    for (const DemoPort& p : kPorts) {
        if (options.port == p.port) {
            port = &p;
        }
    }
    // An empty variant covers both a port missing from kPorts and one the build lists no firmware
    // for. Past this test port is not null.
    const std::string variant = port != nullptr ? VariantOf(port->port) : "";
    if (variant.empty()) {
        return Fail("no demo firmware for port '" + options.port + "'");
    }
    auto elf = FirmwareFile(options.firmware, variant);
    if (!elf) {
        return Fail(elf.error().message);
    }

    live::QemuOptions qemu;
    qemu.executable = options.qemu;
    qemu.machine = {"-M", port->machine, "-nographic", "-monitor", "none", "-serial", "none"};
    if (port->cpu != nullptr) {
        // Placed after -M and the machine name: for cortex-r5 the arguments begin -M versatilepb
        // -cpu cortex-r5f -nographic.
        qemu.machine.insert(qemu.machine.begin() + 2, {"-cpu", port->cpu});
    }
    qemu.kernel = *elf;
    // The process id keeps demos running at the same time from sharing a log.
    qemu.log = std::filesystem::temp_directory_path() /
               fmt::format("velto-demo-{}-{}.log", variant, ::getpid());
    // Declared before started, so it is destroyed after it: the log is removed on the returns
    // below once QEMU no longer writes to it.
    struct RemoveLog {
        std::filesystem::path path;
        ~RemoveLog() {
            std::error_code ec;
            std::filesystem::remove(path, ec);
        }
    } removeLog{qemu.log};

    // Ctrl-C stops QEMU and takes its log away before velto ends.
    StopOnSignals({SIGINT});
    std::cout << fmt::format("== {} ({}): booting {} under QEMU -M {}{}\n", options.port, variant,
                             TerminalSafe(elf->string()), port->machine,
                             port->cpu != nullptr ? std::string(" -cpu ") + port->cpu : "")
              << std::flush;
    auto started = live::BootFirmware(qemu, {}, gdb::Millis(10000));
    // Asked before the boot's own result, so a boot that fails after Ctrl-C ends as an
    // interruption, not as an error.
    if (stopRequested) {
        return Interrupted();
    }
    if (!started) {
        return Fail(started.error().message);
    }
    // From here on QEMU is stopped when `started` goes, whatever happens.
    live::LiveTarget& target = *started->target;
    std::cout << fmt::format("== gdbstub on 127.0.0.1:{}; running for {:.1f} s\n",
                             started->qemu.port(), options.runSeconds)
              << std::flush;
    if (auto resumed = target.Resume(); !resumed) {
        return Fail(resumed.error().message);
    }
    const auto until = std::chrono::steady_clock::now() +
                       std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                           std::chrono::duration<double>(options.runSeconds));
    // Sleeps in slices of at most 50 ms to notice a stop soon; a run of 0.12 s takes two of these
    // and one of about 20 ms.
    while (!stopRequested && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
            until - std::chrono::steady_clock::now(), std::chrono::milliseconds(50)));
    }
    if (stopRequested) {
        started->qemu.Stop();
        return Interrupted();
    }
    if (!started->qemu.Alive()) {
        return Fail("QEMU ended while the firmware ran");
    }
    // The last use of target: the pointer behind it is moved into the input below.
    auto steps = live::StepToThreadMode(target);
    if (!steps) {
        return Fail(steps.error().message);
    }
    std::cout << "== halted; the task window as the plug-in fills it:\n\n" << std::flush;
    input::InputSpec spec = SpecOf(elf->string(), {}, options.plugin);
    spec.gdb = fmt::format("127.0.0.1:{}", started->qemu.port());
    {
        // The input takes the target over; it goes before QEMU stops.
        auto input = input::Adopt(spec, std::move(started->target));
        if (!input) {
            return Fail(input.error().message);
        }
        if (const int rc = ShowTasks(*input, false); rc != 0) {
            return rc;
        }
        std::cout << "\n== registers: suspended tasks from their saved frames, the running task "
                     "from the CPU:\n\n"
                  << std::flush;
        if (const int rc = ShowRegs(*input, false, {}); rc != 0) {
            return rc;
        }
    }
    // Stopped by hand so that the next line is true when printed; by now the input has left its
    // scope and let go of the target.
    started->qemu.Stop();
    std::cout << "\n== QEMU stopped\n";
    return 0;
}

}  // namespace

Command AddDemoCommand(CLI::App& velto) {
    auto options = std::make_shared<DemoOptions>();
    CLI::App* app = velto.add_subcommand(
        "demo", "Boot the demo firmware under QEMU, halt it and show its tasks and registers");
    std::vector<std::string> ports;
    // The choices for --port come from the table, so a new row is accepted without a change here.
    for (const DemoPort& p : kPorts) {
        ports.emplace_back(p.port);
    }
    app->add_option("--port", options->port, "The CPU port of the firmware")
        ->type_name("PORT")
        ->check(OneOf(ports))
        ->capture_default_str();
    app->add_option("--firmware", options->firmware,
                    "Folder of the demo firmware (default: ../share/velto/firmware beside velto; "
                    "in the build tree, its firmware folder)")
        ->type_name("DIR");
    app->add_option("--qemu", options->qemu, "The QEMU system emulator for Arm")
        ->type_name("FILE")
        ->capture_default_str();
    app->add_option("--run", options->runSeconds, "Seconds to let the firmware run before the halt")
        ->type_name("SECONDS")
        ->check(NumberIn(0, 60, "seconds"))
        ->capture_default_str();
    AddPluginOption(*app, options->plugin);
    return {app, [options]() { return RunDemo(*options); }};
}

}  // namespace velto::cli

// SPDX-License-Identifier: Apache-2.0
// The options every inspecting command shares: which program, which memory,
// which plug-in, and how the target is opened from them.
#ifndef VELTO_CLI_TARGET_OPTIONS_H
#define VELTO_CLI_TARGET_OPTIONS_H

#include <CLI/CLI.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "host/dump/cpu_registers.h"
#include "host/elf_file.h"
#include "host/memory.h"
#include "host/plugin_driver.h"
#include "host/result.h"
#include "host/stack_judgement.h"
#include "host/target.h"
#include "host/task_check.h"

namespace velto::cli {

struct TargetOptions {
    std::string elf;
    std::vector<std::string> mem;  // ADDR=FILE
    std::string core;
    std::string gdb;  // HOST:PORT of a GDB server, in place of mem and core
    std::string plugin;
    bool json = false;
};

// The --plugin path, none for the default places.
inline std::optional<std::filesystem::path> PluginPath(const TargetOptions& options) {
    if (options.plugin.empty()) {
        return std::nullopt;
    }
    return std::filesystem::path(options.plugin);
}

// Adds --mem ADDR=FILE (repeatable, one word each, checked as it is
// parsed) to a subcommand.
CLI::Option* AddMemOption(CLI::App& command, std::vector<std::string>& mem,
                          const std::string& description);

// Adds --elf, --mem, --core, --gdb, --plugin and --json to a subcommand.
void AddTargetOptions(CLI::App& command, TargetOptions& options);

// A 32-bit number, decimal or 0x hexadecimal (as --mem's ADDR and task ids

struct MemOption {
    uint32_t address = 0;
    std::string file;
};
// "ADDR=FILE", ADDR decimal or 0x hexadecimal, at most 32 bits; the error
// does not name the option (its caller does).
Result<MemOption> ParseMemOption(const std::string& text);

// Where the head of the kernel's task list lies, and under which name.
std::optional<std::pair<uint32_t, std::string>> TaskListHead(const SymbolSource& symbols);

// The program's contents overlaid by the --mem images (ADDR=FILE) and the
// segments of the --core file (none when empty), which is left open in core.
Result<std::unique_ptr<ImageMemory>> OpenFileMemory(const ElfFile& program,
                                                    const std::vector<std::string>& mem,
                                                    const std::string& corePath,
                                                    std::optional<ElfFile>& core);

// Why address (what: "OS_Global.pTask") cannot be read from the files, and
// what to give: the ranges the images cover and the address needed.
std::string NoMemoryAt(const ImageMemory& memory, uint32_t address, const std::string& what,
                       const std::string& elf);

// Opens the program and the memory the options name, and checks that they
// describe a Velto kernel whose task list can be read.
// The target and the program's layout, for the checks of what the plug-in
// reports.
struct OpenedTarget {
    std::unique_ptr<Target> target;
    ProgramLayout layout;
    // The CPU's registers the --core file's notes hold: the running task's.
    std::optional<dump::CpuRegisters> cpu;

    const dump::CpuRegisters* Cpu() const { return cpu ? &*cpu : nullptr; }
    // The files, for their notes (the fault context, the build ID); no
    // core for a live target or RAM images.
    std::optional<ElfFile> program;
    std::optional<ElfFile> core;
};
Result<OpenedTarget> OpenTarget(const TargetOptions& options);
// The memory the options name, for messages: "the memory (--mem
// 0x20000000=ram.bin)", "the target behind --gdb HOST:PORT".
std::string InputName(const TargetOptions& options);
// The files of a dump, for messages: "the memory (--mem ..., --core ...)".
std::string InputName(const std::vector<std::string>& mem, const std::string& core);

// Opens the target the options name and runs show on it: show's exit code,
// or 1 with the reason said when the target cannot be opened.
int OnTarget(const TargetOptions& options, const std::function<int(OpenedTarget&)>& show);

// The running task's registers by the kernel's names (RegisterNames),
// lower-case, from a live CPU (--gdb) or the notes of a core file (core,
// may be null); none when the input holds no CPU registers (a RAM image).
Result<std::optional<std::vector<SavedRegister>>> RunningRegisters(
    Target& target, const dump::CpuRegisters* core, std::span<const std::string> names);

// The plug-in at work on an open target: loaded (--plugin), attached, one
// snapshot taken, its tasks' stacks judged (the running task's by the
// CPU's stack pointer where RunningRegisters has it), and what it reports
// checked against the program's layout, each warning said on standard
// error. The driver serves the registers of the snapshot's tasks; target
// must outlive it.
struct Inspection {
    std::unique_ptr<PluginDriver> driver;
    Snapshot snapshot;
    std::vector<StackJudgement> stacks;  // one per task of the snapshot
};
Result<Inspection> InspectTarget(Target& target, const ProgramLayout& layout,
                                 const TargetOptions& options, const dump::CpuRegisters* core);

}  // namespace velto::cli

#endif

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
#include <string>
#include <string_view>
#include <vector>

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

// Opens the program and the memory the options name, and checks that they
// describe a Velto kernel whose task list can be read.
// The target and the program's layout, for the checks of what the plug-in
// reports.
struct OpenedTarget {
    std::unique_ptr<Target> target;
    ProgramLayout layout;
    // The files, for their notes (registers, fault context, build ID); no
    // core for a live target or RAM images.
    std::optional<ElfFile> program;
    std::optional<ElfFile> core;
};
Result<OpenedTarget> OpenTarget(const TargetOptions& options);
// Opens the target the options name and runs show on it: show's exit code,
// or 1 with the reason said when the target cannot be opened.
int OnTarget(const TargetOptions& options, const std::function<int(OpenedTarget&)>& show);

// The plug-in at work on an open target: loaded (--plugin), attached, one
// snapshot taken, its tasks' stacks judged, and what it reports checked
// against the program's layout, each warning said on standard error. The
// driver serves the registers of the snapshot's tasks; target must outlive
// it. runningSp: the running task's stack pointer as the CPU holds it,
// when known.
struct Inspection {
    std::unique_ptr<PluginDriver> driver;
    Snapshot snapshot;
    std::vector<StackJudgement> stacks;  // one per task of the snapshot
};
Result<Inspection> InspectTarget(Target& target, const ProgramLayout& layout,
                                 const TargetOptions& options,
                                 std::optional<uint32_t> runningSp = std::nullopt);

}  // namespace velto::cli

#endif

// The options every inspecting command shares: which program, which memory,
// which plug-in, and how the target is opened from them.
#ifndef VELTO_CLI_TARGET_OPTIONS_H
#define VELTO_CLI_TARGET_OPTIONS_H

#include <CLI/CLI.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/result.h"
#include "host/target.h"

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

// Opens the program and the memory the options name, and checks that they
// describe a Velto kernel whose task list can be read.
Result<std::unique_ptr<Target>> OpenTarget(const TargetOptions& options);

}  // namespace velto::cli

#endif

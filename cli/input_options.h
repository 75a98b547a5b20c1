// SPDX-License-Identifier: Apache-2.0
// The options that name what a command inspects (--elf, --mem, --core,
// --regs, --gdb, --plugin), each declared once with its help, and what they
// become: the host's InputSpec (host/input/input.h), which opens them.
#ifndef VELTO_CLI_INPUT_OPTIONS_H
#define VELTO_CLI_INPUT_OPTIONS_H

#include <CLI/CLI.hpp>

#include <string>
#include <vector>

#include "host/input/input.h"

namespace velto::cli {

// --elf FILE: the target's program.
CLI::Option* AddElfOption(
    CLI::App& command, std::string& elf,
    const std::string& description = "The target's program, an ELF file with debug information");
// --plugin FILE.
CLI::Option* AddPluginOption(CLI::App& command, std::string& plugin);

// A dump: --mem ADDR=FILE (repeatable, one word each, checked as it is
// parsed), --core FILE with --ignore-build-id and, where the command takes
// it, --regs FILE.
struct DumpOptions {
    std::vector<std::string> mem;  // ADDR=FILE
    std::string core;
    std::string regs;
    bool ignoreBuildId = false;

    bool empty() const { return mem.empty() && core.empty(); }
};
struct DumpOptionSet {
    CLI::Option* mem = nullptr;
    CLI::Option* core = nullptr;
};
DumpOptionSet AddDumpOptions(CLI::App& command, DumpOptions& dump, bool withRegs);

// What tasks, regs and report read: a program and a dump or a live target.
struct TargetOptions {
    std::string elf;
    DumpOptions dump;
    std::string gdb;  // HOST:PORT of a GDB server, in place of a dump
    std::string plugin;
    bool json = false;
};
// Adds --elf, --mem, --core, --gdb, --plugin and --json (and --regs with
// withRegs) to a subcommand.
void AddTargetOptions(CLI::App& command, TargetOptions& options, bool withRegs = false);

// The spec of the options' input.
input::InputSpec SpecOf(const std::string& elf, const DumpOptions& dump, const std::string& plugin);
input::InputSpec SpecOf(const TargetOptions& options);

}  // namespace velto::cli

#endif

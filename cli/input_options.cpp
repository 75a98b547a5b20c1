// SPDX-License-Identifier: Apache-2.0
#include "cli/input_options.h"

#include "cli/commands.h"
#include "cli/usage.h"

namespace velto::cli {

// Registers on CLI11 commands the options that name what a command inspects, each bound to a field
// the caller owns, and turns the filled fields into an input::InputSpec for input::Open.
// AddTargetOptions is built from the smaller Add functions, and SpecOf for TargetOptions starts
// from the SpecOf for a dump. CLI11 writes through the bound references while it parses, so those
// fields must live at least until parsing ends.
CLI::Option* AddElfOption(CLI::App& command, std::string& elf, const std::string& description) {
    return command.add_option("--elf", elf, description)->type_name("FILE");
}

CLI::Option* AddPluginOption(CLI::App& command, std::string& plugin) {
    return command
        .add_option("--plugin", plugin,
                    "The plug-in library (default: libVeltoPlugin.so next to velto, or in ../lib)")
        ->type_name("FILE");
}

DumpOptionSet AddDumpOptions(CLI::App& command, DumpOptions& dump, bool withRegs) {
    DumpOptionSet set;
    set.mem = command
                  .add_option("--mem", dump.mem,
                              "A raw memory image of the target and its load address, ADDR=FILE "
                              "(ADDR decimal or 0x hex); may be repeated")
                  ->type_name("ADDR=FILE")
                  ->expected(1)  // a word after it is not a second image
                  ->allow_extra_args(false)
                  ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
                  ->check(CLI::Validator(
                      [](std::string& text) -> std::string {
                          // Only the form is tested here: the parsed image is dropped and the text
                          // itself reaches the spec through dump.mem. CLI11 takes an empty result
                          // as a pass and other text as the error to show.
                          auto parsed = input::ParseImage(text);
                          return parsed ? std::string() : parsed.error().message;
                      },
                      ""));
    set.core = command
                   .add_option("--core", dump.core,
                               "An ELF core file of the target's memory (and registers)")
                   ->type_name("FILE");
    // needs() makes the flag a usage error unless --core is given too, so it has no effect on RAM
    // images.
    command
        .add_flag("--ignore-build-id", dump.ignoreBuildId,
                  "Read a core whose build ID is not the program's (refused without it); a "
                  "warning heads the output")
        ->needs(set.core);
    if (withRegs) {
        command
            .add_option("--regs", dump.regs,
                        "The CPU's registers at the time of the dump, as text (gdb's 'info "
                        "registers', or NAME VALUE per line); with --mem or --core")
            ->type_name("FILE");
    }
    return set;
}

void AddTargetOptions(CLI::App& command, TargetOptions& options, bool withRegs) {
    AddElfOption(command, options.elf)->required();
    // The returned handles let --gdb exclude both dump sources, so CLI11 refuses a dump together
    // with a live target.
    const DumpOptionSet dump = AddDumpOptions(command, options.dump, withRegs);
    command
        .add_option("--gdb", options.gdb,
                    "A GDB server of the running target (QEMU, OpenOCD, a probe server), in place "
                    "of --mem and --core; the target is halted and left halted")
        ->type_name("HOST:PORT")
        ->check(EndpointCheck())
        ->excludes(dump.mem)
        ->excludes(dump.core);
    AddPluginOption(command, options.plugin);
    command.add_flag("--json", options.json, "Print one JSON document (see docs/json-schema.md)");
}

input::InputSpec SpecOf(const std::string& elf, const DumpOptions& dump,
                        const std::string& plugin) {
    input::InputSpec spec;
    spec.program = elf;
    spec.images = dump.mem;
    spec.core = dump.core;
    spec.registers = dump.regs;
    spec.ignoreBuildId = dump.ignoreBuildId;
    // With no --plugin the spec keeps its own default for the plug-in, rather than being given an
    // empty path.
    if (!plugin.empty()) {
        spec.plugin = plugin;
    }
    return spec;
}

input::InputSpec SpecOf(const TargetOptions& options) {
    input::InputSpec spec = SpecOf(options.elf, options.dump, options.plugin);
    spec.gdb = options.gdb;
    return spec;
}

int OnInput(const input::InputSpec& spec, const std::function<int(input::Input&)>& show) {
    auto input = input::Open(spec, Say);
    if (!input) {
        return Fail(input.error().message);
    }
    // The input lives only until show returns, so show must not keep a reference to it.
    return show(*input);
}

}  // namespace velto::cli

// SPDX-License-Identifier: Apache-2.0
#include "cli/triage_dump.h"

#include <elf.h>
#include <fmt/format.h>

#include "cli/target_options.h"
#include "host/dump/cpu_registers.h"
#include "host/fault/fault_context.h"
#include "host/report/crash_report.h"

namespace velto::cli {

DumpAnalyser::DumpAnalyser(Programs& programs, std::optional<std::filesystem::path> plugin)
    : programs_(programs), pluginPath_(std::move(plugin)) {}

// Without an index there is one program, refused only when both it and the core name a build ID
// and the two differ. With an index, the core must name an ID, which picks the program.
Result<std::string> DumpAnalyser::ProgramOf(const std::optional<std::string>& id,
                                            const std::optional<fault::FaultContext>& context) {
    if (!programs_.index) {
        if (id && programs_.elfBuildId && *id != *programs_.elfBuildId) {
            return MakeError(Errc::kNotFound,
                             fmt::format("the core is build {}, but '{}' is build {}", *id,
                                         programs_.elf, *programs_.elfBuildId));
        }
        return programs_.elf;
    }
    if (!id) {
        return MakeError(Errc::kNotFound,
                         "the core names no build ID: give its program with --elf");
    }
    auto program = programs_.index->Find(*id);
    // A program without a build ID: the core names the hash of its image.
    if (!program && context &&
        (context->Get(fault::Field::kFlags).value_or(0) & fault::kFlagBuildIdHash) != 0 &&
        context->Has(fault::Field::kHashStart) && context->Has(fault::Field::kHashEnd)) {
        // The hash is tried only when the flag is set and both bounds are present; a range whose
        // end lies before its start is not looked up, and the dump then fails as having no
        // program.
        const uint32_t start = context->Get(fault::Field::kHashStart).value_or(0);
        const uint32_t end = context->Get(fault::Field::kHashEnd).value_or(0);
        if (end >= start) {
            program = programs_.index->FindByImage(*id, start, end);
        }
    }
    if (!program) {
        return MakeError(Errc::kNotFound,
                         fmt::format("no program of build {} in '{}'", *id, programs_.indexDir));
    }
    return program->string();
}

// Each failure returned by a step becomes an error line for this dump. The order matters: the
// core's notes choose the program, and the target can be opened only once that is known.
triage::DumpLine DumpAnalyser::Analyse(const std::string& dump) {
    const auto fail = [&](const std::string& error) { return triage::ErrorLine(dump, error); };
    const std::string time = triage::FileTime(dump);
    auto core = ElfFile::Open(dump);
    if (!core) {
        return fail(core.error().message);
    }
    // An Arm executable given by mistake stops here with "ELF type 2, machine 40", before its
    // notes are read.
    if (core->Type() != ET_CORE || core->Machine() != EM_ARM) {
        return fail(fmt::format("not a core file of an Arm target (ELF type {}, machine {})",
                                core->Type(), core->Machine()));
    }
    auto id = fault::ReadBuildId(*core);
    // This catches a failed read only. A core without a build ID passes as an empty optional,
    // which ProgramOf deals with.
    if (!id) {
        return fail(id.error().message);
    }
    auto note = fault::ReadFaultNote(*core);
    if (!note) {
        return fail(note.error().message);
    }
    auto program = ProgramOf(*id, *note);
    if (!program) {
        return fail(program.error().message);
    }

    TargetOptions options;
    options.elf = *program;
    options.core = dump;
    auto opened = OpenTarget(options);
    if (!opened) {
        return fail(opened.error().message);
    }
    report::DumpInput input;
    input.target = opened->target.get();
    input.program = *program;
    input.source = "core " + dump;
    input.programElf = opened->program ? &*opened->program : nullptr;
    // Relies on OpenTarget having filled in the core, as options.core is set. The pointers in
    // input reach into opened, which must outlive the analysis.
    input.core = &*opened->core;
    auto registers = dump::CoreRegisters(*opened->core);
    if (!registers) {
        return fail(registers.error().message);
    }
    input.cpu = std::move(*registers);
    input.context = std::move(*note);

    // Loaded for the first dump that gets this far and reused for later ones. A failed load leaves
    // plugin_ unset, so the next dump tries again.
    if (!plugin_) {
        auto loaded = PluginDriver::LoadPlugin(pluginPath_);
        if (!loaded) {
            return fail(loaded.error().message);
        }
        plugin_ = *loaded;
    }
    // Declared before the driver, whose callback holds a reference to it, so that it is destroyed
    // after the driver.
    std::vector<std::string> diagnostics;
    PluginDriver driver(plugin_, *opened->target,
                        [&](const std::string& line) { diagnostics.push_back(line); });
    auto analysed = report::Analyze(input, driver);
    if (!analysed) {
        return fail(analysed.error().message);
    }
    triage::DumpLine line = triage::LineOf(dump, time, *analysed);
    line.warnings = analysed->warnings;
    line.warnings.insert(line.warnings.end(), diagnostics.begin(), diagnostics.end());
    return line;
}

}  // namespace velto::cli

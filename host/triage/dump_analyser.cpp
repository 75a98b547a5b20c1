// SPDX-License-Identifier: Apache-2.0
#include "host/triage/dump_analyser.h"

#include <elf.h>
#include <fmt/format.h>

#include "host/identity/build_identity.h"
#include "host/input/input.h"
#include "host/plugin_driver.h"
#include "host/report/crash_report.h"
#include "host/triage/dump_walk.h"

namespace velto::triage {

Result<Programs> ProgramsIn(const std::filesystem::path& dir, std::vector<std::string>& warnings) {
    auto index = BuildIndex::Scan(dir, warnings);
    if (!index) {
        return index.error();
    }
    // Size counts programs without a build ID as well, so a folder holding only those is accepted
    // and matched by image hash later.
    if (index->Size() == 0) {
        return MakeError(Errc::kInput, "'" + dir.string() + "' holds no ELF program");
    }
    Programs programs;
    programs.index = std::move(*index);
    programs.indexDir = dir.string();
    return programs;
}

// Opens the program up front, so that a wrong path fails once here and not once per dump. A
// program without a build ID is accepted: elfBuildId stays empty and ProgramOf then has nothing to
// compare.
Result<Programs> OneProgram(const std::string& elf) {
    auto file = ElfFile::Open(elf);
    if (!file) {
        return file.error();
    }
    auto id = identity::ReadBuildId(*file);
    if (!id) {
        return id.error();
    }
    Programs programs;
    programs.elf = elf;
    programs.elfBuildId = *id;
    return programs;
}

DumpAnalyser::DumpAnalyser(Programs& programs, std::optional<std::filesystem::path> plugin)
    : programs_(programs), pluginPath_(std::move(plugin)) {}

Result<std::filesystem::path> DumpAnalyser::ProgramOf(
    const std::optional<std::string>& id, const std::optional<fault::FaultContext>& context) {
    // Without an index there is just the one program given. It is refused only when both IDs are
    // known and differ, so a core without an ID is still analysed with it.
    if (!programs_.index) {
        if (id && programs_.elfBuildId && *id != *programs_.elfBuildId) {
            return MakeError(Errc::kNotFound,
                             fmt::format("the core is build {}, but '{}' is build {}", *id,
                                         programs_.elf, *programs_.elfBuildId));
        }
        return std::filesystem::path(programs_.elf);
    }
    if (!id) {
        return MakeError(Errc::kNotFound,
                         "the core names no build ID: give its program with --elf");
    }
    auto program = programs_.index->Find(*id);
    // A program without a build ID: the core names the hash of its image.
    if (const auto range = identity::HashedImage(context); !program && range) {
        // Tried only when the build ID lookup failed and the context gives a hashed range. The
        // same id string is then compared as an image hash over that range.
        program = programs_.index->FindByImage(*id, range->start, range->end);
    }
    if (!program) {
        return MakeError(Errc::kNotFound,
                         fmt::format("no program of build {} in '{}'", *id, programs_.indexDir));
    }
    return *program;
}

// Does nothing once a plug-in is held. After a failure plugin_ stays null, and Analyse passes the
// path on so that the load can be tried again.
void DumpAnalyser::LoadPlugin() {
    if (!plugin_) {
        if (auto loaded = PluginDriver::LoadPlugin(pluginPath_)) {
            plugin_ = std::move(*loaded);
        }
    }
}

// Each way out returns a line for this dump: skipped, error or analysed. Calls share plugin_,
// cache_ and the programs' index without a lock, so one analyser serves one thread at a time.
DumpLine DumpAnalyser::Analyse(const std::string& dump) {
    const auto fail = [&](const std::string& error) { return ErrorLine(dump, error); };
    // Told without opening it (a FIFO would block the worker).
    if (auto why = WhyNotADump(dump)) {
        return why->error ? fail(why->reason) : SkippedLine(dump, why->reason);
    }
    // Only a fallback: LineOf prefers the time the device itself recorded.
    const std::string time = FileTime(dump);
    input::InputSpec spec;
    spec.core = dump;
    // Lets the core pick its program: the finder receives the core's build ID and fault context
    // and answers through ProgramOf. It holds this, so it must not outlive the analyser.
    spec.finder = [this](const std::optional<std::string>& id,
                         const std::optional<fault::FaultContext>& note) {
        return ProgramOf(id, note);
    };
    spec.plugin = pluginPath_;
    spec.loadedPlugin = plugin_;
    // The cache belongs to the analyser and not to this call, so later dumps of the same build
    // reuse what was read for the first.
    spec.programs = &cache_;
    auto input = input::Open(spec, {});
    if (!input) {
        // A program among the dumps (a folder of builds and dumps, a
        // program named in the wrong place) is no dump at all.
        if (auto elf = ElfFile::Open(dump);
            elf && (elf->Type() == ET_EXEC || elf->Type() == ET_DYN)) {
            // Looked for only after input::Open has failed, so a good core is not opened twice.
            // Other failures keep the message from input::Open.
            return SkippedLine(dump, "a program, not a core");
        }
        return fail(input.error().message);
    }
    // Keeps the plug-in this input ended up with, so the next call hands it over through
    // loadedPlugin and need not load it again.
    plugin_ = input->LoadedPlugin();
    std::vector<std::string> diagnostics;
    // Diagnostics arrive through the callback while the analysis runs. They are held apart and put
    // after the report's own warnings, but are lost if the analysis fails, when only its error is
    // kept.
    auto analysed =
        report::Analyze(*input, [&](const std::string& line) { diagnostics.push_back(line); });
    if (!analysed) {
        return fail(analysed.error().message);
    }
    DumpLine line = LineOf(dump, time, *analysed);
    line.warnings = analysed->warnings;
    line.warnings.insert(line.warnings.end(), diagnostics.begin(), diagnostics.end());
    return line;
}

}  // namespace velto::triage

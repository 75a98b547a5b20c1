// SPDX-License-Identifier: Apache-2.0
// velto triage's work on one dump: the core matched to its program (by
// build ID in a folder of programs, or the one program given), analysed as
// velto report does, and turned into the dump's line. Whatever makes a
// dump unusable (not readable, truncated, not an Arm core, no program for
// its build) is that dump's error line, never the end of the run.
#ifndef VELTO_HOST_TRIAGE_DUMP_ANALYSER_H
#define VELTO_HOST_TRIAGE_DUMP_ANALYSER_H

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/fault/fault_context.h"
#include "host/input/program_cache.h"
#include "host/plugin_loader.h"
#include "host/triage/build_index.h"
#include "host/triage/dump_line.h"

namespace velto::triage {

// Where the dumps' programs are: a folder's index, or one program.
struct Programs {
    std::optional<BuildIndex> index;
    std::string indexDir;
    std::string elf;
    std::optional<std::string> elfBuildId;
};

// The programs of a folder (an error when it holds none; the programs
// passed over are said in warnings), or the one program given.
Result<Programs> ProgramsIn(const std::filesystem::path& dir, std::vector<std::string>& warnings);
Result<Programs> OneProgram(const std::string& elf);

class DumpAnalyser {
  public:
    DumpAnalyser(Programs& programs, std::optional<std::filesystem::path> plugin);
    // Loads the plug-in ahead of the dumps, so that worker processes forked
    // after it find it loaded, relocated and bound, and touch none of the
    // dynamic loader's pages for it. A plug-in that cannot be loaded is
    // left to each dump's analysis, which says why.
    void LoadPlugin();
    DumpLine Analyse(const std::string& dump);

  private:
    Result<std::filesystem::path> ProgramOf(const std::optional<std::string>& id,
                                            const std::optional<fault::FaultContext>& context);

    Programs& programs_;
    std::optional<std::filesystem::path> pluginPath_;
    std::shared_ptr<const Plugin> plugin_;  // loaded ahead, else on first use
    input::ProgramCache cache_;             // the programs' DWARF and CFI, read once
};

}  // namespace velto::triage

#endif

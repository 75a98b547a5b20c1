// SPDX-License-Identifier: Apache-2.0
// velto triage: many dumps grouped by cause. Each dump (an ELF core) is
// matched to its program by build ID, analysed as velto report does, and
// named by its signature (host/triage/signature.h); dumps of one signature
// form a group, counted per build. The per-dump work runs in worker
// processes, on every core by default; --no-group writes only the dumps'
// lines, which --group (here, or after a Dask run) groups exactly as a
// local run does: both feed the one grouping.
#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>

#include "cli/commands.h"
#include "cli/triage_workers.h"
#include "host/file_error.h"
#include "host/text_escape.h"
#include "host/text_lines.h"
#include "host/triage/dump_analyser.h"
#include "host/triage/dump_walk.h"
#include "host/triage/grouping.h"

namespace velto::cli {
namespace {

struct TriageOptions {
    std::string elfDir;
    std::string elf;
    std::vector<std::string> inputs;  // dumps (or folders of dumps); with --group, line files
    bool json = false;
    std::string html;
    unsigned jobs = 0;
    bool noGroup = false;
    bool group = false;
    std::string plugin;
};

// A line of a dump is at most this long (its backtraces are bounded far
// below it).
constexpr std::size_t kMaxLine = 16u << 20;

// What every line goes through, whichever way it came: printed as the
// options ask and added to the one grouping.
class Collector {
  public:
    explicit Collector(const TriageOptions& options) : options_(options) {}

    // One line's text. A line that is not a dump's line is said and
    // counted; the run goes on.
    void Take(const std::string& text, const std::string& where) {
        auto parsed = triage::ParseLine(text);
        if (!parsed) {
            Warn(where + ": not a line of velto triage: " + parsed.error().message);
            ++bad_;
            return;
        }
        if (!*parsed) {
            return;  // a groups line of an earlier run
        }
        const triage::DumpLine& line = **parsed;
        if (options_.json || options_.noGroup) {
            std::cout << text << '\n';
        } else if (line.error) {
            std::cout << TerminalSafe(line.dump + ": not usable: " + *line.error) << '\n';
        } else if (line.skipped) {
            std::cout << TerminalSafe(line.dump + ": skipped: " + *line.skipped) << '\n';
        }
        if (!options_.noGroup) {
            grouping_.Add(line);
        }
    }

    // An input that is not lines at all, said once and counted.
    void Refuse(const std::string& why) {
        Warn(why);
        ++bad_;
    }

    int Finish() {
        if (!options_.noGroup) {
            if (options_.json) {
                std::cout << triage::GroupsJson(grouping_).dump(
                                 -1, ' ', false, nlohmann::ordered_json::error_handler_t::replace)
                          << '\n';
            } else {
                std::cout << triage::GroupsText(grouping_);
            }
        }
        std::cout.flush();
        if (!options_.html.empty()) {
            if (auto written = WriteFile(options_.html, triage::GroupsHtml(grouping_)); !written) {
                return Fail(written.error().message);
            }
        }
        if (!options_.noGroup && grouping_.Dumps() == grouping_.Errors()) {
            // Nothing was triaged: a mistyped folder, only unreadable files.
            return Fail(grouping_.Dumps() == 0 ? "no dump was found in what was given"
                                               : "no dump could be used");
        }
        return bad_ == 0 ? 0 : EXIT_BAD_INPUT;
    }

  private:
    const TriageOptions& options_;
    triage::Grouping grouping_;
    size_t bad_ = 0;
};

int GroupLines(const TriageOptions& options) {
    Collector collector(options);
    for (const std::string& name : options.inputs) {
        std::ifstream file;
        if (name != "-") {
            errno = 0;
            file.open(name, std::ios::binary);
            if (!file) {
                return Fail(FileError("read", name, errno));
            }
        }
        std::istream& in = name == "-" ? std::cin : file;
        std::string text;
        for (size_t number = 1;; ++number) {
            const auto more = ReadBoundedLine(in, text, kMaxLine);
            if ((!more || !text.empty()) && LooksBinary(text)) {
                collector.Refuse(
                    fmt::format("{} line {}: binary data, where velto triage "
                                "--no-group writes lines of JSON; the rest of it "
                                "is skipped",
                                name, number));
                break;
            }
            if (!more) {
                collector.Refuse(fmt::format("{} line {}: {}; the rest of it is skipped", name,
                                             number, more.error().message));
                break;
            }
            if (!*more) {
                break;
            }
            if (!text.empty()) {
                collector.Take(text, fmt::format("{} line {}", name, number));
            }
        }
    }
    return collector.Finish();
}

int RunTriage(const TriageOptions& options) {
    if (options.inputs.empty()) {
        return FailUsage(options.group ? "give one or more files of lines (- for standard input)"
                                       : "give one or more dumps or folders",
                         "triage");
    }
    if (options.group) {
        if (!options.elf.empty() || !options.elfDir.empty() || options.noGroup) {
            return FailUsage("--group takes lines only: no --elf, --elf-dir or --no-group",
                             "triage");
        }
        return GroupLines(options);
    }
    if (options.elf.empty() == options.elfDir.empty()) {
        return FailUsage("give the programs: --elf-dir DIR or --elf FILE", "triage");
    }
    if (options.noGroup && !options.html.empty()) {
        return FailUsage("--html shows groups: it does not go with --no-group", "triage");
    }
    std::vector<std::string> warnings;
    auto programs = options.elfDir.empty() ? triage::OneProgram(options.elf)
                                           : triage::ProgramsIn(options.elfDir, warnings);
    for (const std::string& warning : warnings) {
        Warn(warning);
    }
    if (!programs) {
        return Fail(programs.error().message);
    }
    triage::DumpAnalyser analyser(
        *programs, options.plugin.empty() ? std::nullopt
                                          : std::optional(std::filesystem::path(options.plugin)));
    analyser.LoadPlugin();
    Collector collector(options);
    const unsigned jobs =
        options.jobs != 0 ? options.jobs : std::max(1u, std::thread::hardware_concurrency());
    triage::DumpWalk walk(options.inputs);
    auto ran =
        RunWorkers([&] { return walk.Next(); }, jobs,
                   [&](const std::string& dump) { return analyser.Analyse(dump); },
                   [&](const std::string& text) { collector.Take(text, "a worker's line"); });
    const int finished = collector.Finish();
    if (!ran) {
        return Fail(ran.error().message);
    }
    for (const std::string& error : walk.Errors()) {
        Warn(error);
    }
    return walk.Errors().empty() ? finished : EXIT_BAD_INPUT;
}

}  // namespace

Command AddTriageCommand(CLI::App& velto) {
    auto options = std::make_shared<TriageOptions>();
    CLI::App* app = velto.add_subcommand(
        "triage", "Group many crash dumps by cause: each matched to its build, analysed, counted");
    CLI::Option* dir =
        app->add_option("--elf-dir", options->elfDir,
                        "A folder of programs (ELF files with debug information); each dump is "
                        "matched to its program by GNU build ID")
            ->type_name("DIR");
    AddElfOption(*app, options->elf, "The one program of every dump")->excludes(dir);
    app->add_option("inputs", options->inputs,
                    "The dumps (ELF core files, or folders of them); with --group, files of "
                    "lines that --no-group wrote (- for standard input)")
        ->type_name("DUMP");
    app->add_flag("--json", options->json,
                  "One JSON line per dump, then one line of the groups (docs/json-schema.md)");
    app->add_option("--html", options->html, "Also write the groups as one HTML page to FILE")
        ->type_name("FILE");
    app->add_option("--jobs", options->jobs,
                    "Worker processes for the dumps (default: one per core)")
        ->type_name("N")
        ->check(CLI::Range(1u, 1024u));
    app->add_flag("--no-group", options->noGroup,
                  "Write only the dumps' lines, for a later velto triage --group");
    app->add_flag("--group", options->group,
                  "Group the lines of earlier runs with --no-group (the inputs are line files)");
    AddPluginOption(*app, options->plugin);
    return {app, [options]() { return RunTriage(*options); }};
}

}  // namespace velto::cli

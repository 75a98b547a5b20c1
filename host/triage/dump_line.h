// SPDX-License-Identifier: Apache-2.0
// One dump's line of velto triage: what a worker (a local worker process,
// a Dask worker's velto triage --no-group) tells the grouping about one
// dump, as one JSON object on one line (docs/json-schema.md). It carries
// everything the grouping needs, so that lines from many machines group
// exactly as a local run does.
#ifndef VELTO_HOST_TRIAGE_DUMP_LINE_H
#define VELTO_HOST_TRIAGE_DUMP_LINE_H

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/report/crash_report.h"
#include "host/result.h"

namespace velto::triage {

struct DumpLine {
    std::string dump;                  // the dump's path as given
    std::optional<std::string> error;  // set: the dump could not be used, nothing else is
    // Set: what a folder held was no dump (a FIFO, a link to nothing),
    // nothing else is; counted apart from the dumps.
    std::optional<std::string> skipped;
    std::optional<std::string> buildId;
    std::string signature;
    std::string group;
    // The crash's time, UTC, ISO 8601: the capture's note's wall-clock time
    // when it has one, else the dump file's modification time.
    std::string time;
    std::optional<std::string> device;  // the device id the note names (hex)
    nlohmann::ordered_json fault;       // the report's fault object
    nlohmann::ordered_json backtrace;   // the faulting task's frames
    std::vector<std::string> warnings;  // doubts about the dump, the plug-in's messages
};

// The line of an analysed dump: the report's fault and the faulting task's
// backtrace as velto report writes them, with the signature.
DumpLine LineOf(const std::string& dump, const std::string& time,
                const report::CrashReport& report);
DumpLine ErrorLine(const std::string& dump, const std::string& error);
DumpLine SkippedLine(const std::string& path, const std::string& reason);

// The line as JSON text, without a line feed.
std::string LineText(const DumpLine& line);

// A line read back; none for the groups line that ends a run's output
// (which a later --group run skips). Errors: no JSON object, a member
// missing or of the wrong type, another rule version, or a group that is
// not its signature's.
Result<std::optional<DumpLine>> ParseLine(std::string_view text);

// A file's modification time as DumpLine::time; "" when it cannot be read.
std::string FileTime(const std::string& path);

}  // namespace velto::triage

#endif

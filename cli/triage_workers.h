// SPDX-License-Identifier: Apache-2.0
// velto triage's worker processes: the dumps handed out over N processes,
// each analysing the dumps it is sent and writing one line per dump to a
// pipe, and the lines taken back in the dumps' order. Only a few dumps per
// worker are under way at a time, so the run holds a bounded number of
// paths however many dumps there are. A process of its own per worker,
// because the plug-in keeps one state per process; and so that a dump that
// crashes or hangs its worker costs only that dump: the worker is replaced
// and the dumps it had been sent go to its replacement.
#ifndef VELTO_CLI_TRIAGE_WORKERS_H
#define VELTO_CLI_TRIAGE_WORKERS_H

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "host/triage/dump_line.h"

namespace velto::cli {

// How long one dump may take before its worker is stopped.
inline constexpr unsigned kDumpSeconds = 120;

using AnalyseFn = std::function<triage::DumpLine(const std::string& dump)>;
using LineFn = std::function<void(const std::string& text)>;
// The next dump's path; none at the end.
using NextDumpFn = std::function<std::optional<std::string>()>;

// Analyses every dump that next gives in `jobs` worker processes and hands
// each dump's line (its JSON text) to take, in the order of the dumps; a
// dump may take at most `seconds`. Errors: a worker process or pipe cannot
// be made.
Status RunWorkers(const NextDumpFn& next, unsigned jobs, const AnalyseFn& analyse,
                  const LineFn& take, unsigned seconds = kDumpSeconds);

}  // namespace velto::cli

#endif

// velto triage's worker processes: the dumps shared out over N processes
// (dump i to worker i mod N), each analysing its share and writing one line
// per dump to a pipe, and the lines taken back in the dumps' order. A
// process of its own per worker, because the plug-in keeps one state per
// process; and so that a dump that crashes or hangs its worker costs only
// that dump: the worker is replaced and goes on with the next one.
#ifndef VELTO_CLI_TRIAGE_WORKERS_H
#define VELTO_CLI_TRIAGE_WORKERS_H

#include <functional>
#include <string>
#include <vector>

#include "host/triage/dump_line.h"

namespace velto::cli {

// How long one dump may take before its worker is stopped.
inline constexpr unsigned kDumpSeconds = 120;

using AnalyseFn = std::function<triage::DumpLine(const std::string& dump)>;
using LineFn = std::function<void(const std::string& text)>;

// Analyses every dump in `jobs` worker processes and hands each dump's line
// (its JSON text) to take, in the order of dumps; a dump may take at most
// `seconds`. Errors: a worker process or pipe cannot be made.
Status RunWorkers(const std::vector<std::string>& dumps, unsigned jobs, const AnalyseFn& analyse,
                  const LineFn& take, unsigned seconds = kDumpSeconds);

}  // namespace velto::cli

#endif

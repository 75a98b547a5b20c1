// SPDX-License-Identifier: Apache-2.0
// The grouping of dumps by signature: the one implementation that both a
// local run (its workers' lines) and velto triage --group (lines from
// files, e.g. written by Dask workers) feed. It keeps per group only what
// its summary needs (counts per build, the earliest and latest dump time,
// one example dump), never the dumps: memory grows with the number of
// groups, not of dumps. The result does not depend on the order the lines
// come in.
#ifndef VELTO_HOST_TRIAGE_GROUPING_H
#define VELTO_HOST_TRIAGE_GROUPING_H

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "host/triage/dump_line.h"

namespace velto::triage {

inline constexpr size_t kMaxDevices = 100000;

struct Group {
    std::string group;
    std::string signature;
    uint64_t count = 0;
    std::map<std::string, uint64_t> builds;  // dumps per build ID ("" for none)
    // The devices the dumps' notes name (at most kMaxDevices are told apart).
    std::set<std::string> devices;
    std::string first;  // the earliest dump time
    std::string last;   // the latest
    DumpLine example;   // the earliest dump (by time, then path)
};

class Grouping {
  public:
    // One dump's line; a line with an error is counted as such.
    void Add(const DumpLine& line);

    // The groups, largest first (ties by signature).
    std::vector<const Group*> Groups() const;
    uint64_t Dumps() const { return dumps_; }  // programs given as dumps left out
    uint64_t Errors() const { return errors_; }
    // Lines of what was no dump, not counted in Dumps.
    uint64_t Skipped() const { return skipped_; }

  private:
    std::unordered_map<std::string, Group> groups_;  // by group name
    uint64_t dumps_ = 0;
    uint64_t errors_ = 0;
    uint64_t skipped_ = 0;
};

// The last line of velto triage --json: {"version", "dumps", "errors", "skipped",
// "groups": [{"group", "signature", "count", "builds", "first", "last",
// "example"}]}.
nlohmann::ordered_json GroupsJson(const Grouping& grouping);

// The groups as one self-contained HTML page (no script, no external
// style, font or image): largest first, each with its fault in words and
// its example's backtrace; every text from a dump escaped.
std::string GroupsHtml(const Grouping& grouping);

// The groups as text, safe for a terminal: every text from a dump escaped
// once (the signature shown as it is, with the escapes it carries).
std::string GroupsText(const Grouping& grouping);

// The fault of a line in words, not escaped: "HardFault, forced: escalated
// from BusFault (precise data bus error) at crash_leaf (crash.S:53) in task
// Main"; a failed assertion's message once, in quotes; the place is the
// application's function (the innermost application frame when the fault
// was raised in the kernel or the C library).
std::string FaultWords(const DumpLine& line);

}  // namespace velto::triage

#endif

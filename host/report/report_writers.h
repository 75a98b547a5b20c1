// SPDX-License-Identifier: Apache-2.0
// The crash report written out: as one JSON document (docs/json-schema.md),
// as text for a terminal, and as one self-contained HTML page. Every text
// from the target (task names, states, assertion messages) is escaped for
// its output.
#ifndef VELTO_HOST_REPORT_REPORT_WRITERS_H
#define VELTO_HOST_REPORT_REPORT_WRITERS_H

#include <nlohmann/json.hpp>
#include <string>

#include "host/report/crash_report.h"

namespace velto::report {

nlohmann::ordered_json ReportJson(const CrashReport& report);
// Text for a terminal, safe as it is: every text from the dump is escaped
// once, line feeds too, so that none can start a line of its own.
std::string ReportText(const CrashReport& report);
// The fault alone, as the text's first section ("Fault: ...").
std::string FaultText(const FaultReport& fault);
// One HTML document: no script, no external style, font or image; a light
// and a dark scheme; readable printed.
std::string ReportHtml(const CrashReport& report);

// A frame as the report's text shows it (its names escaped): "crash_leaf
// at app/demo.c:53",
// "<exception>", "?? (0x00001234)".
std::string FrameText(const fault::Frame& frame);

}  // namespace velto::report

#endif

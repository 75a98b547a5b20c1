// SPDX-License-Identifier: Apache-2.0
// velto top's refreshes as JSON: one object per refresh, on one line, for
// --json and for recordings (a recording is exactly the --json output), and
// read back for --replay. docs/json-schema.md describes the object.
#ifndef VELTO_HOST_TOP_REFRESH_JSON_H
#define VELTO_HOST_TOP_REFRESH_JSON_H

#include <istream>
#include <nlohmann/json.hpp>
#include <string>

#include "host/result.h"
#include "host/top/refresh.h"

namespace velto::top {

inline constexpr int kTopJsonVersion = 1;

nlohmann::ordered_json RefreshJson(const Refresh& refresh);
// The object on one line, with its line feed.
std::string RefreshLine(const Refresh& refresh);
// One line of a recording; an error names what is wrong with it.
Result<Refresh> ParseRefreshLine(const std::string& line);

// A refresh as the JSON shows it: the numbers rounded as they are written,
// so that what is drawn live and what a replay draws are the same.
Refresh AsWritten(const Refresh& refresh);

}  // namespace velto::top

#endif

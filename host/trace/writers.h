// SPDX-License-Identifier: Apache-2.0
// The outputs of velto trace besides the raw .vtr file: the Trace Event
// Format (.json), a CTF 1.8 trace directory (.ctf), one HTML page with the
// timeline (.html). Each is chosen by its path's extension (OpenOutput);
// a text from the target is escaped for each medium.
#ifndef VELTO_HOST_TRACE_WRITERS_H
#define VELTO_HOST_TRACE_WRITERS_H

#include <memory>
#include <string>
#include <string_view>

#include "host/trace/sink.h"

namespace velto::trace {

// A JSON string literal of target text: invalid UTF-8 bytes become U+FFFD,
// controls and quotes escaped.
std::string JsonQuote(std::string_view text);

Result<std::unique_ptr<Sink>> OpenTefWriter(const std::string& path);
// Creates the directory path (replacing one that a previous run made, told
// by its marker file; refusing any other existing path).
Result<std::unique_ptr<Sink>> OpenCtfWriter(const std::string& path);
Result<std::unique_ptr<Sink>> OpenHtmlWriter(const std::string& path);

// The writer for path by its extension: .vtr, .json, .ctf or .html.
Result<std::unique_ptr<Sink>> OpenOutput(const std::string& path);
// The marker file a .ctf directory of velto's holds.
inline constexpr const char* kCtfMarker = ".velto-trace";

}  // namespace velto::trace

#endif

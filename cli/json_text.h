// SPDX-License-Identifier: Apache-2.0
// The JSON text helpers of velto's commands, which live in the host core
// (host/json_text.h) for every writer of velto's JSON documents.
#ifndef VELTO_CLI_JSON_TEXT_H
#define VELTO_CLI_JSON_TEXT_H

#include "host/json_text.h"

namespace velto::cli {
using velto::DumpDocument;
using velto::SetText;
using velto::StackJson;
}  // namespace velto::cli

#endif

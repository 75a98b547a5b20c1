// SPDX-License-Identifier: Apache-2.0
// Target text in velto's JSON documents (the commands' and the crash
// report's). JSON strings are Unicode, target bytes are not: a text that
// is well-formed UTF-8 is the string itself; any other text is the string
// with U+FFFD for each byte outside well-formed UTF-8, and the exact bytes
// in hexadecimal in a second member named "<key>_bytes"
// (docs/json-schema.md).
#ifndef VELTO_HOST_JSON_TEXT_H
#define VELTO_HOST_JSON_TEXT_H

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "host/stack_judgement.h"

namespace velto {

// Sets object[key] to text (null when there is none), and object[key +
// "_bytes"] when text is not well-formed UTF-8.
void SetText(nlohmann::ordered_json& object, const std::string& key,
             const std::optional<std::string>& text);

// A task's stack as every document gives it: {"used", "size", "pointer",
// "percent", "verdict", "evidence"}, null where unknown.
nlohmann::ordered_json StackJson(const StackJudgement& stack);

// The document as velto prints it: indented by 2, one line feed after it.
std::string DumpDocument(const nlohmann::ordered_json& document);

}  // namespace velto

#endif

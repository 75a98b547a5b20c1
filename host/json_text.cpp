// SPDX-License-Identifier: Apache-2.0
#include "host/json_text.h"

#include "host/text_escape.h"

namespace velto {

void SetText(nlohmann::ordered_json& object, const std::string& key,
             const std::optional<std::string>& text) {
    if (!text) {
        object[key] = nullptr;
        return;
    }
    if (IsValidUtf8(*text)) {
        object[key] = *text;
        return;
    }
    object[key] = ReplaceInvalidUtf8(*text);
    object[key + "_bytes"] = HexBytes(*text);
}

nlohmann::ordered_json StackJson(const StackJudgement& stack) {
    const auto number = [](const std::optional<uint32_t>& value) {
        return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
    };
    nlohmann::ordered_json out;
    out["used"] = number(stack.used);
    out["size"] = number(stack.size);
    out["pointer"] = number(stack.pointer);
    out["percent"] = number(stack.percent);
    out["verdict"] = stack.verdict ? nlohmann::ordered_json(VerdictName(*stack.verdict))
                                   : nlohmann::ordered_json(nullptr);
    // The evidence quotes task names: target text.
    SetText(out, "evidence", stack.evidence);
    return out;
}

std::string DumpDocument(const nlohmann::ordered_json& document) {
    // Every text from the target passed SetText; replacing what is not
    // UTF-8 keeps a text that did not from costing the whole document.
    return document.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + '\n';
}

}  // namespace velto

// SPDX-License-Identifier: Apache-2.0
// Fuzzes the handling of target text (task names): the terminal escaping,
// the UTF-8 repair and the JSON fields of velto's documents, on arbitrary
// bytes.
//
// Checks: terminal text holds no control byte (C0 but the kept line feed,
// DEL, C1 as UTF-8) and is well-formed UTF-8, and its escapes give back
// every input byte; repaired text is UTF-8 and equal to the input exactly
// when that was UTF-8; a JSON document with the text as a name always
// prints, parses again and gives back every byte (from name_bytes when
// present, else from name).
#include <algorithm>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "fuzz/require.h"
#include "host/json_text.h"
#include "host/text.h"
#include "host/text_escape.h"

namespace {

// The bytes of hex digits as HexBytes writes them: lower-case pairs.
std::string FromHex(std::string_view hex) {
    Require(std::none_of(hex.begin(), hex.end(), [](char c) { return c >= 'A' && c <= 'F'; }));
    const auto bytes = velto::FromHex(hex);
    Require(bytes.has_value());
    return std::string(bytes->begin(), bytes->end());
}

// Undoes TerminalSafe: \\ and \xHH, everything else as it is.
std::string Unescape(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            out += text[i];
            continue;
        }
        Require(i + 1 < text.size());
        if (text[i + 1] == '\\') {
            out += '\\';
            i += 1;
            continue;
        }
        Require(text[i + 1] == 'x' && i + 3 < text.size());
        out += FromHex(text.substr(i + 2, 2));
        i += 3;
    }
    return out;
}

void CheckTerminalText(std::string_view in, bool keepNewlines) {
    const std::string shown = velto::TerminalSafe(in, keepNewlines);
    Require(velto::IsValidUtf8(shown));
    for (size_t i = 0; i < shown.size(); ++i) {
        const auto c = static_cast<uint8_t>(shown[i]);
        Require(c >= 0x20 || (keepNewlines && c == '\n'));
        Require(c != 0x7F);
        Require(!(c == 0xC2 && i + 1 < shown.size() && static_cast<uint8_t>(shown[i + 1]) < 0xA0));
    }
    Require(Unescape(shown) == in);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t length) {
    const std::string in(reinterpret_cast<const char*>(data), length);
    CheckTerminalText(in, false);
    CheckTerminalText(in, true);

    const bool valid = velto::IsValidUtf8(in);
    const std::string repaired = velto::ReplaceInvalidUtf8(in);
    Require(velto::IsValidUtf8(repaired));
    Require((repaired == in) == valid);
    Require(FromHex(velto::HexBytes(in)) == in);

    nlohmann::ordered_json task;
    velto::SetText(task, "name", in);
    const auto document = nlohmann::json::parse(velto::DumpDocument(task));
    Require(document.contains("name_bytes") == !valid);
    const std::string back = valid ? document["name"].get<std::string>()
                                   : FromHex(document["name_bytes"].get<std::string>());
    Require(back == in);
    if (!valid) {
        Require(document["name"].get<std::string>() == repaired);
    }
    return 0;
}

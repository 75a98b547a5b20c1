// SPDX-License-Identifier: Apache-2.0
#include "host/triage/dump_line.h"

#include <sys/stat.h>

#include <fmt/format.h>
#include <charconv>
#include <ctime>

#include "host/json_text.h"
#include "host/report/report_writers.h"
#include "host/text.h"
#include "host/text_escape.h"
#include "host/triage/signature.h"

namespace velto::triage {
namespace {

using Json = nlohmann::ordered_json;

Json Head(const std::string& dump) {
    Json line;
    // ordered_json keeps insertion order, so version and dump lead every line, whichever kind it
    // is.
    line["version"] = kSignatureVersion;
    SetText(line, "dump", dump);
    return line;
}

// A text member, taken from its _bytes twin when the text was not UTF-8.
Result<std::string> TextMember(const Json& object, const std::string& key) {
    const auto bytes = object.find(key + "_bytes");
    // The _bytes twin wins over the plain member, because it holds the exact bytes. For example,
    // "ff61" gives back 0xFF and 'a', which a JSON string could not carry.
    if (bytes != object.end() && bytes->is_string()) {
        const auto decoded = FromHex(bytes->get<std::string>());
        if (!decoded) {
            return MakeError(Errc::kInput, "\"" + key + "_bytes\" is not hexadecimal");
        }
        return std::string(decoded->begin(), decoded->end());
    }
    const auto value = object.find(key);
    if (value == object.end() || !value->is_string()) {
        return MakeError(Errc::kInput, "\"" + key + "\" is missing or not a string");
    }
    return value->get<std::string>();
}

}  // namespace

DumpLine LineOf(const std::string& dump, const std::string& time,
                const report::CrashReport& report) {
    const Signature signature = SignatureOf(report);
    // The document is const, and looking up a missing key with [] on a const object is undefined.
    // ReportJson must therefore supply "fault", "tasks" and each task's "current" and "backtrace".
    const Json document = report::ReportJson(report);
    DumpLine line;
    line.dump = dump;
    line.buildId = report.dumpBuildId ? report.dumpBuildId : report.buildId;
    line.signature = signature.text;
    line.group = signature.group;
    line.time = report.device.time.value_or(time);
    line.device = report.device.deviceId;
    line.fault = document["fault"];
    // Starts as an empty array, not null, because ParseLine refuses a line whose backtrace is not
    // an array. It stays empty when no task is current.
    line.backtrace = Json::array();
    for (const Json& task : document["tasks"]) {
        if (task["current"].get<bool>()) {
            line.backtrace = task["backtrace"];
        }
    }
    return line;
}

DumpLine ErrorLine(const std::string& dump, const std::string& error) {
    DumpLine line;
    line.dump = dump;
    line.error = error;
    return line;
}

DumpLine SkippedLine(const std::string& path, const std::string& reason) {
    DumpLine line;
    line.dump = path;
    line.skipped = reason;
    return line;
}

std::string LineText(const DumpLine& line) {
    Json json = Head(line.dump);
    // An error or skipped line ends here with only version, dump and the reason, and ParseLine
    // reads it back without asking for more. If both were set, the error would win.
    if (line.error || line.skipped) {
        SetText(json, line.error ? "error" : "skipped", line.error ? line.error : line.skipped);
        // An indent of -1 keeps the JSON on a single line, and the replace handler puts U+FFFD for
        // invalid UTF-8 where dump would otherwise throw.
        return json.dump(-1, ' ', false, Json::error_handler_t::replace);
    }
    // Written as null when unknown and not left out, since ParseLine takes a null build_id but
    // refuses a missing one.
    json["build_id"] = line.buildId ? Json(*line.buildId) : Json(nullptr);
    json["signature"] = line.signature;
    json["group"] = line.group;
    json["time"] = line.time;
    json["device"] = line.device ? Json(*line.device) : Json(nullptr);
    json["fault"] = line.fault;
    json["backtrace"] = line.backtrace;
    json["warnings"] = Json::array();
    for (const std::string& warning : line.warnings) {
        // Warnings get no _bytes twin, so invalid bytes are replaced for good and do not survive a
        // round trip.
        json["warnings"].push_back(ReplaceInvalidUtf8(warning));
    }
    return json.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The inverse of LineText, with three outcomes: an error for a malformed line, an empty optional
// for a line that is not a dump's, or the dump's line.
Result<std::optional<DumpLine>> ParseLine(std::string_view text) {
    // The false argument makes a syntax error come back as a discarded value and not as an
    // exception.
    const auto json = Json::parse(text, nullptr, false);
    if (json.is_discarded() || !json.is_object()) {
        return MakeError(Errc::kInput, "not a JSON object");
    }
    // Tested before the version, so a line with "groups" is passed over whatever version it
    // carries.
    if (json.contains("groups")) {
        return std::optional<DumpLine>{};
    }
    const auto version = json.find("version");
    if (version == json.end() || !version->is_number_integer()) {
        return MakeError(Errc::kInput, "\"version\" is missing");
    }
    // Groups made under different signature rules cannot be compared, so such a line is refused
    // rather than mixed with the others.
    if (version->get<int64_t>() != kSignatureVersion) {
        return MakeError(Errc::kInput,
                         fmt::format("a line of signature rule version {}; this velto groups by "
                                     "version {}",
                                     version->dump(), kSignatureVersion));
    }
    DumpLine line;
    auto dump = TextMember(json, "dump");
    if (!dump) {
        return dump.error();
    }
    line.dump = std::move(*dump);
    // "error" is tried first, as in LineText. Either key ends the parse here, before the members
    // that only an analysed dump has are required.
    for (const char* key : {"error", "skipped"}) {
        if (json.contains(key)) {
            auto text = TextMember(json, key);
            if (!text) {
                return text.error();
            }
            (key == std::string_view("error") ? line.error : line.skipped) = std::move(*text);
            return std::optional<DumpLine>(std::move(line));
        }
    }
    for (const char* key : {"signature", "group", "time"}) {
        // The contains test must come first, because [] on this const object is undefined for a
        // missing key.
        if (!json.contains(key) || !json[key].is_string()) {
            return MakeError(Errc::kInput, fmt::format("\"{}\" is missing or not a string", key));
        }
    }
    line.signature = json["signature"].get<std::string>();
    line.group = json["group"].get<std::string>();
    line.time = json["time"].get<std::string>();
    // The group is worked out again from the signature, so an edited or damaged line cannot put
    // its dump into the wrong group.
    if (line.group != GroupOf(line.signature)) {
        return MakeError(Errc::kInput, "\"group\" is not the group of its \"signature\"");
    }
    // "device": a line of an earlier velto has none.
    if (const auto device = json.find("device"); device != json.end() && device->is_string()) {
        line.device = device->get<std::string>();
    }
    const auto& build = json.find("build_id");
    if (build != json.end() && build->is_string()) {
        // A string is kept and null leaves buildId empty. A missing member or another type, such
        // as a number, is an error.
        line.buildId = build->get<std::string>();
    } else if (build == json.end() || !build->is_null()) {
        return MakeError(Errc::kInput, "\"build_id\" is missing or not a string or null");
    }
    if (!json.contains("fault") || !json["fault"].is_object() || !json.contains("backtrace") ||
        !json["backtrace"].is_array()) {
        return MakeError(Errc::kInput, "\"fault\" or \"backtrace\" is missing");
    }
    line.fault = json["fault"];
    line.backtrace = json["backtrace"];
    // Warnings are optional: a missing or non-array member leaves the list empty, and entries that
    // are not strings are passed over without an error.
    if (const auto warnings = json.find("warnings");
        warnings != json.end() && warnings->is_array()) {
        for (const Json& warning : *warnings) {
            if (warning.is_string()) {
                line.warnings.push_back(warning.get<std::string>());
            }
        }
    }
    return std::optional<DumpLine>(std::move(line));
}

// Gives the file's last modification in UTC, so a modification time of 0 reads
// 1970-01-01T00:00:00Z. A file that cannot be examined gives an empty text, not an error.
std::string FileTime(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        return "";
    }
    std::tm utc{};
    ::gmtime_r(&info.st_mtime, &utc);
    // A four-digit year makes 20 characters and the terminator, which fits with room to spare.
    char text[32] = {};
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

}  // namespace velto::triage

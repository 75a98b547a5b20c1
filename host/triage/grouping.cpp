// SPDX-License-Identifier: Apache-2.0
#include "host/triage/grouping.h"

#include <fmt/format.h>

#include <algorithm>
#include <tuple>

#include "host/triage/signature.h"

namespace velto::triage {
namespace {

using Json = nlohmann::ordered_json;

// The example kept: the earliest dump, by time and then path, so that any
// order of the lines keeps the same one.
bool Earlier(const DumpLine& a, const DumpLine& b) {
    // Times in one ISO 8601 UTC format sort as text in the order of time; the path settles equal
    // times.
    return std::tie(a.time, a.dump) < std::tie(b.time, b.dump);
}

// Returns "" for a missing member and for one that is not a string, so callers test one condition
// and no wrong type makes get throw.
std::string Text(const Json& object, const char* key) {
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// Skipped lines leave dumps_ alone, while error lines count in both dumps_ and errors_. Three good
// lines, one error and one skipped give 4 dumps, 1 error, 1 skipped.
void Grouping::Add(const DumpLine& line) {
    if (line.skipped) {
        ++skipped_;
        return;
    }
    ++dumps_;
    if (line.error) {
        ++errors_;
        return;
    }
    auto [it, fresh] = groups_.try_emplace(line.group);
    Group& group = it->second;
    // A new group takes its times from its first line; starting from the empty strings instead,
    // std::min would keep "" as the earliest time for good.
    if (fresh) {
        group.group = line.group;
        group.signature = line.signature;
        group.first = line.time;
        group.last = line.time;
        group.example = line;
    } else {
        group.first = std::min(group.first, line.time);
        group.last = std::max(group.last, line.time);
        if (Earlier(line, group.example)) {
            group.example = line;
        }
    }
    ++group.count;
    ++group.builds[line.buildId.value_or("")];
    // Once the set is full no ID is added, known or new, so its size stays at kMaxDevices and
    // memory per group stays bounded.
    if (line.device && group.devices.size() < kMaxDevices) {
        group.devices.insert(*line.device);
    }
}

// The pointers lead into groups_ and are good only while this Grouping lives. A later Add may
// change the counts, so the order holds only for the moment of the call.
std::vector<const Group*> Grouping::Groups() const {
    std::vector<const Group*> out;
    out.reserve(groups_.size());
    for (const auto& [name, group] : groups_) {
        out.push_back(&group);
    }
    std::sort(out.begin(), out.end(), [](const Group* a, const Group* b) {
        // The counts are compared crosswise for descending order, the signatures straight for
        // ascending: with counts 5 and 3, (3, ..) < (5, ..) puts the 5 first. Without the
        // signature, ties would follow the hash map's order.
        return std::tie(b->count, a->signature) < std::tie(a->count, b->signature);
    });
    return out;
}

std::string FaultWords(const DumpLine& line) {
    const Json& fault = line.fault;
    const std::string summary = Text(fault, "summary");
    std::string words = summary;
    if (const auto assertion = fault.find("assertion");
        assertion != fault.end() && assertion->is_object()) {
        if (const std::string message = Text(*assertion, "message"); !message.empty()) {
            words += ": \"" + message + "\"";
        }
    }
    std::string reasons;
    if (fault.contains("reasons") && fault["reasons"].is_array()) {
        for (const Json& reason : fault["reasons"]) {
            // An assertion's reason is its summary: said once.
            if (reason.is_string() && reason.get<std::string>() != summary) {
                reasons += (reasons.empty() ? "" : "; ") + reason.get<std::string>();
            }
        }
    }
    if (!reasons.empty()) {
        words += " (" + reasons + ")";
    }
    // Where: the faulting function when it is the application's, else the
    // innermost application frame of the backtrace (the caller of the
    // kernel's error handler or of memcpy, which is where the bug is).
    const Json* where = &fault;
    // Rebuilds a frame from its JSON so that OwnerOf applies the same rule here as in the
    // signature. Empty texts stay unset.
    const auto owner = [](const Json& frame) {
        fault::Frame f;
        if (const std::string name = Text(frame, "function"); !name.empty()) {
            f.function = name;
        }
        if (const std::string file = Text(frame, "file"); !file.empty()) {
            f.file = file;
        }
        return OwnerOf(f);
    };
    if (owner(fault) != FrameOwner::kApplication && line.backtrace.is_array()) {
        for (const Json& frame : line.backtrace) {
            // is_object() has to come first, since value() throws on other types. The name is
            // checked because OwnerOf gives a frame with neither name nor file to the application,
            // and such a frame names no place.
            if (frame.is_object() && !frame.value("exception", false) &&
                !Text(frame, "function").empty() && owner(frame) == FrameOwner::kApplication) {
                where = &frame;
                break;
            }
        }
    }
    if (const std::string function = Text(*where, "function"); !function.empty()) {
        words += " at " + function;
        if (const std::string file = Text(*where, "file"); !file.empty()) {
            words += " (" + file;
            if (where->contains("line") && (*where)["line"].is_number_unsigned()) {
                words += fmt::format(":{}", (*where)["line"].get<uint64_t>());
            }
            words += ")";
        }
    }
    if (const std::string task = Text(fault, "task"); !task.empty()) {
        words += " in task " + task;
    }
    return words;
}

Json GroupsJson(const Grouping& grouping) {
    Json groups = Json::array();
    for (const Group* group : grouping.Groups()) {
        Json builds = Json::array();
        for (const auto& [id, count] : group->builds) {
            // Inside a Group "" stands for no build ID; in the JSON it becomes null.
            builds.push_back(
                {{"build_id", id.empty() ? Json(nullptr) : Json(id)}, {"count", count}});
        }
        Json example;
        example["dump"] = group->example.dump;
        example["fault"] = group->example.fault;
        example["backtrace"] = group->example.backtrace;
        Json entry;
        entry["group"] = group->group;
        entry["signature"] = group->signature;
        entry["count"] = group->count;
        entry["builds"] = std::move(builds);
        // The devices the notes named (0: none named one).
        entry["devices"] = group->devices.size();
        entry["first"] = group->first;
        entry["last"] = group->last;
        entry["example"] = std::move(example);
        // The entry is moved because it carries a whole fault object and backtrace.
        groups.push_back(std::move(entry));
    }
    Json out;
    out["version"] = kSignatureVersion;
    out["dumps"] = grouping.Dumps();
    out["errors"] = grouping.Errors();
    out["skipped"] = grouping.Skipped();
    out["groups"] = std::move(groups);
    return out;
}

}  // namespace velto::triage

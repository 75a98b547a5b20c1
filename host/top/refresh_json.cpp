// SPDX-License-Identifier: Apache-2.0
#include "host/top/refresh_json.h"

#include <cmath>
#include <limits>
#include <type_traits>

#include "host/json_text.h"

namespace velto::top {
namespace {

using nlohmann::ordered_json;

// Percentages and rates with two decimals, milliseconds with three.
double Round(double value, double scale) {
    // Scales up, rounds to a whole number with halves away from zero, and scales back: 33.3333
    // with scale 100 becomes 3333.33, then 3333, then 33.33. The scale is therefore a power of
    // ten, one zero per decimal kept.
    return std::round(value * scale) / scale;
}

// An absent value is written as null, so its key stays in the object and Maybe reads it back as
// none. That keeps "not known" apart from a measured 0.
ordered_json Optional(const std::optional<double>& v, double scale = 100) {
    return v ? ordered_json(Round(*v, scale)) : ordered_json(nullptr);
}

// Inverts VerdictName by trying each listed verdict, so the spelling lives in one place. A verdict
// missing from this list can be written but not read back: its line would be refused through the
// throw below.
std::optional<StackVerdict> VerdictNamed(const std::string& name) {
    for (StackVerdict v : {StackVerdict::kOk, StackVerdict::kSpOutside, StackVerdict::kExhausted,
                           StackVerdict::kOverwritten}) {
        if (VerdictName(v) == name) {
            return v;
        }
    }
    throw std::invalid_argument("unknown stack verdict '" + name + "'");
}

// The text of a member written by SetText.
std::optional<std::string> Text(const ordered_json& object, const std::string& key) {
    // The hexadecimal form wins over the plain member when both are there. Each pair of digits
    // gives one byte, so "4f4b" becomes "OK" and an empty string gives an empty text, not none.
    if (const auto bytes = object.find(key + "_bytes"); bytes != object.end()) {
        const std::string hex = bytes->get<std::string>();
        // With an odd count the last pair would be a single digit and still convert, giving a byte
        // nobody wrote.
        if (hex.size() % 2 != 0) {
            throw std::invalid_argument(key + "_bytes is not hexadecimal");
        }
        std::string out;
        for (std::size_t i = 0; i < hex.size(); i += 2) {
            out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
        }
        return out;
    }
    // Missing and null both give none, and the caller decides what that means: a task's name stays
    // none, while an event's text and a stack's evidence become empty.
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) {
        return std::nullopt;
    }
    return it->get<std::string>();
}

// A recording is input like any other: integers must be integers of the
// field's range (a conversion of anything else would not be defined).
template <class T>
T Whole(const ordered_json& value, const char* key) {
    // The kind is tested first, because get would quietly convert a fraction or a negative number.
    // The range is then compared in 64 bits, before narrowing: for a uint32_t, 4294967296 is
    // refused instead of turning into 0.
    if (!value.is_number_unsigned() || value.get<uint64_t>() > std::numeric_limits<T>::max()) {
        throw std::invalid_argument(std::string(key) + " is not an integer from 0 to " +
                                    std::to_string(std::numeric_limits<T>::max()));
    }
    return value.get<T>();
}

// Missing or null is none, but a value of the wrong kind still throws and fails the whole line.
// Integers go through Whole for its range check; the branch is chosen at compile time because
// Whole cannot be instantiated for strings.
template <class T>
std::optional<T> Maybe(const ordered_json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) {
        return std::nullopt;
    }
    if constexpr (std::is_integral_v<T>) {
        return Whole<T>(*it, key);
    } else {
        return it->get<T>();
    }
}

}  // namespace

// The keys come out in the order they are set here, as ordered_json keeps insertion order.
// ParseRefreshLine looks up the same names, so a key renamed or dropped here must change there
// too.
ordered_json RefreshJson(const Refresh& r) {
    ordered_json out;
    out["version"] = kTopJsonVersion;
    out["time"] = r.time;
    out["elapsed_s"] = Round(r.elapsedS, 1000);
    out["interval_s"] = Round(r.intervalS, 1000);
    out["paused_ms"] = Round(r.pausedMs, 1000);
    out["idle_cpu"] = Optional(r.idleCpu);
    out["method"] = r.method;
    out["mode"] = r.mode;
    out["link"] = r.link;
    out["link_up"] = r.linkUp;
    out["round_trips"] = r.roundTrips;
    out["bytes"] = r.bytes;
    auto events = ordered_json::array();
    for (const Event& e : r.events) {
        ordered_json event;
        event["kind"] = e.kind;
        SetText(event, "text", e.text);
        events.push_back(std::move(event));
    }
    out["events"] = std::move(events);
    auto tasks = ordered_json::array();
    for (const TaskRow& t : r.tasks) {
        ordered_json task;
        task["id"] = t.id;
        SetText(task, "name", t.name);
        task["state"] = t.state;
        task["priority"] = t.priority;
        task["current"] = t.current;
        task["cpu"] = Optional(t.cpu);
        task["activations_per_s"] = Optional(t.activationsPerS);
        task["preemptions_per_s"] = Optional(t.preemptionsPerS);
        task["stack"] = StackJson(t.stack);
        tasks.push_back(std::move(task));
    }
    out["tasks"] = std::move(tasks);
    return out;
}

std::string RefreshLine(const Refresh& refresh) {
    // Indent -1 keeps the object on one line, and line feeds inside strings are escaped, so the
    // one added here is the only one. Invalid UTF-8 is replaced by U+FFFD; the default handler
    // would throw.
    return RefreshJson(refresh).dump(-1, ' ', false, ordered_json::error_handler_t::replace) + '\n';
}

// Every helper reports trouble by throwing, and the handlers at the end turn that into a kInput
// error. The caller gets a complete refresh or an error, never a half-filled one.
Result<Refresh> ParseRefreshLine(const std::string& line) {
    try {
        const ordered_json j = ordered_json::parse(line);
        // A line without a version counts as version 0 and is refused. The object test comes first
        // because value() throws on anything else, which would lose this message.
        if (!j.is_object() || j.value("version", 0) != kTopJsonVersion) {
            return MakeError(Errc::kInput, "not a refresh of velto top (version " +
                                               std::to_string(kTopJsonVersion) + ")");
        }
        Refresh r;
        r.time = Whole<uint32_t>(j.at("time"), "time");
        r.elapsedS = j.at("elapsed_s").get<double>();
        r.intervalS = j.at("interval_s").get<double>();
        r.pausedMs = j.at("paused_ms").get<double>();
        r.idleCpu = Maybe<double>(j, "idle_cpu");
        r.method = j.at("method").get<std::string>();
        r.mode = j.at("mode").get<std::string>();
        r.link = j.at("link").get<std::string>();
        r.linkUp = j.at("link_up").get<bool>();
        r.roundTrips = Whole<uint64_t>(j.at("round_trips"), "round_trips");
        r.bytes = Whole<uint64_t>(j.at("bytes"), "bytes");
        for (const ordered_json& e : j.at("events")) {
            r.events.push_back({e.at("kind").get<std::string>(), Text(e, "text").value_or("")});
        }
        for (const ordered_json& t : j.at("tasks")) {
            TaskRow row;
            row.id = Whole<uint32_t>(t.at("id"), "id");
            row.name = Text(t, "name");
            row.state = t.at("state").get<std::string>();
            row.priority = Whole<uint32_t>(t.at("priority"), "priority");
            row.current = t.at("current").get<bool>();
            row.cpu = Maybe<double>(t, "cpu");
            row.activationsPerS = Maybe<double>(t, "activations_per_s");
            row.preemptionsPerS = Maybe<double>(t, "preemptions_per_s");
            // The stack object itself must be there, but each of its members may be missing or
            // null; without a verdict the row keeps the default one.
            const ordered_json& s = t.at("stack");
            row.stack.used = Maybe<uint32_t>(s, "used");
            row.stack.size = Maybe<uint32_t>(s, "size");
            row.stack.pointer = Maybe<uint32_t>(s, "pointer");
            row.stack.percent = Maybe<uint32_t>(s, "percent");
            if (const auto verdict = Maybe<std::string>(s, "verdict")) {
                row.stack.verdict = VerdictNamed(*verdict);
            }
            row.stack.evidence = Text(s, "evidence").value_or("");
            r.tasks.push_back(std::move(row));
        }
        return r;
    } catch (const nlohmann::json::parse_error& e) {
        // The parser's own text quotes the bytes it stopped at.
        return MakeError(Errc::kInput, "not a refresh of velto top: not JSON (from byte " +
                                           std::to_string(e.byte) + ")");
    } catch (const std::exception& e) {
        // Missing keys, wrong kinds and the helpers' own exceptions end here. The handler for
        // parse errors has to stay ahead of this one, which would catch them as well.
        return MakeError(Errc::kInput, std::string("not a refresh of velto top: ") + e.what());
    }
}

// Rounds by writing the line and reading it back, so no second set of rounding rules can drift
// from RefreshJson: a CPU share of 33.3333 comes back as 33.33. If the line cannot be read back,
// for instance because an infinite elapsed time was written as null, the refresh is returned
// unrounded.
Refresh AsWritten(const Refresh& refresh) {
    auto parsed = ParseRefreshLine(RefreshLine(refresh));
    return parsed ? std::move(*parsed) : refresh;
}

}  // namespace velto::top

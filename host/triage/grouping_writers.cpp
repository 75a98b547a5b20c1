// SPDX-License-Identifier: Apache-2.0
// The groups as text and as one HTML page.
#include <fmt/format.h>

#include "host/text.h"
#include "host/text_escape.h"
#include "host/triage/grouping.h"
#include "host/triage/signature.h"

namespace velto::triage {
namespace {

using Json = nlohmann::ordered_json;

std::string FrameWords(const Json& frame) {
    if (frame.value("exception", false)) {
        return "<exception entry>";
    }
    std::string text;
    if (frame.contains("pc") && frame["pc"].is_number_unsigned()) {
        text = fmt::format("0x{:08X} ", frame["pc"].get<uint64_t>());
    }
    text += frame.contains("function") && frame["function"].is_string()
                ? frame["function"].get<std::string>()
                : "??";
    if (frame.contains("file") && frame["file"].is_string()) {
        text += " at " + frame["file"].get<std::string>();
        if (frame.contains("line") && frame["line"].is_number_unsigned()) {
            text += fmt::format(":{}", frame["line"].get<uint64_t>());
        }
    }
    return text;
}

// The map is sorted by build ID, so the text is the same for any order of the lines, and dumps
// without an ID come first: "no build ID (2), a1b2 (5)".
std::string Builds(const Group& group) {
    std::string text;
    for (const auto& [id, count] : group.builds) {
        text += fmt::format("{}{} ({})", text.empty() ? "" : ", ", id.empty() ? "no build ID" : id,
                            count);
    }
    return text;
}

// "3 dumps, 2 groups, 1 not usable", and what was skipped as no dump.
std::string Totals(const Grouping& grouping, size_t groups) {
    // Dumps() includes the unusable ones, so "3 dumps, 1 not usable" means that two were grouped.
    std::string out = Counted(grouping.Dumps(), "dump") + ", " + Counted(groups, "group") + ", " +
                      std::to_string(grouping.Errors()) + " not usable";
    if (grouping.Skipped() != 0) {
        out += ", " + std::to_string(grouping.Skipped()) + " skipped (not dumps)";
    }
    return out;
}

// "3 devices" ("at least 100000 devices" when more were told apart); ""
// when no dump named its device.
std::string Devices(const Group& group) {
    if (group.devices.empty()) {
        return "";
    }
    // A full set cannot tell exactly kMaxDevices devices from more, so "at least" is written from
    // that size on.
    return fmt::format("{}{} device{}", group.devices.size() >= kMaxDevices ? "at least " : "",
                       group.devices.size(), group.devices.size() == 1 ? "" : "s");
}

std::string Html(std::string_view text) {
    // MarkupEscape has to run last: it works on the text as it will stand in the page, and the
    // entities it makes are not processed again.
    return MarkupEscape(TerminalSafe(text));
}

std::string Terminal(std::string_view text) {
    return TerminalSafe(text);
}

// Placed inline so that the page loads nothing. Dark mode only replaces the variables, so a new
// colour variable needs a value in both :root blocks. pre-wrap keeps one frame per line and still
// wraps long ones.
constexpr const char* kStyle = R"(
:root { color-scheme: light dark; --fg: #1b1f24; --bg: #ffffff; --muted: #57606a;
  --line: #d0d7de; --bad: #b3261e; --panel: #f6f8fa; }
@media (prefers-color-scheme: dark) {
  :root { --fg: #e6edf3; --bg: #0d1117; --muted: #9198a1; --line: #30363d;
    --bad: #ff7b72; --panel: #161b22; } }
body { font-family: system-ui, sans-serif; color: var(--fg); background: var(--bg);
  margin: 2em auto; max-width: 60em; padding: 0 1em; line-height: 1.45; }
h1 { font-size: 1.5em; } h2 { font-size: 1.1em; margin: 0 0 0.3em 0; }
section.group { border-left: 4px solid var(--bad); background: var(--panel);
  padding: 0.6em 1em; margin: 1em 0; }
.meta { color: var(--muted); font-size: 0.9em; }
code, pre { font-family: ui-monospace, monospace; font-size: 0.9em; white-space: pre-wrap; }
@media print { body { margin: 0; max-width: none; color: #000; background: #fff; }
  section.group { background: none; break-inside: avoid; } }
)";

// ", 3 skipped (not dumps)" after the totals, when anything was.

}  // namespace

// The helpers return raw text, and each piece is escaped once, here, where it is joined to the
// output. The line feeds and indents are added outside the escaping, so a line feed within a
// dump's text cannot be taken for the layout's own.
std::string GroupsText(const Grouping& grouping) {
    const auto groups = grouping.Groups();
    std::string out = Totals(grouping, groups.size()) + "\n";
    for (const Group* group : groups) {
        // The signature goes through ShownSignature and not Terminal, because it already carries
        // escapes such as \x3c, whose backslashes must stay as they are.
        out += fmt::format("\n{} x {} ({})\n", group->count, ShownSignature(group->signature),
                           Terminal(group->group));
        out += "  " + Terminal(FaultWords(group->example)) + "\n";
        out += "  builds: " + Terminal(Builds(*group)) + "\n";
        if (const std::string devices = Devices(*group); !devices.empty()) {
            out += "  devices: " + devices + "\n";
        }
        out += "  first " + Terminal(group->first) + ", last " + Terminal(group->last) + "\n";
        out += "  example " + Terminal(group->example.dump) + ":\n";
        // A null or empty backtrace gives no rounds, so the group ends with its example line.
        for (const Json& frame : group->example.backtrace) {
            out += "    " + Terminal(FrameWords(frame)) + "\n";
        }
    }
    return out;
}

std::string GroupsHtml(const Grouping& grouping) {
    const auto groups = grouping.Groups();
    std::string out =
        "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">\n"
        "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
        "<title>Crash groups</title>\n<style>" +
        std::string(kStyle) + "</style></head><body>\n";
    // Totals needs no escaping: it is made of numbers and fixed words.
    out += fmt::format("<h1>Crash groups</h1>\n<p class=\"meta\" id=\"totals\">{}</p>\n",
                       Totals(grouping, groups.size()));
    for (const Group* group : groups) {
        // The group name is the section's id, so a link with #, then the name, leads to one group,
        // and the same signature keeps the same anchor from page to page.
        out += fmt::format("<section class=\"group\" id=\"{}\">\n", Html(group->group));
        out += fmt::format("<h2><span class=\"count\">{}</span> &times; {}</h2>\n", group->count,
                           Html(FaultWords(group->example)));
        out += "<p class=\"meta\">signature <code class=\"signature\">" +
               MarkupEscape(ShownSignature(group->signature)) +
               "</code><br>builds: " + Html(Builds(*group)) +
               (group->devices.empty() ? "" : "<br>" + Html(Devices(*group))) + "<br>first " +
               Html(group->first) + ", last " + Html(group->last) + "</p>\n";
        out += "<p>Example: <code>" + Html(group->example.dump) +
               "</code></p>\n<pre class=\"backtrace\">";
        for (const Json& frame : group->example.backtrace) {
            // The line feed separates the frames because they stand inside a pre element.
            out += Html(FrameWords(frame)) + "\n";
        }
        out += "</pre>\n</section>\n";
    }
    out += "</body></html>\n";
    return out;
}

}  // namespace velto::triage

// SPDX-License-Identifier: Apache-2.0
// gdb's `monitor velto ...` (qRcmd, its command hex-encoded): the task
// window, the saved registers and the fault inside gdb or an IDE's debug
// console, as console output followed by "OK". Every other monitor command goes
// upstream unchanged.
#include <optional>
#include <vector>

#include "host/gdb/codec.h"
#include "host/proxy/session.h"
#include "host/text_escape.h"

namespace velto::proxy {
namespace {

constexpr std::string_view kHelp =
    "monitor velto tasks         the task window (as velto tasks prints it)\n"
    "monitor velto regs [TASK]   the registers suspended tasks saved, or one task's\n"
    "                            (TASK: a name or an id)\n"
    "monitor velto fault         the fault the target stopped in, decoded\n"
    "monitor velto trace         the trace recorder's last events (velto trace)\n"
    "monitor velto why           the kernel symbols, port, version and layout\n"
    "                            found, and the warnings of this session\n"
    "monitor velto help          this text\n"
    "Other monitor commands go to the GDB server.\n";

std::vector<std::string> Words(std::string_view text) {
    std::vector<std::string> words;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t begin = text.find_first_not_of(" \t\r\n", at);
        if (begin == std::string_view::npos)
            break;
        const std::size_t end = text.find_first_of(" \t\r\n", begin);
        words.emplace_back(text.substr(begin, end - begin));
        at = end == std::string_view::npos ? text.size() : end;
    }
    return words;
}

}  // namespace

bool Session::Monitor(const std::string& packet) {
    const auto bytes = gdb::FromHex(std::string_view(packet).substr(6));
    const std::vector<std::string> words =
        bytes ? Words(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()))
              : std::vector<std::string>{};
    if (words.empty() || words[0] != "velto")
        return Forward(packet);

    const std::string command = words.size() > 1 ? words[1] : "help";
    std::optional<Result<std::string>> text;
    if (command == "help" && words.size() <= 2) {
        text = std::string(kHelp);
    } else if (!provider_ && (command == "tasks" || command == "regs" || command == "why")) {
        text = MakeError(Errc::kUnsupported, "kernel awareness is off for this session");
    } else if (command == "fault" && words.size() == 2) {
        const FaultView* fault = FaultAtStop();
        if (fault != nullptr) {
            text = fault->text;
        } else {
            text = MakeError(Errc::kUnsupported, options_.faults
                                                     ? "the fault cannot be read (see the log)"
                                                     : "fault awareness is off for this session");
        }
    } else if (command == "trace" && words.size() == 2) {
        if (!options_.recorder) {
            text = MakeError(Errc::kNotFound,
                             "the program has no trace recorder (velto_trace_control)");
        } else if (!cache_) {
            text = MakeError(Errc::kClosed, "no connection to the target");
        } else {
            text = options_.recorder(*cache_);
        }
    } else if (command == "tasks" && words.size() == 2) {
        text = provider_->TaskTable();
    } else if (command == "regs" && words.size() <= 3) {
        text = provider_->RegisterTable(words.size() == 3 ? std::optional(words[2]) : std::nullopt);
    } else if (command == "why" && words.size() == 2) {
        text = Why();
    } else {
        text = MakeError(Errc::kInvalidArgument,
                         "unknown command 'monitor velto " + command + "'\n" + std::string(kHelp));
    }
    if (!SendWarnings())
        return false;
    if (*text)
        return SendConsole(**text) && SendToGdb("OK");
    // The message may quote gdb's words and the target's task names.
    std::string message = TerminalSafe(text->error().message, true);
    if (!message.ends_with('\n'))
        message += '\n';
    // The message as console output and "OK": gdb shows an error reply to
    // a monitor command only as "Protocol error with Rcmd", and an "E."
    // text as hex digits.
    return SendConsole("velto: " + message) && SendToGdb("OK");
}

Result<std::string> Session::Why() {
    auto facts = provider_->KernelFacts();
    if (!facts)
        return facts;
    // The warnings are those of the awareness; the task list is read for
    // them if this stop has not read it yet.
    Refresh();
    const std::vector<std::string>& warnings = provider_->Warnings();
    std::string text = *facts + "Warnings of this session:";
    if (warnings.empty())
        text += " none";
    text += '\n';
    for (const std::string& w : warnings)
        text += "  " + TerminalSafe(w) + "\n";
    warningsSent_ = warnings.size();  // shown here
    return text;
}

}  // namespace velto::proxy

// SPDX-License-Identifier: Apache-2.0
#include "host/triage/signature.h"

#include "host/identity/build_identity.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>

#include "host/text_escape.h"

namespace velto::triage {
namespace {

bool StartsWith(std::string_view text, std::string_view prefix) {
    return text.starts_with(prefix);
}

std::string Lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](char c) {
        // Changes only ASCII letters, whatever the locale, so that a path is judged alike on every
        // machine.
        return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    });
    return out;
}

// The kernel's exception handlers, which its port defines under the names
// of the vector table.
constexpr std::array<std::string_view, 3> kKernelHandlers = {"PendSV_Handler", "SysTick_Handler",
                                                             "SVC_Handler"};

// The C library's functions an application calls into (newlib) and whose
// frames say nothing of the application's bug.
constexpr std::array<std::string_view, 38> kLibraryFunctions = {
    "memcpy",  "memmove",   "memset",   "memcmp",        "memchr", "strlen",  "strnlen",
    "strcpy",  "strncpy",   "strcmp",   "strncmp",       "strchr", "strrchr", "strcat",
    "strncat", "strstr",    "strtol",   "strtoul",       "atoi",   "abort",   "exit",
    "_exit",   "assert",    "__assert", "__assert_func", "printf", "sprintf", "snprintf",
    "vprintf", "vsnprintf", "puts",     "putchar",       "malloc", "free",    "calloc",
    "realloc", "raise",     "qsort"};

bool IsLibraryFunction(std::string_view name) {
    // libgcc's helpers (__aeabi_idiv, __udivsi3, __gnu_thumb1_case_uqi) and
    // newlib's reentrant internals (_malloc_r, _vfprintf_r).
    if (StartsWith(name, "__aeabi_") || StartsWith(name, "__gnu_") ||
        (StartsWith(name, "__") && !name.empty() && name.back() >= '0' && name.back() <= '9')) {
        return true;
    }
    // The length test makes name[1] valid and asks for something between the underscore and "_r".
    // Names with two leading underscores are left to the other tests.
    if (name.size() > 3 && name[0] == '_' && name[1] != '_' && name.ends_with("_r")) {
        return true;
    }
    return std::find(kLibraryFunctions.begin(), kLibraryFunctions.end(), name) !=
           kLibraryFunctions.end();
}

bool IsLibraryFile(std::string_view file) {
    const std::string path = Lower(file);
    // The slashes on both sides make only a whole folder name match: /src/newlib/x.c does,
    // /src/mynewlib/x.c does not.
    for (const char* part : {"/newlib/", "/libgcc/", "/libc/", "/libm/"}) {
        if (path.find(part) != std::string::npos) {
            return true;
        }
    }
    return false;
}

bool IsKernelFile(std::string_view file) {
    // Only the file's name counts, in any case: src/OS_Task.c is the kernel's, os_port/main.c is
    // not.
    const std::string base = Lower(std::filesystem::path(file).filename().string());
    return StartsWith(base, "os_");
}

// A part of a signature: target bytes made printable (\xHH), and the
// separators of the signature escaped, so that no name can imitate them.
std::string Part(std::string_view text) {
    std::string out;
    // TerminalSafe runs first, so that the backslashes added below do not pass through it. A name
    // operator< ends up as operator\x3c, which cannot be read as the " < " between frames.
    for (const char c : TerminalSafe(text)) {
        if (c == '|' || c == '<') {
            out += fmt::format("\\x{:02x}", static_cast<unsigned char>(c));
        } else {
            out.push_back(c);
        }
    }
    return out;
}

}  // namespace

FrameOwner OwnerOf(const fault::Frame& frame) {
    if (frame.function) {
        const std::string_view name = *frame.function;
        if (StartsWith(name, "OS_") || std::find(kKernelHandlers.begin(), kKernelHandlers.end(),
                                                 name) != kKernelHandlers.end()) {
            return FrameOwner::kKernel;
        }
        if (IsLibraryFunction(name)) {
            return FrameOwner::kLibrary;
        }
    }
    if (frame.file) {
        if (IsKernelFile(*frame.file)) {
            return FrameOwner::kKernel;
        }
        if (IsLibraryFile(*frame.file)) {
            return FrameOwner::kLibrary;
        }
    }
    return FrameOwner::kApplication;
}

std::vector<std::string> SignatureFrames(const std::vector<fault::Frame>& backtrace) {
    // The application's frames; where there are none (a fault in the
    // kernel or the library itself), the frames of any code.
    for (const bool applicationOnly : {true, false}) {
        std::vector<std::string> out;
        for (const fault::Frame& frame : backtrace) {
            if (out.size() == kSignatureFrames) {
                break;
            }
            if (frame.exception ||
                (applicationOnly && OwnerOf(frame) != FrameOwner::kApplication)) {
                continue;
            }
            out.push_back(frame.function ? Part(*frame.function) : "??");
        }
        if (!out.empty()) {
            return out;
        }
    }
    return {};
}

// The result refers into report, or to the static empty vector when no task is current, so report
// must outlive its use. The first current task wins.
const std::vector<fault::Frame>& FaultingBacktrace(const report::CrashReport& report) {
    static const std::vector<fault::Frame> kNone;
    for (const report::TaskReport& task : report.tasks) {
        if (task.task.current) {
            return task.backtrace;
        }
    }
    return kNone;
}

std::string ShownSignature(std::string_view signature) {
    std::string out;
    // Copies the backslashes untouched and passes only the text between them through TerminalSafe.
    // For a\x3cb that is "a", then "x3cb". At the last piece slash is npos, and the then oversized
    // length takes all that is left.
    for (size_t at = 0;;) {
        const size_t slash = signature.find('\\', at);
        out += TerminalSafe(signature.substr(at, slash - at));
        if (slash == std::string_view::npos) {
            return out;
        }
        out.push_back('\\');
        at = slash + 1;
    }
}

std::string GroupOf(std::string_view signature) {
    // 64-bit FNV-1a: short, stable and spread well enough to name groups.
    const auto* bytes = reinterpret_cast<const uint8_t*>(signature.data());
    // Padding to 16 digits keeps every name 17 characters long. The hash covers each byte of the
    // text, so the smallest change of wording gives another group.
    return fmt::format("g{:016x}", identity::Fnv1a64({bytes, signature.size()}));
}

// Joins three fields with " | ": the fault, the task and the frames. Each has fixed words for when
// it is empty, so the fields keep their places: "no fault | no task | no frames". Since lines from
// many machines are matched by this text, a change to its form is a change of the rule that
// kSignatureVersion numbers.
Signature SignatureOf(const report::CrashReport& report) {
    const fault::DecodedFault& fault = report.fault.decoded;
    std::string text;
    if (!fault.present) {
        text = "no fault";
    } else {
        text = Part(fault.kind);
        if (fault.escalatedFrom) {
            text += "<" + Part(*fault.escalatedFrom);
        }
        std::string reasons;
        for (const std::string& reason : fault.reasons) {
            reasons += (reasons.empty() ? "" : ", ") + Part(reason);
        }
        if (report.fault.assertion) {
            // The message follows the reasons in quotes: a reason r and a message m give r, "m",
            // and a message alone gives "m".
            reasons += (reasons.empty() ? "\"" : ", \"") + Part(*report.fault.assertion) + "\"";
        }
        if (!reasons.empty()) {
            text += ": " + reasons;
        }
    }
    text += " | " + (report.fault.task ? Part(*report.fault.task) : std::string("no task"));
    std::string frames;
    for (const std::string& frame : SignatureFrames(FaultingBacktrace(report))) {
        // The names come from SignatureFrames already escaped; another Part would escape their
        // backslashes again.
        frames += (frames.empty() ? "" : " < ") + frame;
    }
    text += " | " + (frames.empty() ? std::string("no frames") : frames);
    return {text, GroupOf(text)};
}

}  // namespace velto::triage

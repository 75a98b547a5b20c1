// SPDX-License-Identifier: Apache-2.0
// The signature of a crash: what makes two dumps the same bug. Rule
// version 1 (docs/triage.md): the fault's class (with the class a HardFault
// escalated from), its reasons and a failed assertion's message, the task
// that ran, and the top frames of
// that task's backtrace by function name, with the kernel's and the C
// library's frames left out. Addresses, registers and the frames below the
// top ones stay out, so that the same fault reached by a deeper call chain,
// or in another build, has the same signature.
#ifndef VELTO_HOST_TRIAGE_SIGNATURE_H
#define VELTO_HOST_TRIAGE_SIGNATURE_H

#include <string>
#include <string_view>
#include <vector>

#include "host/fault/unwind.h"
#include "host/report/crash_report.h"

namespace velto::triage {

// The version of the rule below; every line of velto triage carries it.
inline constexpr int kSignatureVersion = 1;
// How many frames of the faulting task the signature takes.
inline constexpr size_t kSignatureFrames = 3;

enum class FrameOwner { kApplication, kKernel, kLibrary };

// Whose code a frame runs: the kernel's (a function of the kernel's
// prefix OS_, a kernel exception handler, or code in a kernel source file
// os_*), the C library's or the compiler's run-time library's (newlib,
// libgcc: their functions and files), else the application's.
FrameOwner OwnerOf(const fault::Frame& frame);

// The application frames the signature takes: the innermost
// kSignatureFrames frames of the faulting task that are neither the
// kernel's nor the library's (when it has none: its innermost frames of any
// code); exception frames are skipped, a frame without a function name is
// "??".
std::vector<std::string> SignatureFrames(const std::vector<fault::Frame>& backtrace);

struct Signature {
    std::string text;   // "HardFault<BusFault: precise data bus error | Main | f < g < h"
    std::string group;  // a short stable name of text: "g" + 16 hex digits
};

Signature SignatureOf(const report::CrashReport& report);

// A signature for a terminal or a page, before the page's own escaping:
// as it is, with the escapes the rule put in it (\x3c stays \x3c); only
// bytes that a line read from a file may hold and the rule never writes
// (control bytes, bytes outside UTF-8) are escaped.
std::string ShownSignature(std::string_view signature);

// The group name of a signature text (a hash of it): the same on every
// machine and in every run.
std::string GroupOf(std::string_view signature);

// The faulting task's backtrace (the task that ran); empty when the dump
// names no running task.
const std::vector<fault::Frame>& FaultingBacktrace(const report::CrashReport& report);

}  // namespace velto::triage

#endif

// SPDX-License-Identifier: Apache-2.0
// The answer to a crash: what faulted, where and in which task, every
// task's stack, backtrace and registers, and what the dump lacks to say
// more. One analysis of one dump (a capture module's core, a probe's
// memory images and registers, or a target halted in a fault handler),
// returned as a value for the report's writers (text, JSON, HTML) and for
// whoever looks at many dumps.
#ifndef VELTO_HOST_REPORT_CRASH_REPORT_H
#define VELTO_HOST_REPORT_CRASH_REPORT_H

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "host/dump/cpu_registers.h"
#include "host/fault/device_note.h"
#include "host/fault/fault_context.h"
#include "host/fault/fault_decode.h"
#include "host/fault/unwind.h"
#include "host/identity/build_identity.h"
#include "host/input/input.h"
#include "host/plugin_driver.h"
#include "host/program_layout.h"
#include "host/result.h"
#include "host/stack_judgement.h"
#include "host/target.h"
#include "host/trace/tail.h"

namespace velto::report {

struct TaskReport {
    TaskView task;
    bool faulted = false;  // the task that ran when the fault was taken
    StackJudgement stack;
    std::vector<fault::Frame> backtrace;
    std::string backtraceNote;             // why the backtrace ends early, or why there is none
    std::vector<SavedRegister> registers;  // lower-case names
};

struct FaultReport {
    fault::DecodedFault decoded;
    std::optional<uint32_t> pc;  // the faulting instruction, Thumb bit cleared
    std::optional<std::string> function;
    std::optional<std::string> file;
    std::optional<uint32_t> line;
    std::optional<std::string> task;  // the running task's name
    std::optional<uint32_t> taskId;
    std::string taskState;
    std::optional<std::string> assertion;  // the failed assertion's message
    std::optional<std::string> assertionFile;
    std::optional<uint32_t> assertionLine;
    // The frames of the fault handler, when the dump was taken inside it
    // (a probe's dump, a live target): up to the exception.
    std::vector<fault::Frame> handler;
};

struct CrashReport {
    std::string program;                 // the program's file name
    std::string source;                  // where the dump came from, in words
    std::optional<std::string> buildId;  // the program's
    bool buildIdIsHash = false;          // buildId is the hash of its image (it has no build ID)
    std::optional<std::string> dumpBuildId;  // the core file's
    FaultReport fault;
    std::vector<TaskReport> tasks;
    // The last events of the trace recorder's ring before the dump, when
    // the program links the recorder (firmware/trace/).
    std::optional<trace::Tail> trace;
    std::vector<std::string> lacks;     // what the dump lacks to say more
    std::vector<std::string> warnings;  // doubts about the dump (another build, ...)
    fault::DeviceNote device;           // the capture's reset record and identity, if any
};

// One dump to analyse.
struct DumpInput {
    Target* target = nullptr;  // symbols and memory
    std::filesystem::path program;
    std::string source;
    // The CPU's registers at the dump (for a capture module's core: as
    // they were before the exception); none when the dump has none.
    std::optional<dump::CpuRegisters> cpu;
    // The capture module's note; none for a probe's dump or a live target,
    // whose fault status registers are then read from memory.
    std::optional<fault::FaultContext> context;
    identity::BuildIdentity build;  // the program's and the dump's
    // The program's layout and the input's name, for the checks of the
    // task list that velto tasks makes (their warnings are the report's);
    // none: not checked.
    std::optional<ProgramLayout> layout;
    std::string name;
    // Memory the dump was meant to hold and does not (a core cut short).
    std::vector<std::string> missing;
    // The program's unwinder, kept by the caller across dumps of one
    // program; null: opened for this analysis.
    fault::Unwinder* unwinder = nullptr;
};

// Analyses one dump with the plug-in serving the target. Errors are for a
// program the unwinder cannot read, a plug-in that cannot attach and link
// failures; whatever the dump lacks is said in the report.
Result<CrashReport> Analyze(const DumpInput& input, PluginDriver& driver);

// The same for an open input (a dump, or a live target halted in a fault
// handler), with its plug-in; what the plug-in prints goes to diagnostics.
Result<CrashReport> Analyze(input::Input& input, DiagnosticSink diagnostics = PrintToStderr);

}  // namespace velto::report

#endif

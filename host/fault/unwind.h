// SPDX-License-Identifier: Apache-2.0
// Backtraces of a target's tasks from a dump or a halted target, by
// elfutils' unwinder over the program's CFI (.debug_frame): frames with
// function, file and line, inlined calls as frames of their own (as gdb
// shows them). On a Cortex-M the unwinder steps over an exception frame
// itself (libdw knows no EXC_RETURN): a backtrace that starts in a fault
// handler goes on in the code that faulted.
#ifndef VELTO_HOST_FAULT_UNWIND_H
#define VELTO_HOST_FAULT_UNWIND_H

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/memory_source.h"
#include "host/result.h"

namespace velto::fault {

// The core registers r0-r15 (r13 sp, r14 lr, r15 pc) and the status
// register.
struct CoreRegisters {
    std::array<uint32_t, 16> r{};
    uint32_t psr = 0;
    uint32_t Sp() const { return r[13]; }
    uint32_t Pc() const { return r[15]; }
};

struct Frame {
    uint32_t pc = 0;  // the Thumb bit cleared
    std::optional<std::string> function;
    std::optional<std::string> file;
    std::optional<uint32_t> line;
    bool inlined = false;    // an inlined call: the next frame has the same pc
    bool exception = false;  // the CPU took an exception here (gdb: <signal handler called>)
};

// Where an exception frame was found while unwinding, and the registers
// the CPU had before the exception (those the frame and the handler's
// saves give).
struct ExceptionEntry {
    uint32_t excReturn = 0;
    uint32_t frameAddress = 0;
    CoreRegisters before;
};

struct Backtrace {
    std::vector<Frame> frames;
    // Why it ended before the outermost frame: "" when the CFI ended it.
    std::string stopped;
    std::optional<ExceptionEntry> exception;  // the first exception frame stepped over
};

// The stack pointers that an exception frame may lie on (a Cortex-M
// exception stacks on the process stack when EXC_RETURN says so, which the
// handler's sp is not).
struct StackPointers {
    std::optional<uint32_t> msp;
    std::optional<uint32_t> psp;
};

class Unwinder {
  public:
    // The program's symbols, lines and CFI; mProfile: steps over Cortex-M
    // exception frames.
    static Result<std::unique_ptr<Unwinder>> Open(const std::filesystem::path& program,
                                                  bool mProfile);
    ~Unwinder();
    Unwinder(const Unwinder&) = delete;
    Unwinder& operator=(const Unwinder&) = delete;

    // Unwinds from registers over memory: at most maxFrames frames.
    Backtrace Unwind(MemorySource& memory, const CoreRegisters& registers,
                     const StackPointers& stacks = {}, size_t maxFrames = 64);

    // Which row of the line table gives a pc's line: that of the statement
    // that the rows at its address begin, as gdb shows it in a backtrace;
    // or the instruction's own row, which a compiler may mark as no
    // statement's beginning (the line a fault is reported on).
    enum class LineOf { kStatement, kInstruction };

    // The frames of one pc (more than one where calls were inlined there),
    // innermost first; activation: pc is the instruction itself, not a
    // return address (whose call lies just before it).
    std::vector<Frame> Describe(uint32_t pc, bool activation,
                                LineOf rule = LineOf::kStatement) const;

    struct Impl;

  private:
    explicit Unwinder(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace velto::fault

#endif

// SPDX-License-Identifier: Apache-2.0
// What the proxy needs to know about the kernel's tasks, whatever reads
// them: the task list with the texts shown for each task, the running task,
// and the registers a suspended task saved on its stack.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "host/memory_source.h"
#include "host/result.h"

namespace velto::proxy {

struct TaskThread {
    uint32_t id = 0;  // the task's id, used as gdb's thread id
    std::string name;
    // Texts of the task's row in the task window.
    std::string status;
    std::string priority;
    std::string stack;  // empty unless the provider measures stack use
    // Where its saved frame lies (the stack pointer the kernel keeps for
    // it); 0 when unknown.
    uint32_t stackPointer = 0;
};

// How much of a suspended task's stack, from its saved stack pointer up,
// its saved frame takes: `basic` bytes, or `extended` where the frame's own
// word at `kindOffset` says so: on a Cortex-M with an FPU the saved
// EXC_RETURN with bit 4 clear (the floating-point registers were stacked),
// on ARM the switch point as the resume address (a task switched out by the
// tick, with its whole register set). A wrong guess costs a read, never a
// wrong register: the registers are read through the cache either way.
struct FrameShape {
    enum class Kind { kFixed, kExcReturn, kSwitchPoint };
    uint32_t basic = 72;
    uint32_t extended = 72;
    // Bytes at its start that no register comes from (the switch's control
    // word): not fetched.
    uint32_t unread = 4;
    uint32_t kindOffset = 36;
    Kind kind = Kind::kFixed;
    uint32_t switchPoint = 0;  // kSwitchPoint: where the switch code starts

    bool Extended(uint32_t kindWord) const {
        switch (kind) {
            case Kind::kExcReturn:
                return (kindWord & 0x10u) == 0;
            case Kind::kSwitchPoint:
                // Kernels with the longer frame resume 12 bytes past it.
                return (kindWord & ~1u) == switchPoint || (kindWord & ~1u) == switchPoint + 12;
            case Kind::kFixed:
                break;
        }
        return false;
    }
};

struct TaskList {
    std::vector<TaskThread> tasks;
    uint32_t current = 0;  // id of the running task; 0 when none is known
};

class ThreadProvider {
  public:
    virtual ~ThreadProvider() = default;
    // The running task, read afresh: all a stop reply needs. 0 when no
    // task runs or none is known.
    virtual Result<uint32_t> CurrentTask() = 0;
    // Walks the task list afresh. Called at most once per stop, when gdb
    // first asks for threads.
    virtual Result<TaskList> Refresh() = 0;
    // The saved registers of a task of the last refresh that is not
    // running, one answer per name (upper-case kernel register names such
    // as "R4", "SP", "XPSR", "S16"); nullopt where the frame does not hold it.
    virtual Result<std::vector<std::optional<uint32_t>>> Registers(
        uint32_t taskId, std::span<const std::string> names) = 0;

    // What the check of the target's read-only contents against the
    // program found (true: they match), once it ran; see TaskCheck.
    virtual std::optional<bool> ReadOnlyMatches() const { return std::nullopt; }
    // The saved frames of this kernel's port.
    virtual FrameShape SavedFrame() const { return {}; }

    // For gdb's `monitor velto ...`, read afresh on request:
    // The task window as `velto tasks` prints it (with every task's stack
    // use, which reads whole stacks).
    virtual Result<std::string> TaskTable() {
        return MakeError(Errc::kUnsupported, "this provider has no task window");
    }
    // The saved registers of one task (by name or id), else of every
    // suspended task, as `velto regs` prints them.
    virtual Result<std::string> RegisterTable(std::optional<std::string> task) {
        (void)task;
        return MakeError(Errc::kUnsupported, "this provider has no saved registers to show");
    }
    // What the awareness found: the kernel's symbols, port, version and
    // layout, as text.
    virtual Result<std::string> KernelFacts() {
        return MakeError(Errc::kUnsupported, "this provider tells nothing of the kernel");
    }

    // The warnings of this session so far (the plug-in's and the checks'),
    // each once, in the order they came, as lines without a line end; they
    // may hold target bytes (task names).
    virtual const std::vector<std::string>& Warnings() const {
        static const std::vector<std::string> none;
        return none;
    }
};

// Makes the provider for one gdb session; memory reads go to `memory`,
// which stays valid for the provider's lifetime.
using ProviderFactory =
    std::function<Result<std::unique_ptr<ThreadProvider>>(MemorySource& memory)>;

}  // namespace velto::proxy

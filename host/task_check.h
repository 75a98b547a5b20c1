// SPDX-License-Identifier: Apache-2.0
// Plausibility checks of what the plug-in reports against the program: the
// plug-in follows the kernel's list wherever it leads (a link into
// unreadable memory becomes a task, a looped list repeats tasks up to the
// limit), and a dump placed at the wrong address, a dump of another build
// or a target running another build gives a table of garbage that looks
// like a table. The host knows the program's layout and says so, once per
// kind of trouble, with what it means and which input to look at, while
// the table is still shown as the plug-in reports it.
#ifndef VELTO_HOST_TASK_CHECK_H
#define VELTO_HOST_TASK_CHECK_H

#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "host/kernel_model.h"
#include "host/memory_source.h"
#include "host/plugin_driver.h"
#include "host/program_layout.h"
#include "host/result.h"
#include "host/stack_judgement.h"
#include "host/target.h"

namespace velto {

class TaskCheck {
  public:
    // input names the memory in messages: "--mem 0x20000000=ram.bin", "the
    // core file 'c.core'", "the target behind --gdb 127.0.0.1:1234".
    explicit TaskCheck(ProgramLayout layout, std::string input = "the target's memory")
        : layout_(std::move(layout)), input_(std::move(input)) {}

    // Every check of one fresh snapshot, in this order: CheckContents,
    // CheckVersion when there are tasks, an empty task list or one that
    // ends at a link into memory that is not there, Check, CheckStacks, and
    // CheckPcs with the saved PC of each suspended task asked of the
    // driver; what it all means comes last.
    // Errors are failures of the link.
    Result<std::vector<std::string>> CheckAll(const Snapshot& snapshot,
                                              std::span<const StackJudgement> stacks,
                                              PluginDriver& driver, Target& target);

    // The target's memory against the program: other read-only contents
    // or port code (another build).
    std::vector<std::string> CheckContents(MemorySource& memory);
    // What the last CheckContents found: true when every sample it could
    // read matched the program (and at least one could be read), false
    // when one differed; none before a check or when nothing was readable.
    std::optional<bool> contentsMatch() const { return contentsMatch_; }
    // The kernel version in memory against the program's: only once the
    // kernel runs (RAM at reset holds no version yet).
    std::vector<std::string> CheckVersion(MemorySource& memory);
    // The task list: loops, tasks outside readable memory or in code,
    // names that are empty or unprintable.
    std::vector<std::string> Check(const Snapshot& snapshot, MemorySource& memory);
    // The stacks judged (one per task): saved stack pointers outside their
    // stacks, stacks used up on most tasks.
    std::vector<std::string> CheckStacks(const Snapshot& snapshot,
                                         std::span<const StackJudgement> stacks);
    // The saved PCs of suspended tasks (one per task, none for the running
    // task or an unreadable frame) against the program's code.
    std::vector<std::string> CheckPcs(const Snapshot& snapshot,
                                      std::span<const std::optional<uint32_t>> pcs);

  private:
    bool Once(const std::string& kind) { return warned_.insert(kind).second; }
    // CheckAll's findings, without the conclusion.
    Result<std::vector<std::string>> Findings(const Snapshot& snapshot,
                                              std::span<const StackJudgement> stacks,
                                              PluginDriver& driver, Target& target);
    // A list whose last task links on into memory that is not there, or
    // past the plug-in's limit of tasks (how many were left out).
    Result<std::vector<std::string>> CheckListEnd(const Snapshot& snapshot, Target& target);
    Result<std::string> CountLeftOut(const Snapshot& snapshot, uint32_t next,
                                     const KernelModel& model, MemorySource& memory);
    // Tasks past the limit counted at most (each is a read of the target).
    static constexpr std::size_t kMaxLeftOutCount = 10000;
    // After findings that say the memory and the program do not go
    // together: once, what that means and which inputs to look at (held
    // back to the end of CheckAll).
    void Conclude(std::vector<std::string>& out);

    ProgramLayout layout_;
    std::string input_;
    std::set<std::string> warned_;
    std::optional<bool> contentsMatch_;
    bool mismatch_ = false;
    bool deferConclusion_ = false;
};

}  // namespace velto

#endif

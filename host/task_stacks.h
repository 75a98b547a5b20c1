// SPDX-License-Identifier: Apache-2.0
// The stacks of a snapshot's tasks as the kernel's task records hold them
// (the members pStackBot and StackSize of the task type, read from the
// target as host/kernel_model.h places them), judged alone and among their neighbours
// (host/stack_judgement.h).
#ifndef VELTO_HOST_TASK_STACKS_H
#define VELTO_HOST_TASK_STACKS_H

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "host/kernel_model.h"
#include "host/plugin_driver.h"
#include "host/result.h"
#include "host/stack_judgement.h"
#include "host/target.h"

namespace velto {

// A task's stack from its record; the pointer is the one the plug-in read
// (the task's saved stack pointer). Bounds stay empty where the record
// cannot be read or the kernel build keeps none.
Result<TaskStack> TaskStackOf(const TaskView& task, const KernelModel& kernel,
                              MemorySource& memory);

// How much of each stack a judgement reads: all of it, for a stack use
// shown (the high-water mark); or its bottom words only (JudgeStackBottom),
// for the plausibility checks, which need no more.
enum class StackReads { kWhole, kBottom };

// One judgement per task of snapshot.tasks, in order. runningSp: the
// running task's stack pointer as the CPU holds it, when known (its record
// keeps the one of its last task switch). The records' stack bounds, then
// with kBottom the stacks' bottom words, are asked of the memory together
// (MemorySource::WillRead); alongside: more ranges the caller reads next,
// asked in the batch of the bottom words. Errors are link failures only.
Result<std::vector<StackJudgement>> JudgeTaskStacks(
    const Snapshot& snapshot, Target& target, std::optional<uint32_t> runningSp = std::nullopt,
    StackReads reads = StackReads::kWhole, std::span<const ByteRange> alongside = {});

}  // namespace velto

#endif

// SPDX-License-Identifier: Apache-2.0
// The kernel's task records as the host reads them itself, beside the
// plug-in: the task type, its members, whether a record can be read at all
// and where its link leads. Used to judge stacks and to tell a task read
// from memory from one made of failed reads.
#ifndef VELTO_HOST_TASK_RECORD_H
#define VELTO_HOST_TASK_RECORD_H

#include <cstdint>
#include <optional>
#include <string>

#include "host/result.h"
#include "host/target.h"

namespace velto {

// The kernel's task type in the program: OS_TASK_STRUCT, else OS_TASK (as
// the plug-in chooses it), and its size (0 when unknown).
struct TaskType {
    std::string name;
    uint32_t size = 0;
};
TaskType TaskTypeOf(const SymbolSource& symbols);

// One member of the record at address, as a little-endian word of its
// size (at most 4); none when the program lacks the member or its bytes
// cannot be read. Errors are link failures.
Result<std::optional<uint32_t>> ReadTaskMember(uint32_t record, const TaskType& type,
                                               const char* member, Target& target);

// True when every member the plug-in reads of the record at address can
// be read whole.
Result<bool> TaskRecordReadable(uint32_t record, const TaskType& type, Target& target);

// The record's link to the next task (pNext, at offset 0 when the program
// does not say), bit 0 cleared unless all ones; none when unreadable.
Result<std::optional<uint32_t>> NextTaskLink(uint32_t record, const TaskType& type, Target& target);

}  // namespace velto

#endif

// SPDX-License-Identifier: Apache-2.0
#include "host/top/task_layout.h"

#include "host/task_stacks.h"

#include <algorithm>
#include <initializer_list>

namespace velto::top {
namespace {

// A task record is a few dozen bytes; members further apart than this are
// not a record to read once per task and refresh.
constexpr uint32_t kMaxRecordSpan = 1024;

// Members are read as at most 4 bytes (Stat as 1), as the plug-in does.
Field Lookup(const SymbolSource& symbols, const std::string& type, std::string_view member,
             uint32_t maxSize = 4) {
    // A missing member comes back with size 0, which present() reports as absent. A wider member
    // keeps its offset and is cut to maxSize, so ReadField then yields its low bytes.
    const auto extent = symbols.Member(type, member);
    if (!extent || extent->size == 0) {
        return {};
    }
    return {extent->value, std::min(extent->size, maxSize)};
}

// Kernel builds keep these globals either inside OS_Global or as separate symbols. Once OS_Global
// exists only its members count, with no falling back to the separate symbol. The address is base
// plus member offset: 0x20000100 and offset 8 give 0x20000108.
Extent Global(const SymbolSource& symbols, std::string_view globalMember,
              std::string_view separate) {
    if (const auto global = symbols.Global("OS_Global")) {
        const auto member = symbols.Member("OS_GLOBAL_STRUCT", globalMember);
        if (!member || member->size == 0) {
            return {};
        }
        return {global->value + member->value, std::min<uint32_t>(member->size, 4)};
    }
    const auto symbol = symbols.Global(separate);
    if (!symbol || symbol->size == 0) {
        return {};
    }
    return {symbol->value, std::min<uint32_t>(symbol->size, 4)};
}

}  // namespace

Result<TaskLayout> TaskLayout::Of(const SymbolSource& symbols) {
    TaskLayout layout;
    const TaskType type = TaskTypeOf(symbols);
    layout.typeName = type.name;
    layout.recordSize = type.size;
    layout.taskList = Global(symbols, "pTask", "OS_pTask");
    layout.current = Global(symbols, "pCurrentTask", "OS_pCurrentTask");
    layout.time = Global(symbols, "Time", "OS_Time");
    // Only the task list is required. Without the time global, countsTicks() is false and the
    // shares come from sampling.
    if (layout.taskList.size == 0) {
        return MakeError(Errc::kInput,
                         "the program has no task list of the Velto kernel (neither "
                         "OS_Global.pTask nor OS_pTask)");
    }
    const std::string& name = layout.typeName;
    layout.next = Lookup(symbols, name, "pNext");
    // The link and the saved stack pointer are needed for every task, so they fall back to the
    // first and second word of the record when the debug information does not name them.
    if (!layout.next.present()) {
        layout.next = {0, 4};
    }
    layout.stackPointer = Lookup(symbols, name, "pStack");
    if (!layout.stackPointer.present()) {
        layout.stackPointer = {4, 4};
    }
    // From here on an absent member is no error: its size stays 0 and it reads as 0.
    layout.stat = Lookup(symbols, name, "Stat", 1);
    layout.priority = Lookup(symbols, name, "Priority");
    layout.name = Lookup(symbols, name, "Name");
    layout.activations = Lookup(symbols, name, "NumActivations");
    layout.preemptions = Lookup(symbols, name, "NumPreemptions");
    layout.stackSize = Lookup(symbols, name, "StackSize");
    layout.stackBottom = Lookup(symbols, name, "pStackBot");
    layout.execTotal = Lookup(symbols, name, "ExecTotal");
    // The span is the furthest end of a present member: if the last one is 4 bytes at offset 60,
    // it is 64, and one read of 64 bytes covers them all.
    for (const Field& f : {layout.next, layout.stackPointer, layout.stat, layout.priority,
                           layout.name, layout.activations, layout.preemptions, layout.stackSize,
                           layout.stackBottom, layout.execTotal}) {
        if (f.present()) {
            layout.recordSpan = std::max(layout.recordSpan, f.offset + f.size);
        }
    }
    if (layout.recordSpan > kMaxRecordSpan) {
        return MakeError(Errc::kInput, "the program's task record (" + name + ") has members " +
                                           std::to_string(layout.recordSpan) +
                                           " bytes apart: not the Velto kernel's task record");
    }
    return layout;
}

uint32_t ReadField(std::span<const uint8_t> record, Field field) {
    // The sum is taken in 64 bits so that a large offset cannot wrap around and pass the check.
    if (!field.present() || uint64_t{field.offset} + field.size > record.size()) {
        return 0;
    }
    // The first byte is the lowest: 0x10 0x27 0x00 0x00 gives 0x2710, or 10000. The size must not
    // exceed 4, which Lookup ensures, or the shift would pass the width of value.
    uint32_t value = 0;
    for (uint32_t i = 0; i < field.size; ++i) {
        value |= uint32_t{record[field.offset + i]} << (8 * i);
    }
    return value;
}

}  // namespace velto::top

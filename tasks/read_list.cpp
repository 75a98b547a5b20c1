// SPDX-License-Identifier: Apache-2.0
// The walk of the kernel's task list into the records of a new snapshot.
#include <cstdlib>

#include "plugin/api_check.h"
#include "plugin/platform.h"
#include "plugin/state.h"
#include "tasks/tasks.h"

namespace {

// Pairs an index into pluginState.members with the record field that receives the value, so one
// loop can fill many different fields.
struct MEMBER_READ {
    MEMBER_ID member;
    uint32_t TASK_INFO::*field;
};

// Read for every task, whatever their sizes.
constexpr MEMBER_READ FIXED_READS[] = {
    {MEMBER_PNEXT, &TASK_INFO::pNext},         {MEMBER_PSTACK, &TASK_INFO::pStack},
    {MEMBER_TIMEOUT, &TASK_INFO::Timeout},     {MEMBER_STAT, &TASK_INFO::Stat},
    {MEMBER_PRIORITY, &TASK_INFO::Priority},   {MEMBER_EVENTS, &TASK_INFO::Events},
    {MEMBER_EVENTMASK, &TASK_INFO::EventMask},
};

// Read only when the kernel build has them.
constexpr MEMBER_READ OPTIONAL_READS[] = {
    {MEMBER_NAME, &TASK_INFO::Name},
    {MEMBER_NUMACTIVATIONS, &TASK_INFO::NumActivations},
    {MEMBER_NUMPREEMPTIONS, &TASK_INFO::NumPreemptions},
    {MEMBER_STACKSIZE, &TASK_INFO::StackSize},
    {MEMBER_PSTACKBOT, &TASK_INFO::pStackBot},
    {MEMBER_EXECTOTAL, &TASK_INFO::ExecTotal},
    {MEMBER_LOAD, &TASK_INFO::Load},
};

// Adds the member's offset to the task's address. A member of 1 byte fills only the low byte of
// the field and leaves the rest as it was.
int ReadMember(uint32_t task, const MEMBER_READ& read, TASK_INFO* record) {
    const MEMBER_INFO& info = pluginState.members[read.member];
    return TASKS_ReadField(task + info.offset, info.size, &(record->*read.field));
}

bool AbortRequested() {
    return pluginState.updateAbort.load() != 0;
}

// Goes through every slot instead of stopping at taskCount, because WINDOW_Update sets the count
// to 0 while the old records are still in place. Nulling each slot keeps a later release from
// freeing it twice.
void ReleaseRecords() {
    for (TASK_INFO*& record : pluginState.tasks) {
        std::free(record);
        record = nullptr;
    }
    pluginState.taskCount = 0;
}

}  // namespace

int TASKS_ReadList() {
    ReleaseRecords();
    uint32_t task = pluginState.taskListHead;
    int result = 0;
    for (;;) {
        if (task == 0 || AbortRequested()) {
            return result;
        }
        if (!API_IsCompatible()) {
            return -1;
        }
        // Zeroed memory makes skipped optional members read as 0 and leaves nameText empty when no
        // name is read.
        auto* record = static_cast<TASK_INFO*>(std::calloc(1, sizeof(TASK_INFO)));
        if (record == nullptr) {
            return -1;  // out of memory: keep the tasks read so far
        }
        record->id = task;
        result = 0;
        for (const MEMBER_READ& read : FIXED_READS) {
            // OR keeps the sign bit, so one failed read makes the result negative: 4 | -1 is -1.
            result |= ReadMember(task, read, record);
        }
        if (AbortRequested()) {
            std::free(record);
            return -1;
        }
        for (const MEMBER_READ& read : OPTIONAL_READS) {
            if (pluginState.members[read.member].size != 0) {
                result |= ReadMember(task, read, record);
            }
        }
        if (record->Name != 0 && record->Name != 0xFFFFFFFFu) {
            result = TASKS_ReadName(record->Name, record->nameText);
        }
        // Only this record is dropped; the tasks stored before it stay in the snapshot.
        if (result < 0) {
            std::free(record);
            return result;
        }
        pluginState.tasks[pluginState.taskCount] = record;
        ++pluginState.taskCount;
        // Bit 0 of a link is cleared, so 0x20000101 leads to 0x20000100. All ones passes
        // unchanged.
        task = record->pNext == 0xFFFFFFFFu ? record->pNext : record->pNext & ~1u;
        // The cap also ends a list whose links form a circle.
        if (pluginState.taskCount == TASKS_MAX) {
            return result;
        }
    }
}

// With taskListHead at 0, a later walk ends before its first read.
void TASKS_ResetSnapshot() {
    SNAPSHOT_GUARD guard;
    ReleaseRecords();
    pluginState.currentTask = 0;
    pluginState.activeTask = 0;
    pluginState.taskListHead = 0;
    pluginState.osTime = 0;
}

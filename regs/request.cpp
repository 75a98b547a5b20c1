// SPDX-License-Identifier: Apache-2.0
// The register request: checks, preparation of the host's arrays, the task
// look-up, the frame choice and the dispatch of each name to the port's
// frame reader.
#include <cstdio>
#include <cstring>

#include "plugin/api_check.h"
#include "plugin/platform.h"
#include "plugin/state.h"
#include "regs/regs.h"

namespace {

// Position of the record with this id among the first taskCount entries, or -1.
int FindTask(uint32_t taskId) {
    const int taskCount = pluginState.taskCount < TASKS_MAX ? pluginState.taskCount : TASKS_MAX;
    for (int i = 0; i < taskCount; ++i) {
        const TASK_INFO* record = pluginState.tasks[i];
        if (record != nullptr && record->id == taskId) {
            return i;
        }
    }
    return -1;
}

}  // namespace

int RTOS_GetThreadRegs(uint32_t taskId, void*, void* values, uint8_t* status, const char* names,
                       int count) {
    return REGS_GetTaskRegs(taskId, values, status, names, count, 4);
}

int RTOS_GetThreadRegsWide(uint32_t taskId, void*, void* values, uint8_t* status, const char* names,
                           int count) {
    return REGS_GetTaskRegs(taskId, values, status, names, count, 8);
}

int REGS_GetTaskRegs(uint32_t taskId, void* values, uint8_t* status, const char* names, int count,
                     int slotWidth) {
    // The snapshot's records stay in place for the whole request.
    const SNAPSHOT_GUARD guard;
    if (!API_IsCompatible()) {
        return -1;
    }
    if (count < 1 || (slotWidth != 4 && slotWidth != 8)) {
        return -1;
    }
    const size_t positions = static_cast<size_t>(count);
    if (status != nullptr) {
        std::memset(status, REGS_STATUS_UNAVAILABLE, positions);
    }
    if (values == nullptr) {
        return -1;
    }
    std::memset(values, 0, positions * static_cast<size_t>(slotWidth));
    if (names == nullptr || status == nullptr) {
        return -1;
    }
    if (pluginState.taskCount == 0) {
        return -1;
    }
    const int taskIndex = FindTask(taskId);
    if (taskIndex < 0) {
        return -1;
    }
    const TASK_INFO* record = pluginState.tasks[taskIndex];

    char list[REGS_NAME_COPY_SIZE];
    const size_t length = strnlen(names, REGS_NAME_COPY_MAX);
    std::memcpy(list, names, length);
    list[length] = '\0';

    const uint32_t portId = pluginState.portId;
    const uint32_t osVersion = pluginState.osVersion;
    const uint8_t fpuFrame = REGS_PortHasFpuFrames(portId) ? REGS_HasFpuFrame(record->pStack) : 0;
    FRAME_LAYOUT layout = nullptr;
    int layoutCount = 0;
    const FRAME_READER reader = REGS_ReaderFor(portId, osVersion);
    if (reader == nullptr ||
        REGS_ChooseLayout(portId, osVersion, fpuFrame, &layout, &layoutCount) != 0) {
        return -1;
    }
    uint32_t taskPc = 0;
    if (REGS_ReadSlot(record->pStack, layout, layoutCount, portId == PORT_ARM ? "LR" : "PC",
                      &taskPc) != 0) {
        std::printf("could not read task PC");
        return -1;
    }

    auto* slots = static_cast<uint8_t*>(values);
    uint32_t value = 0;
    REGS_NAME_CURSOR cursor;
    REGS_NAME_BUFFER normalized;
    REGS_SplitBegin(&cursor, list);
    for (int position = 0; position < count; ++position) {
        char* name = nullptr;
        const REGS_SPLIT_RESULT next = REGS_SplitNext(&cursor, &name);
        if (next == REGS_SPLIT_END) {
            break;
        }
        if (next == REGS_SPLIT_EMPTY) {
            continue;  // the position keeps value 0 and status 0xFF
        }
        if (reader(taskIndex, taskPc, layout, layoutCount, fpuFrame,
                   REGS_NormalizeName(name, &normalized), &value, &status[position]) == 0) {
            // The low 4 bytes of the slot, in host byte order; the upper 4
            // bytes of a wide slot stay 0.
            std::memcpy(slots + static_cast<size_t>(position) * static_cast<size_t>(slotWidth),
                        &value, sizeof value);
        }
    }
    return 0;
}

// SPDX-License-Identifier: Apache-2.0
// The plug-in's one process-wide state record and the task record of the
// snapshot. All of it is zero when the library is loaded; RTOS_Init resets the
// groups as each subsystem defines (see the modules' headers).
#ifndef VELTO_PLUGIN_STATE_H
#define VELTO_PLUGIN_STATE_H

#include <atomic>
#include <cstdint>

#include "discovery/layout_tables.h"
#include "plugin/velto_abi.h"

constexpr int TASKS_MAX = 100;
constexpr int TASK_TYPE_NAME_SIZE = 32;

// One task of the snapshot. Member fields receive the member's bytes at their
// low end; a record starts all zero.
struct TASK_INFO {
    uint32_t pNext;
    uint32_t pStack;
    uint32_t Name;
    uint32_t Timeout;
    uint32_t Stat;
    uint32_t Priority;
    uint32_t Events;
    uint32_t EventMask;
    uint32_t StackSize;
    uint32_t pStackBot;
    uint32_t NumActivations;
    uint32_t NumPreemptions;
    uint32_t ExecTotal;
    uint32_t Load;
    uint32_t id;                       // address of the task structure
    char nameText[TASK_NAME_MAX + 1];  // at most 50 characters, zero-terminated
};

struct PLUGIN_STATE {
    // Host table (PLUGIN_SetAPI).
    DEBUGGER_API hostApi;

    // Layout group (discovery).
    char taskTypeName[TASK_TYPE_NAME_SIZE];
    MEMBER_INFO osSwitch;
    MEMBER_INFO osSwitchEnd;
    uint32_t osGlobalAddr;
    uint32_t useOsGlobal;
    MEMBER_INFO members[MEMBER_COUNT];  // indexed by MEMBER_ID
    MEMBER_INFO globals[GLOBAL_COUNT];  // indexed by GLOBAL_ID
    uint32_t refreshPending;

    // Port group (discovery).
    uint32_t portId;
    uint32_t portSymbolAddr;
    uint32_t osVersion;
    uint32_t switchStart;
    uint32_t switchEnd;
    SWITCH_INFO switchInfo;

    // Snapshot group (task list).
    uint32_t currentTask;
    uint32_t activeTask;
    uint32_t taskListHead;
    uint32_t osTime;
    TASK_INFO* tasks[TASKS_MAX];
    int taskCount;

    // Window group (task window).
    std::atomic<uint32_t> updateBusy;   // taken by test-and-set (exchange)
    std::atomic<uint32_t> updateAbort;  // set by a waiting update
};

extern PLUGIN_STATE pluginState;

// Version thresholds of the kernel's context frames.
constexpr uint32_t OS_VERSION_ARM_FULL_FRAME = 38802;  // also the Cortex-M3 LR slot
constexpr uint32_t OS_VERSION_SWITCH_RANGE = 42200;

#endif

// SPDX-License-Identifier: Apache-2.0
// The kernel's layout as the program's debug information names it: the task
// type, the members of the task structure, the kernel globals, the CPU port
// probes, the task-switch functions and the version word. One set of tables
// for the plug-in's discovery and for hosts that read the kernel themselves
// (host/kernel_model.h). Header-only, so that a host need not link the
// plug-in's objects.
#ifndef VELTO_DISCOVERY_LAYOUT_TABLES_H
#define VELTO_DISCOVERY_LAYOUT_TABLES_H

#include <cstdint>

#include "plugin/velto_abi.h"

// Members of the kernel's task structure, in look-up order.
enum MEMBER_ID {
    MEMBER_PNEXT,
    MEMBER_PSTACK,
    MEMBER_TIMEOUT,
    MEMBER_STAT,
    MEMBER_PRIORITY,
    MEMBER_EVENTS,
    MEMBER_EVENTMASK,
    MEMBER_PPREV,
    MEMBER_NAME,
    MEMBER_NUMACTIVATIONS,
    MEMBER_NUMPREEMPTIONS,
    MEMBER_STACKSIZE,
    MEMBER_PSTACKBOT,
    MEMBER_EXECTOTAL,
    MEMBER_EXECLAST,
    MEMBER_LOAD,
    MEMBER_ID_,
    MEMBER_COUNT
};

// Kernel globals: members of OS_GLOBAL_STRUCT, or OS_p... symbols of their own.
enum GLOBAL_ID {
    GLOBAL_CURRENT_TASK,
    GLOBAL_ACTIVE_TASK,
    GLOBAL_TASK_LIST,
    GLOBAL_TIME,
    GLOBAL_COUNT
};

// The task type: OS_TASK_STRUCT where the program gives it a size, else OS_TASK.
constexpr char TARGET_TYPE_TASK_STRUCT[] = "OS_TASK_STRUCT";
constexpr char TARGET_TYPE_TASK[] = "OS_TASK";
constexpr char TARGET_TYPE_TASK_STRUCT_SIZE[] = "sizeof(OS_TASK_STRUCT)";

// A task's name: the plug-in shows at most this many of its characters.
constexpr int TASK_NAME_MAX = 50;

// The structure of the kernel globals, where the program has one.
constexpr char TARGET_GLOBAL_STRUCT_SYMBOL[] = "OS_Global";
constexpr char TARGET_GLOBAL_STRUCT_TYPE[] = "OS_GLOBAL_STRUCT";

// The task-switch code's bounds and the kernel version word.
constexpr char TARGET_SWITCH_SYMBOL[] = "OS_Switch";
constexpr char TARGET_SWITCH_END_SYMBOL[] = "OS_Switch_End";
constexpr char TARGET_VERSION_SYMBOL[] = "OS_Version";

// One member of the task structure: the name it is looked up by, the largest
// size the plug-in reads, and the warning (a printf format taking the task
// type name) for a larger one.
struct MEMBER_DESC {
    const char* member;
    uint32_t max;
    const char* warning;
};

// clang-format off
// Indexed by MEMBER_ID, which is also the look-up order.
constexpr MEMBER_DESC TARGET_MEMBER_TABLE[MEMBER_COUNT] = {
    {"pNext",          4, "Warning: size of symbol '%s.pNext' differs from expected size\n"},
    {"pStack",         4, "Warning: size of symbol '%s.pStack' differs from expected size\n"},
    {"Timeout",        4, "Warning: size of symbol '%s.Timeout' differs from expected size\n"},
    {"Stat",           1, "Warning: size of symbol '%s.Stat' differs from expected size\n"},
    {"Priority",       4, "Warning: size of symbol '%s.Priority' differs from expected size\n"},
    {"Events",         4, "Warning: size of symbol '%s.Events' differs from expected size\n"},
    {"EventMask",      4, "Warning: size of symbol '%s.EventMask' differs from expected size\n"},
    {"pPrev",          4, "Warning: size of symbol '%s.pPrev' differs from expected size\n"},
    {"Name",           4, "Warning: size of symbol '%s.Name' differs from expected size\n"},
    {"NumActivations", 4, "Warning: size of symbol '%s.NumActivations' differs from expected size\n"},
    {"NumPreemptions", 4, "Warning: size of symbol '%s.NumPreemptions' differs from expected size\n"},
    {"StackSize",      4, "Warning: size of symbol '%s.StackSize' differs from expected size\n"},
    {"pStackBot",      4, "Warning: size of symbol '%s._pStackBot' differs from expected size\n"},
    {"ExecTotal",      4, "Warning: size of symbol '%s.ExecTotal' differs from expected size\n"},
    {"ExecLast",       4, "Warning: size of symbol '%s.ExecLast' differs from expected size\n"},
    {"Load",           4, "Warning: size of symbol '%s.Load' differs from expected size\n"},
    {"Id",             4, "Warning: size of symbol '%s.Id' differs from expected size\n"},
};
// clang-format on

// The order in which the member sizes are tested.
constexpr MEMBER_ID TARGET_MEMBER_TEST_ORDER[MEMBER_COUNT] = {
    MEMBER_PNEXT,     MEMBER_PPREV,          MEMBER_PSTACK,         MEMBER_TIMEOUT,
    MEMBER_STAT,      MEMBER_PRIORITY,       MEMBER_EVENTS,         MEMBER_EVENTMASK,
    MEMBER_NAME,      MEMBER_NUMACTIVATIONS, MEMBER_NUMPREEMPTIONS, MEMBER_STACKSIZE,
    MEMBER_PSTACKBOT, MEMBER_EXECTOTAL,      MEMBER_EXECLAST,       MEMBER_LOAD,
    MEMBER_ID_,
};

// Kernels whose debug information lacks the link or the stack pointer keep
// them as words at these offsets of the task structure.
constexpr uint32_t TARGET_DEFAULT_PNEXT_OFFSET = 0;
constexpr uint32_t TARGET_DEFAULT_PSTACK_OFFSET = 4;

// One kernel global: its member of OS_GLOBAL_STRUCT, its global symbol where
// OS_Global is absent, the largest size read and the warning for a larger one.
struct GLOBAL_DESC {
    const char* member;
    const char* symbol;
    uint32_t max;
    const char* warning;
};

// clang-format off
// Indexed by GLOBAL_ID, which is also the order of the size tests.
constexpr GLOBAL_DESC TARGET_GLOBAL_TABLE[GLOBAL_COUNT] = {
    {"pCurrentTask", "OS_pCurrentTask", 4, "Warning: size of symbol 'pCurrentTask' differs from expected size\n"},
    {"pActiveTask",  "OS_pActiveTask",  4, "Warning: size of symbol 'pActiveTask' differs from expected size\n"},
    {"pTask",        "OS_pTask",        4, "Warning: size of symbol 'pTask' differs from expected size\n"},
    {"Time",         "OS_Time",         4, "Warning: size of symbol 'Time' differs from expected size\n"},
};
// clang-format on

// Look-up orders of the kernel globals: as members of OS_GLOBAL_STRUCT, and
// as global symbols of their own.
constexpr GLOBAL_ID TARGET_GLOBAL_MEMBER_ORDER[GLOBAL_COUNT] = {
    GLOBAL_CURRENT_TASK, GLOBAL_ACTIVE_TASK, GLOBAL_TASK_LIST, GLOBAL_TIME};
constexpr GLOBAL_ID TARGET_GLOBAL_SYMBOL_ORDER[GLOBAL_COUNT] = {
    GLOBAL_TASK_LIST, GLOBAL_ACTIVE_TASK, GLOBAL_CURRENT_TASK, GLOBAL_TIME};

// The CPU port: the first probe symbol the program has names it.
struct PORT_PROBE {
    uint32_t id;  // PORT_...
    const char* symbol;
};
constexpr PORT_PROBE TARGET_PORT_PROBES[] = {
    {PORT_CORTEX_M4F, "OS_SwitchAfterISR_CortexM4F"},
    {PORT_CORTEX_M3, "OS_SwitchAfterISR_CortexM3"},
    {PORT_CORTEX_M, "OS_SwitchAfterISR_CortexM"},
    {PORT_ARM, "OS_SwitchAfterISR_ARM"},
};

// The kernel's task-switch functions, in the order they are collected.
constexpr const char* TARGET_SWITCH_FUNCTIONS[] = {"OS_ChangeTask_VFP", "OS_ChangeTask_STD",
                                                   "OS_ChangeTask"};

#endif

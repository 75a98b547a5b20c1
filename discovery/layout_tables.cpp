// SPDX-License-Identifier: Apache-2.0
#include "discovery/layout_tables.h"

// clang-format off
const MEMBER_DESC TARGET_MEMBER_TABLE[MEMBER_COUNT] = {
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

// The order in which LookUpMembers checks sizes, and so the order of the warnings: pPrev comes
// second here but eighth in the table. Each member must appear exactly once. The array's length is
// fixed, so a forgotten entry still compiles: the tail fills with zeros, and the omitted member's
// size is not cut.
const MEMBER_ID TARGET_MEMBER_TEST_ORDER[MEMBER_COUNT] = {
    MEMBER_PNEXT,          MEMBER_PPREV,          MEMBER_PSTACK,    MEMBER_TIMEOUT,
    MEMBER_STAT,           MEMBER_PRIORITY,       MEMBER_EVENTS,    MEMBER_EVENTMASK,
    MEMBER_NAME,           MEMBER_NUMACTIVATIONS, MEMBER_NUMPREEMPTIONS,
    MEMBER_STACKSIZE,      MEMBER_PSTACKBOT,      MEMBER_EXECTOTAL, MEMBER_EXECLAST,
    MEMBER_LOAD,           MEMBER_ID_,
};

// Indexed by GLOBAL_ID, so the rows must follow that enum's order. The first name is looked up in
// OS_GLOBAL_STRUCT when OS_Global has a nonzero address, the second as a symbol of its own
// otherwise. A size of 8 prints the warning and becomes 4; a size of 4 or less, 0 included, stays
// silent. These warnings are printed as plain text, whereas the member warnings are printf formats
// that need their one %s.
const GLOBAL_DESC TARGET_GLOBAL_TABLE[GLOBAL_COUNT] = {
    {"pCurrentTask", "OS_pCurrentTask", 4, "Warning: size of symbol 'pCurrentTask' differs from expected size\n"},
    {"pActiveTask",  "OS_pActiveTask",  4, "Warning: size of symbol 'pActiveTask' differs from expected size\n"},
    {"pTask",        "OS_pTask",        4, "Warning: size of symbol 'pTask' differs from expected size\n"},
    {"Time",         "OS_Time",         4, "Warning: size of symbol 'Time' differs from expected size\n"},
};
// clang-format on

const GLOBAL_ID TARGET_GLOBAL_MEMBER_ORDER[GLOBAL_COUNT] = {GLOBAL_CURRENT_TASK, GLOBAL_ACTIVE_TASK,
                                                            GLOBAL_TASK_LIST, GLOBAL_TIME};
// Used when OS_Global is not found. It sets only the order of the symbol requests to the host:
// each answer goes to the record of its own ID, as an address rather than an offset, and the size
// checks afterwards run in ID order.
const GLOBAL_ID TARGET_GLOBAL_SYMBOL_ORDER[GLOBAL_COUNT] = {GLOBAL_TASK_LIST, GLOBAL_ACTIVE_TASK,
                                                            GLOBAL_CURRENT_TASK, GLOBAL_TIME};

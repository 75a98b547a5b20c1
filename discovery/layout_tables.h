// SPDX-License-Identifier: Apache-2.0
// Constant tables of the task-structure layout and the kernel globals.
#ifndef VELTO_DISCOVERY_LAYOUT_TABLES_H
#define VELTO_DISCOVERY_LAYOUT_TABLES_H

#include <cstdint>

#include "plugin/state.h"

// One member of the task structure: the name it is looked up by, the largest
// size the plug-in reads, and the warning (a printf format taking the task
// type name) for a larger one.
struct MEMBER_DESC {
    const char* member;
    uint32_t max;
    const char* warning;
};

// Indexed by MEMBER_ID, which is also the look-up order.
extern const MEMBER_DESC TARGET_MEMBER_TABLE[MEMBER_COUNT];

// The order in which the member sizes are tested.
extern const MEMBER_ID TARGET_MEMBER_TEST_ORDER[MEMBER_COUNT];

// One kernel global: its member of OS_GLOBAL_STRUCT, its global symbol where
// OS_Global is absent, the largest size read and the warning for a larger one.
struct GLOBAL_DESC {
    const char* member;
    const char* symbol;
    uint32_t max;
    const char* warning;
};

// Indexed by GLOBAL_ID, which is also the order of the size tests.
extern const GLOBAL_DESC TARGET_GLOBAL_TABLE[GLOBAL_COUNT];

// Look-up orders of the kernel globals: as members of OS_GLOBAL_STRUCT, and
// as global symbols of their own.
extern const GLOBAL_ID TARGET_GLOBAL_MEMBER_ORDER[GLOBAL_COUNT];
extern const GLOBAL_ID TARGET_GLOBAL_SYMBOL_ORDER[GLOBAL_COUNT];

#endif

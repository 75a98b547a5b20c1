// SPDX-License-Identifier: Apache-2.0
// Layout discovery: the task type, the task-switch code symbols, OS_Global,
// the members of the task structure and the kernel globals, each size cut to
// what the snapshot reads.
#include <cstdio>
#include <cstring>

#include "discovery/discovery.h"
#include "discovery/layout_tables.h"
#include "plugin/state.h"

namespace {

// sizeof counts the terminating zero, so the field has room for the name and its terminator;
// ChooseTaskTypeName copies without a length check of its own.
static_assert(sizeof TARGET_TYPE_TASK_STRUCT <= TASK_TYPE_NAME_SIZE,
              "the type name fits its field");
static_assert(sizeof TARGET_TYPE_TASK <= TASK_TYPE_NAME_SIZE, "the type name fits its field");

// Must run before LookUpMembers, which passes the chosen name to every member look-up and prints
// it in the warnings. A failed evaluation and a size of 0 both select OS_TASK.
void ChooseTaskTypeName() {
    uint32_t typeSize = 0;
    const int result =
        pluginState.hostApi.Evaluate(TARGET_TYPE_TASK_STRUCT_SIZE, &typeSize, sizeof typeSize);
    const char* name = (result >= 0 && typeSize != 0) ? TARGET_TYPE_TASK_STRUCT : TARGET_TYPE_TASK;
    // The copy below leaves out the terminator, so this clearing supplies it. It also removes a
    // longer earlier name: OS_TASK written over OS_TASK_STRUCT would otherwise still read as
    // OS_TASK_STRUCT.
    std::memset(pluginState.taskTypeName, 0, sizeof pluginState.taskTypeName);
    std::memcpy(pluginState.taskTypeName, name, std::strlen(name));
}

// A member's size above max prints the warning, naming the task type, and is
// cut to max.
void LimitMemberSize(MEMBER_ID id) {
    MEMBER_INFO& record = pluginState.members[id];
    // Only larger sizes are cut: a 4-byte Stat becomes 1, while a size of 0 passes through and
    // still marks a member that was not found.
    if (record.size > TARGET_MEMBER_TABLE[id].max) {
        std::printf(TARGET_MEMBER_TABLE[id].warning, pluginState.taskTypeName);
        record.size = TARGET_MEMBER_TABLE[id].max;
    }
}

void LimitGlobalSize(int id) {
    MEMBER_INFO& record = pluginState.globals[id];
    if (record.size > TARGET_GLOBAL_TABLE[id].max) {
        std::fputs(TARGET_GLOBAL_TABLE[id].warning, stdout);
        record.size = TARGET_GLOBAL_TABLE[id].max;
    }
}

void LookUpMembers() {
    const DEBUGGER_API& api = pluginState.hostApi;
    for (int id = 0; id < MEMBER_COUNT; ++id) {
        MEMBER_INFO& record = pluginState.members[id];
        api.GetSymbolInfo(pluginState.taskTypeName, TARGET_MEMBER_TABLE[id].member, &record.offset,
                          &record.size);
    }
    // A separate pass after all look-ups, so that warnings come out in the test order, with pPrev
    // second, and not in the look-up order.
    for (const MEMBER_ID id : TARGET_MEMBER_TEST_ORDER) {
        LimitMemberSize(id);
    }
    // Kernels whose debug information lacks the link or the stack pointer
    // keep them at the start of the task structure.
    MEMBER_INFO& next = pluginState.members[MEMBER_PNEXT];
    // The size marks absence, because offset 0 is a valid place for pNext.
    if (next.size == 0) {
        next.offset = TARGET_DEFAULT_PNEXT_OFFSET;
        next.size = 4;
    }
    MEMBER_INFO& stack = pluginState.members[MEMBER_PSTACK];
    if (stack.size == 0) {
        stack.offset = TARGET_DEFAULT_PSTACK_OFFSET;
        stack.size = 4;
    }
}

void LookUpGlobals() {
    const DEBUGGER_API& api = pluginState.hostApi;
    // This choice decides which field is filled: offset within OS_GLOBAL_STRUCT here, address in
    // the other branch. Code reading a global has to follow the same flag.
    if (pluginState.useOsGlobal == 1) {
        for (const GLOBAL_ID id : TARGET_GLOBAL_MEMBER_ORDER) {
            MEMBER_INFO& record = pluginState.globals[id];
            api.GetSymbolInfo(TARGET_GLOBAL_STRUCT_TYPE, TARGET_GLOBAL_TABLE[id].member,
                              &record.offset, &record.size);
        }
    } else {
        for (const GLOBAL_ID id : TARGET_GLOBAL_SYMBOL_ORDER) {
            MEMBER_INFO& record = pluginState.globals[id];
            api.GetSymbolInfo(TARGET_GLOBAL_TABLE[id].symbol, nullptr, &record.address,
                              &record.size);
        }
    }
    for (int id = 0; id < GLOBAL_COUNT; ++id) {
        LimitGlobalSize(id);
    }
}

}  // namespace

// Returns 0 even when symbols are missing; absence shows only in the records.
int TARGET_DiscoverLayout() {
    const DEBUGGER_API& api = pluginState.hostApi;
    ChooseTaskTypeName();

    api.GetSymbolInfo(TARGET_SWITCH_SYMBOL, nullptr, &pluginState.osSwitch.address,
                      &pluginState.osSwitch.size);
    api.GetSymbolInfo(TARGET_SWITCH_END_SYMBOL, nullptr, &pluginState.osSwitchEnd.address,
                      &pluginState.osSwitchEnd.size);

    uint32_t globalSize = 0;
    api.GetSymbolInfo(TARGET_GLOBAL_STRUCT_SYMBOL, nullptr, &pluginState.osGlobalAddr, &globalSize);
    // The address alone decides, and it must do so before LookUpGlobals reads the flag; globalSize
    // just receives the call's second result.
    pluginState.useOsGlobal = pluginState.osGlobalAddr != 0 ? 1 : 0;

    LookUpMembers();
    LookUpGlobals();
    return 0;
}

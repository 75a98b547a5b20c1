// SPDX-License-Identifier: Apache-2.0
// The kernel layout of the test and benchmark images: where the fields of a
// task structure and the kernel globals lie, set straight into the
// plug-in's state as discovery would have found them.
#ifndef VELTO_TESTS_SUPPORT_KERNEL_LAYOUT_H
#define VELTO_TESTS_SUPPORT_KERNEL_LAYOUT_H

#include <cstdint>

#include "plugin/state.h"

namespace kernel {

// Task structure offsets.
constexpr uint32_t OFF_PNEXT = 0, OFF_PSTACK = 4, OFF_TIMEOUT = 8, OFF_STAT = 12, OFF_PRIORITY = 16,
                   OFF_EVENTS = 20, OFF_EVENTMASK = 24, OFF_NAME = 28, OFF_NUMACT = 32,
                   OFF_NUMPREEMPT = 36, OFF_STACKSIZE = 40, OFF_STACKBOT = 44, OFF_EXECTOTAL = 48,
                   OFF_LOAD = 52;
constexpr uint32_t OS_GLOBAL = 0x20000000;  // pCurrentTask, pActiveTask, pTask, Time

// Every task member at its offset (the state byte 1 byte wide, the rest 4),
// and the kernel globals as the first four words of an OS_Global structure.
inline void SetFullLayout(uint32_t osGlobal = OS_GLOBAL) {
    const struct {
        MEMBER_ID id;
        uint32_t offset, size;
    } members[] = {
        {MEMBER_PNEXT, OFF_PNEXT, 4},           {MEMBER_PSTACK, OFF_PSTACK, 4},
        {MEMBER_TIMEOUT, OFF_TIMEOUT, 4},       {MEMBER_STAT, OFF_STAT, 1},
        {MEMBER_PRIORITY, OFF_PRIORITY, 4},     {MEMBER_EVENTS, OFF_EVENTS, 4},
        {MEMBER_EVENTMASK, OFF_EVENTMASK, 4},   {MEMBER_NAME, OFF_NAME, 4},
        {MEMBER_NUMACTIVATIONS, OFF_NUMACT, 4}, {MEMBER_NUMPREEMPTIONS, OFF_NUMPREEMPT, 4},
        {MEMBER_STACKSIZE, OFF_STACKSIZE, 4},   {MEMBER_PSTACKBOT, OFF_STACKBOT, 4},
        {MEMBER_EXECTOTAL, OFF_EXECTOTAL, 4},   {MEMBER_LOAD, OFF_LOAD, 4},
    };
    for (const auto& m : members) {
        pluginState.members[m.id] = MEMBER_INFO{0, m.offset, m.size};
    }
    pluginState.osGlobalAddr = osGlobal;
    pluginState.useOsGlobal = 1;
    pluginState.globals[GLOBAL_CURRENT_TASK] = MEMBER_INFO{0, 0, 4};
    pluginState.globals[GLOBAL_ACTIVE_TASK] = MEMBER_INFO{0, 4, 4};
    pluginState.globals[GLOBAL_TASK_LIST] = MEMBER_INFO{0, 8, 4};
    pluginState.globals[GLOBAL_TIME] = MEMBER_INFO{0, 12, 4};
}

}  // namespace kernel

#endif

// SPDX-License-Identifier: Apache-2.0
#include "tests/tasks/kernel_fixture.h"

#include <cstdio>

namespace kernel {

// Builds a small kernel in the fake host's memory and points the plug-in at it. WriteChain lays
// down each task's name and stack, passes the filled Task to WriteTask for the member words, and
// ends with WriteGlobals, so the list head and the current task lead to task 0. SetSymbolGlobals
// writes no target memory: it changes the records in pluginState, and the caller must still put
// values at the four addresses. Read and CharAt format the texts that tests compare with the
// host's call log.
void SetSymbolGlobals(uint32_t current, uint32_t active, uint32_t list, uint32_t time) {
    pluginState.osGlobalAddr = 0;
    pluginState.useOsGlobal = 0;
    pluginState.globals[GLOBAL_CURRENT_TASK] = MEMBER_INFO{current, 0, 4};
    pluginState.globals[GLOBAL_ACTIVE_TASK] = MEMBER_INFO{active, 0, 4};
    pluginState.globals[GLOBAL_TASK_LIST] = MEMBER_INFO{list, 0, 4};
    pluginState.globals[GLOBAL_TIME] = MEMBER_INFO{time, 0, 4};
}

void WriteTask(fake::FakeHost& host, const Task& t) {
    host.WriteU32(t.address + OFF_PNEXT, t.pNext);
    host.WriteU32(t.address + OFF_PSTACK, t.pStack);
    host.WriteU32(t.address + OFF_TIMEOUT, t.timeout);
    host.WriteU32(t.address + OFF_STAT, t.stat);  // one byte used, the rest padding
    host.WriteU32(t.address + OFF_PRIORITY, t.priority);
    host.WriteU32(t.address + OFF_EVENTS, t.events);
    host.WriteU32(t.address + OFF_EVENTMASK, 0);
    host.WriteU32(t.address + OFF_NAME, t.name);
    host.WriteU32(t.address + OFF_NUMACT, t.numActivations);
    host.WriteU32(t.address + OFF_NUMPREEMPT, 0);
    host.WriteU32(t.address + OFF_STACKSIZE, t.stackSize);
    host.WriteU32(t.address + OFF_STACKBOT, t.pStackBot);
    host.WriteU32(t.address + OFF_EXECTOTAL, 0);
    host.WriteU32(t.address + OFF_LOAD, 0);
}

// The current task goes into both of the first two words, so a test that needs them to differ must
// write one itself. The time is a fixed 1234.
void WriteGlobals(fake::FakeHost& host, uint32_t current, uint32_t list) {
    host.WriteU32(OS_GLOBAL + 0, current);
    host.WriteU32(OS_GLOBAL + 4, current);
    host.WriteU32(OS_GLOBAL + 8, list);
    host.WriteU32(OS_GLOBAL + 12, 1234);
}

std::vector<Task> WriteChain(fake::FakeHost& host, int n) {
    std::vector<Task> tasks;
    for (int k = 0; k < n; ++k) {
        Task t;
        t.address = TaskAddr(k);
        // The last task's link is 0, which ends the walk.
        t.pNext = k + 1 < n ? TaskAddr(k + 1) : 0;
        t.pStack = StackAddr(k) + 0x80;
        t.priority = static_cast<uint32_t>(100 + k);
        t.events = static_cast<uint32_t>(k);
        t.name = NameAddr(k);
        t.numActivations = static_cast<uint32_t>(k + 1);
        t.stackSize = 256;
        t.pStackBot = StackAddr(k);
        host.WriteString(t.name, "Task" + std::to_string(k));
        // 200 fill bytes and then 56 others make the window show "56 / 256" for each stack.
        host.Fill(t.pStackBot, 200, 0xCD);
        host.Fill(t.pStackBot + 200, 56, 0x11);
        WriteTask(host, t);
        tasks.push_back(t);
    }
    // With n == 0 both pointers are 0, which is an empty list.
    WriteGlobals(host, n > 0 ? TaskAddr(0) : 0, n > 0 ? TaskAddr(0) : 0);
    return tasks;
}

std::string Read(uint32_t address, uint32_t count) {
    char text[48];
    std::snprintf(text, sizeof text, "ReadMemory(0x%X,%u)", address, count);
    return text;
}

std::string CharAt(uint32_t address) {
    char text[48];
    std::snprintf(text, sizeof text, "*((char*)0x%X)", address);
    return text;
}

}  // namespace kernel

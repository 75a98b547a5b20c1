#include "tests/tasks/kernel_fixture.h"

#include <cstdio>

namespace kernel {

void SetFullLayout() {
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
    pluginState.osGlobalAddr = OS_GLOBAL;
    pluginState.useOsGlobal = 1;
    pluginState.globals[GLOBAL_CURRENT_TASK] = MEMBER_INFO{0, 0, 4};
    pluginState.globals[GLOBAL_ACTIVE_TASK] = MEMBER_INFO{0, 4, 4};
    pluginState.globals[GLOBAL_TASK_LIST] = MEMBER_INFO{0, 8, 4};
    pluginState.globals[GLOBAL_TIME] = MEMBER_INFO{0, 12, 4};
}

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
        t.pNext = k + 1 < n ? TaskAddr(k + 1) : 0;
        t.pStack = StackAddr(k) + 0x80;
        t.priority = static_cast<uint32_t>(100 + k);
        t.events = static_cast<uint32_t>(k);
        t.name = NameAddr(k);
        t.numActivations = static_cast<uint32_t>(k + 1);
        t.stackSize = 256;
        t.pStackBot = StackAddr(k);
        host.WriteString(t.name, "Task" + std::to_string(k));
        host.Fill(t.pStackBot, 200, 0xCD);
        host.Fill(t.pStackBot + 200, 56, 0x11);
        WriteTask(host, t);
        tasks.push_back(t);
    }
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

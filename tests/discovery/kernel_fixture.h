// SPDX-License-Identifier: Apache-2.0
// A scripted kernel for the discovery tests: the fake host holds the debug
// information of a small Cortex-M3 build, which each test changes as needed.
#ifndef VELTO_TESTS_DISCOVERY_KERNEL_FIXTURE_H
#define VELTO_TESTS_DISCOVERY_KERNEL_FIXTURE_H

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "discovery/discovery.h"
#include "entry/entries.h"
#include "plugin/state.h"
#include "tests/support/fake_host.h"

namespace discovery_test {

// The 17 task-structure members in the order the host must see them.
inline const std::vector<std::string> kMembers = {
    "pNext",          "pStack",    "Timeout",   "Stat",      "Priority",
    "Events",         "EventMask", "pPrev",     "Name",      "NumActivations",
    "NumPreemptions", "StackSize", "pStackBot", "ExecTotal", "ExecLast",
    "Load",           "Id"};

inline bool IsZero(const MEMBER_INFO& r) {
    return r.address == 0 && r.offset == 0 && r.size == 0;
}

class DiscoveryTest : public testing::Test {
  protected:
    void SetUp() override {
        fake::ResetPlugin();
        host.Install();
        RTOS_Init();
        host.ClearCalls();
    }

    // Task type OS_TASK_STRUCT with every member 4 bytes wide (Stat 1).
    void AddTaskType(const std::string& type = "OS_TASK_STRUCT") {
        if (type == "OS_TASK_STRUCT") {
            host.SetExpressionU32("sizeof(OS_TASK_STRUCT)", 4 * 17);
        }
        for (size_t i = 0; i < kMembers.size(); ++i) {
            host.SetMember(type, kMembers[i], static_cast<uint32_t>(4 * i),
                           kMembers[i] == "Stat" ? 1 : 4);
        }
    }

    void AddOsGlobal() {
        host.SetSymbol("OS_Global", 0x20000100, 16);
        host.SetMember("OS_GLOBAL_STRUCT", "pCurrentTask", 0, 4);
        host.SetMember("OS_GLOBAL_STRUCT", "pActiveTask", 4, 4);
        host.SetMember("OS_GLOBAL_STRUCT", "pTask", 8, 4);
        host.SetMember("OS_GLOBAL_STRUCT", "Time", 12, 4);
    }

    // A complete Cortex-M3 kernel at version 42200.
    void AddKernel() {
        AddTaskType();
        AddOsGlobal();
        host.SetSymbol("OS_SwitchAfterISR_CortexM3", 0x08000401, 4);
        host.SetSymbol("OS_Switch", 0x08000500, 2);
        host.SetSymbol("OS_Switch_End", 0x08000540, 2);
        host.SetSymbol("OS_ChangeTask_STD", 0x08000601, 2);
        host.SetExpressionU32("OS_Version", 42200);
    }

    fake::FakeHost host;
};

}  // namespace discovery_test

#endif

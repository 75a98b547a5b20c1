// SPDX-License-Identifier: Apache-2.0
// A small kernel image in the fake host's memory: the layout that discovery
// would have found, the kernel globals and a chain of task structures.
#ifndef VELTO_TESTS_TASKS_KERNEL_FIXTURE_H
#define VELTO_TESTS_TASKS_KERNEL_FIXTURE_H

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "plugin/platform.h"
#include "plugin/state.h"
#include "tests/support/fake_host.h"
#include "tests/support/kernel_layout.h"

namespace kernel {

constexpr uint32_t TASK_BASE = 0x20001000;  // task k at TASK_BASE + k * TASK_STRIDE
constexpr uint32_t TASK_STRIDE = 0x100;
constexpr uint32_t NAME_BASE = 0x20008000;   // name of task k at NAME_BASE + k * 0x100
constexpr uint32_t STACK_BASE = 0x20100000;  // stack of task k at STACK_BASE + k * 0x1000

inline uint32_t TaskAddr(int k) {
    return TASK_BASE + static_cast<uint32_t>(k) * TASK_STRIDE;
}
inline uint32_t NameAddr(int k) {
    return NAME_BASE + static_cast<uint32_t>(k) * 0x100;
}
inline uint32_t StackAddr(int k) {
    return STACK_BASE + static_cast<uint32_t>(k) * 0x1000;
}

struct Task {
    uint32_t address = 0;
    uint32_t pNext = 0;
    uint32_t pStack = 0;
    uint32_t timeout = 0;
    uint8_t stat = 0;
    uint32_t priority = 0;
    uint32_t events = 0;
    uint32_t name = 0;  // address of the name, 0 for none
    uint32_t numActivations = 0;
    uint32_t stackSize = 0;
    uint32_t pStackBot = 0;
};

// SetFullLayout (kernel_layout.h) sets every member record and the kernel
// globals in OS_Global. SetSymbolGlobals keeps those members and puts the
// globals in separate OS_p... symbols at the given addresses.
void SetSymbolGlobals(uint32_t current, uint32_t active, uint32_t list, uint32_t time);

void WriteTask(fake::FakeHost& host, const Task& task);
void WriteGlobals(fake::FakeHost& host, uint32_t current, uint32_t list);

// n tasks "Task0".. chained from TaskAddr(0), each with a 256-byte stack of
// which the first 200 bytes hold the fill pattern. Sets the list head and
// the current task (task 0). Returns the tasks as written.
std::vector<Task> WriteChain(fake::FakeHost& host, int n);

// A fresh plug-in on an installed fake host with the full layout.
class KernelTest : public testing::Test {
  protected:
    void SetUp() override {
        fake::ResetPlugin();
        host.Install();
        SetFullLayout();
    }
    void TearDown() override {
        PLAT_SetClockForTest(nullptr);
        fake::ResetPlugin();
    }
    fake::FakeHost host;
};

// "ReadMemory(0x...,n)" as the fake logs it.
std::string Read(uint32_t address, uint32_t count);
// "*((char*)0x...)" for the character at address.
std::string CharAt(uint32_t address);

}  // namespace kernel

#endif

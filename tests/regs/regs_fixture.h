// SPDX-License-Identifier: Apache-2.0
// Shared set-up for the register tests: a fake host, snapshot records built
// in place as the snapshot would, and frames whose words are all distinct.
#ifndef VELTO_TESTS_REGS_REGS_FIXTURE_H
#define VELTO_TESTS_REGS_REGS_FIXTURE_H

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>

#include "discovery/discovery.h"
#include "plugin/state.h"
#include "regs/regs.h"
#include "tests/support/fake_host.h"

namespace regs_test {

constexpr uint32_t STACK = 0x20001000;  // saved stack pointer of the default task
constexpr uint32_t TASK_ID = 0x20000100;

// The word the frame at STACK holds in slot i: distinct, odd, bit 4 set.
constexpr uint32_t Word(int slot) {
    return 0xC0000011u + 0x100u * static_cast<uint32_t>(slot);
}

class RegsTest : public testing::Test {
  protected:
    void SetUp() override {
        fake::ResetPlugin();
        host.Install();
    }
    void TearDown() override { fake::ResetPlugin(); }  // releases the records

    // Appends a zeroed record as the snapshot allocates it; returns its index.
    int AddTask(uint32_t id, uint32_t pStack) {
        auto* record = static_cast<TASK_INFO*>(std::calloc(1, sizeof(TASK_INFO)));
        record->id = id;
        record->pStack = pStack;
        const int index = pluginState.taskCount++;
        pluginState.tasks[index] = record;
        return index;
    }

    // Fills words slots of the frame at sp with Word(i).
    void WriteFrame(uint32_t sp, int words) {
        for (int i = 0; i < words; ++i) {
            host.WriteU32(sp + 4u * static_cast<uint32_t>(i), Word(i));
        }
    }

    // Port group as discovery leaves it; a switch range of [start, end].
    static void SetPort(uint32_t portId, uint32_t osVersion, uint32_t portSymbolAddr = 0x00008000,
                        uint32_t switchStart = 0x00008000, uint32_t switchEnd = 0x00008004) {
        pluginState.portId = portId;
        pluginState.osVersion = osVersion;
        pluginState.portSymbolAddr = portSymbolAddr;
        pluginState.switchStart = switchStart;
        pluginState.switchEnd = switchEnd;
    }

    fake::FakeHost host;
};

}  // namespace regs_test

#endif

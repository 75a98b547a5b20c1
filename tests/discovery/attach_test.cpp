// SPDX-License-Identifier: Apache-2.0
// RTOS_Attach as the host sees it: the order of its calls, its refusal of an
// incompatible table, and what RTOS_Init keeps of its results.
#include <cstring>
#include <vector>

#include "tests/discovery/kernel_fixture.h"

namespace discovery_test {
namespace {

// Runs RTOS_Attach against a fake host that records each call, then looks at pluginState and at
// the warnings printed. The tests fix the exact sequence of look-ups, show that a table with a
// missing entry is refused before any host call, and show which results RTOS_Init clears. Each
// starts from the reset state of DiscoveryTest::SetUp, whose own calls are already dropped from
// the record.
TEST_F(DiscoveryTest, AttachAsksTheHostInItsFixedOrder) {
    AddKernel();
    EXPECT_EQ(RTOS_Attach(), 0);

    std::vector<std::string> expected = {
        "GetSymbolInfo(OS_ChangeTask_VFP)", "GetSymbolInfo(OS_ChangeTask_STD)",
        "GetSymbolInfo(OS_ChangeTask)",     "Evaluate(sizeof(OS_TASK_STRUCT),4)",
        "GetSymbolInfo(OS_Switch)",         "GetSymbolInfo(OS_Switch_End)",
        "GetSymbolInfo(OS_Global)",
    };
    for (const std::string& member : kMembers) {
        expected.push_back("GetSymbolInfo(OS_TASK_STRUCT," + member + ")");
    }
    for (const char* member : {"pCurrentTask", "pActiveTask", "pTask", "Time"}) {
        expected.push_back(std::string("GetSymbolInfo(OS_GLOBAL_STRUCT,") + member + ")");
    }
    // The Cortex-M3 probe is the second; the walk stops there.
    expected.push_back("GetSymbolInfo(OS_SwitchAfterISR_CortexM4F)");
    expected.push_back("GetSymbolInfo(OS_SwitchAfterISR_CortexM3)");
    expected.push_back("Evaluate(OS_Version,4)");
    EXPECT_EQ(host.CallTexts(), expected);

    const PLUGIN_STATE& s = pluginState;
    EXPECT_STREQ(s.taskTypeName, "OS_TASK_STRUCT");
    EXPECT_EQ(s.osGlobalAddr, 0x20000100u);
    EXPECT_EQ(s.useOsGlobal, 1u);
    EXPECT_EQ(s.portId, static_cast<uint32_t>(PORT_CORTEX_M3));
    // The symbol is 0x08000401 in the fixture; the Thumb bit is cleared.
    EXPECT_EQ(s.portSymbolAddr, 0x08000400u);
    EXPECT_EQ(s.osVersion, 42200u);
    EXPECT_EQ(s.switchStart, 0x08000500u);
    EXPECT_EQ(s.switchEnd, 0x08000540u);
    EXPECT_EQ(s.refreshPending, 1u);
}

TEST_F(DiscoveryTest, CleanKernelAttachesSilently) {
    AddKernel();
    EXPECT_EQ(fake::CaptureStdout([] { EXPECT_EQ(RTOS_Attach(), 0); }), "");
}

TEST_F(DiscoveryTest, IncompatibleTableRefusesAttachAndChangesNothing) {
    AddKernel();
    DEBUGGER_API api = host.Api();
    // One null entry is enough to make the table incompatible, even one named unused16.
    api.unused16 = nullptr;
    PLUGIN_SetAPI(&api);
    // Values that a successful attach would replace, with 1, PORT_CORTEX_M3 and 42200, so that any
    // write shows in the comparison below.
    pluginState.refreshPending = 0;
    pluginState.portId = PORT_CORTEX_M4F;
    pluginState.osVersion = 1234;

    std::vector<unsigned char> before(sizeof pluginState);
    std::memcpy(before.data(), static_cast<const void*>(&pluginState), before.size());
    const std::string out = fake::CaptureStdout([] { EXPECT_EQ(RTOS_Attach(), -1); });

    EXPECT_EQ(out, "Warning: incompatible debugger API");
    // The table is checked before the host is asked anything.
    EXPECT_TRUE(host.CallTexts().empty());
    EXPECT_EQ(std::memcmp(before.data(), static_cast<const void*>(&pluginState), before.size()), 0);
}

TEST_F(DiscoveryTest, InitClearsTheLookUpsAndKeepsPortAndSwitchList) {
    AddKernel();
    ASSERT_EQ(RTOS_Attach(), 0);
    const PLUGIN_STATE& s = pluginState;
    // Copies, because s refers to the live state that RTOS_Init is about to change.
    SWITCH_INFO listBefore = s.switchInfo;
    const uint32_t osSwitchSize = s.osSwitch.size;

    RTOS_Init();

    for (const MEMBER_INFO& record : s.members) {
        EXPECT_TRUE(IsZero(record));
    }
    for (const MEMBER_INFO& record : s.globals) {
        EXPECT_TRUE(IsZero(record));
    }
    EXPECT_EQ(s.osGlobalAddr, 0u);
    EXPECT_EQ(s.osSwitch.address, 0u);
    EXPECT_EQ(s.osSwitchEnd.address, 0u);
    // Of these two records only the address is cleared; the size from the attach remains.
    EXPECT_EQ(s.osSwitch.size, osSwitchSize);
    EXPECT_EQ(s.osVersion, 0u);

    EXPECT_STREQ(s.taskTypeName, "OS_TASK_STRUCT");
    EXPECT_EQ(s.useOsGlobal, 1u);
    // Still set, so the refresh asked for by the attach is not lost.
    EXPECT_EQ(s.refreshPending, 1u);
    EXPECT_EQ(s.portId, static_cast<uint32_t>(PORT_CORTEX_M3));
    EXPECT_EQ(s.portSymbolAddr, 0x08000400u);
    EXPECT_EQ(s.switchStart, 0x08000500u);
    EXPECT_EQ(s.switchEnd, 0x08000540u);
    SWITCH_INFO listAfter{};
    // Read through the entry point as well, so the list must be unchanged as the debugger gets it.
    EXPECT_EQ(RTOS_GetSwitchInfo(&listAfter), 0);
    EXPECT_EQ(std::memcmp(&listAfter, &listBefore, sizeof listAfter), 0);
    EXPECT_EQ(listAfter.count, 1u);
}

}  // namespace
}  // namespace discovery_test

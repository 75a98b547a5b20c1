// SPDX-License-Identifier: Apache-2.0
// The task-switch functions handed to the host, the PC range of the
// task-switch code and the saved-PC test, by port and version.
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "tests/discovery/kernel_fixture.h"

namespace discovery_test {
namespace {

// Checks what an attach works out about the kernel's task switch: the function addresses that
// RTOS_GetSwitchInfo hands out, and the PC range that TARGET_TestSwitchPc compares a PC with. The
// range depends on the port, the probe address, the version and, for M3 and M4F from 42200 on, the
// OS_Switch and OS_Switch_End symbols, so the range cases go through a whole RTOS_Attach. The
// answer of the PC test depends on the port too: the Cortex-M cases give 0 inside the range, the
// ARM cases give 1 at its start address alone.
TEST_F(DiscoveryTest, SwitchFunctionsFillSlotsInListOrder) {
    host.SetSymbol("OS_ChangeTask_STD", 0x08000601, 2);
    host.SetSymbol("OS_ChangeTask", 0x08000701, 2);
    // OS_ChangeTask_VFP is absent and leaves no gap: the next function found takes slot 0. All
    // three names are looked up, whether or not an earlier one was found.
    EXPECT_EQ(TARGET_FindSwitchFunctions(), 0);
    const SWITCH_INFO& info = pluginState.switchInfo;
    EXPECT_EQ(info.count, 2u);
    EXPECT_EQ(info.address[0], 0x08000601u);  // bit 0 kept
    EXPECT_EQ(info.address[1], 0x08000701u);
    EXPECT_EQ(host.CallTexts(), (std::vector<std::string>{"GetSymbolInfo(OS_ChangeTask_VFP)",
                                                          "GetSymbolInfo(OS_ChangeTask_STD)",
                                                          "GetSymbolInfo(OS_ChangeTask)"}));
}

TEST_F(DiscoveryTest, GetSwitchInfoCopiesEverySlotAlsoStaleOnes) {
    host.SetSymbol("OS_ChangeTask_VFP", 0x100, 2);
    host.SetSymbol("OS_ChangeTask_STD", 0x200, 2);
    host.SetSymbol("OS_ChangeTask", 0x300, 2);
    ASSERT_EQ(RTOS_Attach(), 0);
    // An attach with three functions fills slots 0 to 2, so a mark in the last slot shows that a
    // later attach leaves it alone and that the copy reaches the end of the array.
    pluginState.switchInfo.address[15] = 0xABCD;

    // A later attach on a target with one function lowers the count only.
    host.SetSymbol("OS_ChangeTask_VFP", 0, 0);
    host.SetSymbol("OS_ChangeTask_STD", 0, 0);
    ASSERT_EQ(RTOS_Attach(), 0);

    SWITCH_INFO out;
    // The fill makes sure that the zeros expected in slots 3 to 14 were copied and were not there
    // by chance.
    std::memset(&out, 0xEE, sizeof out);
    EXPECT_EQ(RTOS_GetSwitchInfo(&out), 0);
    EXPECT_EQ(out.count, 1u);
    EXPECT_EQ(out.address[0], 0x300u);
    // Slots 1 and 2 still hold the first attach's 0x200 and 0x300, as the second wrote slot 0
    // only. A reader must go by count.
    EXPECT_EQ(out.address[1], 0x200u);
    EXPECT_EQ(out.address[2], 0x300u);
    for (int k = 3; k < 15; ++k) {
        EXPECT_EQ(out.address[k], 0u) << "slot " << k;
    }
    EXPECT_EQ(out.address[15], 0xABCDu);
}

TEST_F(DiscoveryTest, GetSwitchInfoNeedsNoHost) {
    fake::ResetPlugin();  // not even a host table
    SWITCH_INFO out;
    std::memset(&out, 0xEE, sizeof out);
    const std::string printed = fake::CaptureStdout([&] {
        EXPECT_EQ(RTOS_GetSwitchInfo(&out), 0);
        EXPECT_EQ(RTOS_GetSwitchInfo(nullptr), -1);
    });
    EXPECT_EQ(printed, "");
    // The answer comes from pluginState alone, so it can be asked for before any attach.
    EXPECT_TRUE(host.CallTexts().empty());
    EXPECT_EQ(out.count, 0u);
    for (const uint32_t slot : out.address) {
        EXPECT_EQ(slot, 0u);
    }
}

struct RangeCase {
    const char* label;
    // Null sets no probe symbol, which leads to the ARM fallback with address 0.
    const char* probe;
    uint32_t probeAddr;
    // When false, OS_Version is not set on the host and the version stays 0 from RTOS_Init.
    bool versionKnown;
    uint32_t version;
    uint32_t osSwitch;  // 0: absent
    uint32_t osSwitchEnd;
    uint32_t start;
    uint32_t end;
    std::vector<std::pair<uint32_t, int>> pcTests;  // pc, TARGET_TestSwitchPc
};

TEST_F(DiscoveryTest, SwitchRangeAndPcTestByPortAndVersion) {
    // A and B lie beyond P + 16, so a range taken from the wrong source cannot match by accident.
    constexpr uint32_t P = 0x08000400;
    constexpr uint32_t A = 0x08000500;
    constexpr uint32_t B = 0x08000540;
    // M3 and M4F take OS_Switch to OS_Switch_End from 42200 on, if both exist, with bit 0 kept;
    // otherwise the range is the probe address and 4 bytes more. ARM moves the start 12 bytes on
    // from 38802: P gives P + 12 to P + 16. The sum wraps at 32 bits, so 0xFFFFFFFF + 12 gives 11,
    // and the end is 15.
    const RangeCase cases[] = {
        {"M3 at 42200 uses OS_Switch..OS_Switch_End",
         "OS_SwitchAfterISR_CortexM3",
         P,
         true,
         42200,
         A,
         B,
         A,
         B,
         {{A, 0}, {B, 0}, {A - 2, 1}, {B + 2, 1}, {A + 0x20, 0}}},
        {"M3 at 42199 uses the probe",
         "OS_SwitchAfterISR_CortexM3",
         P,
         true,
         42199,
         A,
         B,
         P,
         P + 4,
         {{P, 0}, {P + 4, 0}, {P - 2, 1}, {P + 6, 1}, {A, 1}}},
        {"M below 42200",
         "OS_SwitchAfterISR_CortexM",
         P + 1,
         true,
         40000,
         A,
         B,
         P,
         P + 4,
         {{P + 4, 0}, {P + 5, 1}}},
        {"M4F at 42200 without OS_Switch_End",
         "OS_SwitchAfterISR_CortexM4F",
         P,
         true,
         42200,
         A,
         0,
         P,
         P + 4,
         {{A, 1}, {P + 2, 0}}},
        {"M4F at 42200 without OS_Switch",
         "OS_SwitchAfterISR_CortexM4F",
         P,
         true,
         42200,
         0,
         B,
         P,
         P + 4,
         {{B, 1}}},
        {"M4F switch range taken as it comes",
         "OS_SwitchAfterISR_CortexM4F",
         P,
         true,
         50000,
         A + 1,
         B + 1,
         A + 1,
         B + 1,
         {{A, 1}, {A + 1, 0}, {B + 1, 0}, {B + 2, 1}}},
        {"ARM at 38801",
         "OS_SwitchAfterISR_ARM",
         P,
         true,
         38801,
         0,
         0,
         P,
         P + 4,
         {{P, 1}, {P + 12, 0}, {P + 2, 0}}},
        {"ARM at 38802",
         "OS_SwitchAfterISR_ARM",
         P,
         true,
         38802,
         0,
         0,
         P + 12,
         P + 16,
         {{P, 0}, {P + 12, 1}, {P + 16, 0}}},
        {"ARM at 42200 ignores OS_Switch",
         "OS_SwitchAfterISR_ARM",
         P,
         true,
         42200,
         A,
         B,
         P + 12,
         P + 16,
         {{A, 0}, {P + 12, 1}}},
        {"ARM with unknown version",
         "OS_SwitchAfterISR_ARM",
         P,
         false,
         0,
         0,
         0,
         P,
         P + 4,
         {{P, 1}, {P + 12, 0}}},
        {"ARM fallback without probe", nullptr, 0, true, 38802, 0, 0, 12, 16, {{12, 1}, {0, 0}}},
        {"ARM at all ones wraps",
         "OS_SwitchAfterISR_ARM",
         0xFFFFFFFF,
         true,
         38802,
         0,
         0,
         11,
         15,
         {{11, 1}, {0xFFFFFFFF, 0}}},
    };
    for (const RangeCase& c : cases) {
        SCOPED_TRACE(c.label);
        // A new host for each case keeps symbols of the case before from being found.
        fake::FakeHost target;
        target.Install();
        // A failed version read keeps the old value. Without this reset the unknown-version case
        // would inherit 42200 from the row above it and start at P + 12 instead of P.
        RTOS_Init();
        if (c.probe != nullptr) {
            target.SetSymbol(c.probe, c.probeAddr, 4);
        }
        if (c.versionKnown) {
            target.SetExpressionU32("OS_Version", c.version);
        }
        if (c.osSwitch != 0) {
            target.SetSymbol("OS_Switch", c.osSwitch, 2);
        }
        if (c.osSwitchEnd != 0) {
            target.SetSymbol("OS_Switch_End", c.osSwitchEnd, 2);
        }
        // Cases without a probe or version print warnings, which are not under test here.
        fake::CaptureStdout([] { ASSERT_EQ(RTOS_Attach(), 0); });

        EXPECT_EQ(pluginState.switchStart, c.start);
        EXPECT_EQ(pluginState.switchEnd, c.end);
        // Both ends belong to the range on Cortex-M: A and B give 0, while A - 2 and B + 2 give 1.
        for (const auto& [pc, expected] : c.pcTests) {
            EXPECT_EQ(TARGET_TestSwitchPc(pc), expected) << "pc " << std::hex << pc;
        }
    }
}

TEST_F(DiscoveryTest, PcTestOfAnUnknownPortIsAlwaysOne) {
    // Set by hand, because detection falls back to ARM when it finds no probe.
    pluginState.portId = PORT_UNKNOWN;
    pluginState.switchStart = 0x100;
    pluginState.switchEnd = 0x200;
    // Below, at the start, inside and at the end: the range has no say for this port.
    for (const uint32_t pc : {0x0u, 0x100u, 0x180u, 0x200u}) {
        EXPECT_EQ(TARGET_TestSwitchPc(pc), 1);
    }
}

}  // namespace
}  // namespace discovery_test

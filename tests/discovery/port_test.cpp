// SPDX-License-Identifier: Apache-2.0
// Port detection by probe symbols, and the kernel version read.
#include <string>
#include <vector>

#include "tests/discovery/kernel_fixture.h"

namespace discovery_test {
namespace {

// Runs port detection and the version read against a fake host whose symbols and expressions each
// test sets, then checks the fields left in the global pluginState, the calls that reached the
// host and the text printed. Detection asks for the probe symbols one after another and stops at
// the first hit, so the call list shows the table order as well as the result. The last test takes
// both steps through RTOS_Attach, where the port warning comes before the version warning.
const char kPortWarning[] = "Warning: could not determine Velto port.\n";
const char kVersionWarning[] = "Warning: could not determine Velto version.\n";

TEST_F(DiscoveryTest, FirstProbeInTableOrderWins) {
    host.SetSymbol("OS_SwitchAfterISR_CortexM", 0x08000200, 4);
    host.SetSymbol("OS_SwitchAfterISR_CortexM4F", 0x08000300, 4);
    // The M4F probe is looked up first, so it wins although the other symbol was set earlier and
    // has the lower address.
    EXPECT_EQ(fake::CaptureStdout([] { TARGET_DetectPort(); }), "");
    EXPECT_EQ(pluginState.portId, static_cast<uint32_t>(PORT_CORTEX_M4F));
    EXPECT_EQ(pluginState.portSymbolAddr, 0x08000300u);
    EXPECT_EQ(host.CallTexts(),
              (std::vector<std::string>{"GetSymbolInfo(OS_SwitchAfterISR_CortexM4F)"}));
}

TEST_F(DiscoveryTest, EachProbeNamesItsPort) {
    const struct {
        const char* probe;
        uint32_t port;
    } cases[] = {
        {"OS_SwitchAfterISR_CortexM3", PORT_CORTEX_M3},
        {"OS_SwitchAfterISR_CortexM", PORT_CORTEX_M},
        {"OS_SwitchAfterISR_ARM", PORT_ARM},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.probe);
        // Symbols stay set between passes; without this the CortexM3 probe of the first pass would
        // still be found ahead of CortexM in the second.
        for (const auto& other : cases) {
            host.SetSymbol(other.probe, 0, 0);  // address 0: absent
        }
        host.SetSymbol(c.probe, 0x100, 4);
        EXPECT_EQ(fake::CaptureStdout([] { TARGET_DetectPort(); }), "");
        EXPECT_EQ(pluginState.portId, c.port);
    }
}

TEST_F(DiscoveryTest, NoProbeFallsBackToArmWithOneWarning) {
    // An absent symbol may come back as zeros or with the outputs not written; detection must
    // reach the same result either way.
    for (const bool untouched : {false, true}) {
        SCOPED_TRACE(untouched ? "host leaves outputs" : "host writes zeros");
        host.SetLeaveAbsentUntouched(untouched);
        pluginState.portSymbolAddr = 0x1235;  // from an earlier attach
        pluginState.portId = PORT_CORTEX_M4F;
        // Otherwise the second pass would compare eight recorded calls with the four expected.
        host.ClearCalls();
        EXPECT_EQ(fake::CaptureStdout([] { TARGET_DetectPort(); }), kPortWarning);
        EXPECT_EQ(host.CallTexts(), (std::vector<std::string>{
                                        "GetSymbolInfo(OS_SwitchAfterISR_CortexM4F)",
                                        "GetSymbolInfo(OS_SwitchAfterISR_CortexM3)",
                                        "GetSymbolInfo(OS_SwitchAfterISR_CortexM)",
                                        "GetSymbolInfo(OS_SwitchAfterISR_ARM)",
                                    }));
        EXPECT_EQ(pluginState.portId, static_cast<uint32_t>(PORT_ARM));
        EXPECT_EQ(pluginState.portSymbolAddr, 0u);
    }
}

TEST_F(DiscoveryTest, ProbeAddressLosesBitZeroExceptAllOnes) {
    const struct {
        uint32_t found;
        uint32_t stored;
    } cases[] = {
        {0x08000401, 0x08000400}, {0x08000400, 0x08000400}, {0x00000001, 0x00000000},
        {0xFFFFFFFF, 0xFFFFFFFF}, {0xFFFFFFFD, 0xFFFFFFFC},
    };
    for (const auto& c : cases) {
        // Bit 0 is dropped, so 0x08000401 is stored as 0x08000400. Only 0xFFFFFFFF is exempt:
        // 0xFFFFFFFD still becomes 0xFFFFFFFC.
        SCOPED_TRACE(c.found);
        host.SetSymbol("OS_SwitchAfterISR_ARM", c.found, 4);
        TARGET_DetectPort();
        EXPECT_EQ(pluginState.portSymbolAddr, c.stored);
        EXPECT_EQ(pluginState.portId, static_cast<uint32_t>(PORT_ARM));
    }
}

TEST_F(DiscoveryTest, VersionIsReadOrWarnedAbout) {
    host.SetExpressionU32("OS_Version", 38802);
    EXPECT_EQ(fake::CaptureStdout([] { TARGET_ReadVersion(); }), "");
    EXPECT_EQ(pluginState.osVersion, 38802u);
    EXPECT_EQ(host.CallTexts(), (std::vector<std::string>{"Evaluate(OS_Version,4)"}));

    // A failed read keeps what the version held, also when the host wrote
    // bytes before it reported the failure.
    for (const int result : {0, -1}) {
        SCOPED_TRACE(result);
        host.SetExpressionFailure("OS_Version", result);
        EXPECT_EQ(fake::CaptureStdout([] { TARGET_ReadVersion(); }), kVersionWarning);
        EXPECT_EQ(pluginState.osVersion, 38802u);
        // Read straight into osVersion, these two bytes would overwrite part of 38802.
        host.SetExpressionWithResult("OS_Version", {0x11, 0x22}, result);
        EXPECT_EQ(fake::CaptureStdout([] { TARGET_ReadVersion(); }), kVersionWarning);
        EXPECT_EQ(pluginState.osVersion, 38802u);
    }
    // The kept version lasts until the next init, which sets it back to 0.
    RTOS_Init();
    EXPECT_EQ(pluginState.osVersion, 0u);
}

TEST_F(DiscoveryTest, BareTargetAttachesWithBothWarnings) {
    const std::string out = fake::CaptureStdout([] { EXPECT_EQ(RTOS_Attach(), 0); });
    EXPECT_EQ(out, std::string(kPortWarning) + kVersionWarning);
    EXPECT_STREQ(pluginState.taskTypeName, "OS_TASK");
    EXPECT_EQ(pluginState.portId, static_cast<uint32_t>(PORT_ARM));
    EXPECT_EQ(pluginState.osVersion, 0u);
    // With no probe the address is 0, and version 0 adds no offset, so the range is 0 to 4.
    EXPECT_EQ(pluginState.switchStart, 0u);
    EXPECT_EQ(pluginState.switchEnd, 4u);
    EXPECT_EQ(pluginState.switchInfo.count, 0u);
    EXPECT_EQ(pluginState.refreshPending, 1u);
}

}  // namespace
}  // namespace discovery_test

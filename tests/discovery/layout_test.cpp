// SPDX-License-Identifier: Apache-2.0
// Layout discovery: the task type name, the member and kernel-global look-ups
// and their size limits with the exact warnings.
#include <cstring>
#include <string>
#include <vector>

#include "tests/discovery/kernel_fixture.h"

namespace discovery_test {
namespace {

// Runs TARGET_DiscoverLayout, directly or through RTOS_Attach, on debug information that each test
// scripts in the fake host. It checks the records left in pluginState and the exact text of the
// warnings on standard output. Three orders matter and differ: that of the look-ups, that of the
// size tests, and that of the record indexes. Records live in global state, so what one discovery
// finds may remain for the next until RTOS_Init clears it.
std::string MemberWarning(const std::string& name) {
    return "Warning: size of symbol '" + name + "' differs from expected size\n";
}

std::vector<std::string> MemberLookUps(const fake::FakeHost& host) {
    std::vector<std::string> texts;
    for (const std::string& text : host.CallTexts("GetSymbolInfo")) {
        // A comma marks a look-up of a member within a type; plain symbols have none. Those of the
        // kernel's global structure are left out, which leaves the task members.
        if (text.find(',') != std::string::npos &&
            text.find("OS_GLOBAL_STRUCT") == std::string::npos) {
            texts.push_back(text);
        }
    }
    return texts;
}

struct TypeNameCase {
    const char* label;
    int result;     // what Evaluate returns
    uint32_t size;  // the value it writes, when result is not below 0
    const char* expected;
};

// The name depends on the value as well as the result: 68 is accepted even with result 0, while a
// size of 0 or a negative result falls back to OS_TASK.
TEST_F(DiscoveryTest, TaskTypeNameFollowsTheSizeofExpression) {
    const TypeNameCase cases[] = {
        {"size 68", 4, 68, "OS_TASK_STRUCT"},
        {"size 68 reported as result 0", 0, 68, "OS_TASK_STRUCT"},
        {"size 0", 4, 0, "OS_TASK"},
        {"negative result", -1, 0, "OS_TASK"},
    };
    for (const TypeNameCase& c : cases) {
        SCOPED_TRACE(c.label);
        if (c.result >= 0) {
            // The size goes into the lowest byte only, so a case can use sizes up to 255.
            host.SetExpressionWithResult("sizeof(OS_TASK_STRUCT)",
                                         {static_cast<uint8_t>(c.size), 0, 0, 0}, c.result);
        } else {
            host.SetExpressionFailure("sizeof(OS_TASK_STRUCT)", c.result);
        }
        // Filled with X so that old text left behind the new name would show.
        std::memset(pluginState.taskTypeName, 'X', sizeof pluginState.taskTypeName);
        host.ClearCalls();
        EXPECT_EQ(TARGET_DiscoverLayout(), 0);

        EXPECT_STREQ(pluginState.taskTypeName, c.expected);
        const size_t used = std::strlen(c.expected);
        // Starts at the terminator: the whole rest of the buffer must be zero, not just the byte
        // that ends the string.
        for (size_t i = used; i < sizeof pluginState.taskTypeName; ++i) {
            EXPECT_EQ(pluginState.taskTypeName[i], '\0') << "byte " << i;
        }
        std::vector<std::string> expected;
        for (const std::string& member : kMembers) {
            expected.push_back("GetSymbolInfo(" + std::string(c.expected) + "," + member + ")");
        }
        // All members are asked for under the chosen name, though this host knows none of them.
        EXPECT_EQ(MemberLookUps(host), expected);
    }
}

TEST_F(DiscoveryTest, OversizedMembersWarnInTestOrderAndAreCut) {
    AddTaskType("OS_TASK");
    for (const std::string& member : kMembers) {
        // 9 bytes is more than any member may have, so each one warns. Offset 8 is the same for
        // all, to show below that cutting the size leaves the offset alone.
        host.SetMember("OS_TASK", member, 8, 9);
    }
    const std::string out = fake::CaptureStdout([] { TARGET_DiscoverLayout(); });

    // Tested in this order, which differs from the look-up order.
    std::string expected;
    // The warning spells _pStackBot with an underscore, though the look-up uses pStackBot. pPrev
    // is tested second but looked up eighth.
    for (const char* name : {"pNext", "pPrev", "pStack", "Timeout", "Stat", "Priority", "Events",
                             "EventMask", "Name", "NumActivations", "NumPreemptions", "StackSize",
                             "_pStackBot", "ExecTotal", "ExecLast", "Load", "Id"}) {
        expected += MemberWarning(std::string("OS_TASK.") + name);
    }
    EXPECT_EQ(out, expected);
    // The record indexes follow the order of kMembers, so one index serves for both.
    for (int id = 0; id < MEMBER_COUNT; ++id) {
        SCOPED_TRACE(kMembers[id]);
        // The limit is 1 byte for Stat and 4 for the others.
        EXPECT_EQ(pluginState.members[id].size, id == MEMBER_STAT ? 1u : 4u);
        EXPECT_EQ(pluginState.members[id].offset, 8u);
    }
}

TEST_F(DiscoveryTest, SizesWithinTheirMaximumStaySilently) {
    AddTaskType();
    host.SetMember("OS_TASK_STRUCT", "Priority", 16, 2);
    host.SetMember("OS_TASK_STRUCT", "Stat", 12, 1);
    host.SetMember("OS_TASK_STRUCT", "Timeout", 8, 4);
    EXPECT_EQ(fake::CaptureStdout([] { TARGET_DiscoverLayout(); }), "");
    // The limits are upper bounds: a 2-byte priority stays at 2 and is not widened to 4.
    EXPECT_EQ(pluginState.members[MEMBER_PRIORITY].size, 2u);
    EXPECT_EQ(pluginState.members[MEMBER_STAT].size, 1u);
    EXPECT_EQ(pluginState.members[MEMBER_TIMEOUT].size, 4u);
}

TEST_F(DiscoveryTest, EachAttachWarnsAgainOnce) {
    AddKernel();
    host.SetMember("OS_TASK_STRUCT", "pNext", 0, 8);
    host.SetMember("OS_TASK_STRUCT", "Stat", 12, 2);
    const std::string once =
        MemberWarning("OS_TASK_STRUCT.pNext") + MemberWarning("OS_TASK_STRUCT.Stat");
    EXPECT_EQ(fake::CaptureStdout([] { RTOS_Attach(); }), once);
    // The first attach has cut the sizes to 4 and 1, but the second looks them up again, gets 8
    // and 2, and so warns again.
    EXPECT_EQ(fake::CaptureStdout([] { RTOS_Attach(); }), once);
    EXPECT_EQ(pluginState.members[MEMBER_PNEXT].size, 4u);
    EXPECT_EQ(pluginState.members[MEMBER_STAT].size, 1u);
}

TEST_F(DiscoveryTest, MissingLinkAndStackPointerTakeTheirDefaults) {
    // A type without members: every look-up finds nothing.
    host.SetExpressionU32("sizeof(OS_TASK_STRUCT)", 8);
    EXPECT_EQ(fake::CaptureStdout([] { TARGET_DiscoverLayout(); }), "");
    const MEMBER_INFO& next = pluginState.members[MEMBER_PNEXT];
    const MEMBER_INFO& stack = pluginState.members[MEMBER_PSTACK];
    // The defaults put the link at offset 0 and the stack pointer right after it at 4, each 4
    // bytes wide.
    EXPECT_EQ(next.offset, 0u);
    EXPECT_EQ(next.size, 4u);
    EXPECT_EQ(stack.offset, 4u);
    EXPECT_EQ(stack.size, 4u);
    // From the third member on there is no default, and the records stay zero.
    for (int id = MEMBER_TIMEOUT; id < MEMBER_COUNT; ++id) {
        EXPECT_TRUE(IsZero(pluginState.members[id])) << kMembers[id];
    }
}

TEST_F(DiscoveryTest, KernelGlobalsThroughOsGlobal) {
    AddTaskType();
    AddOsGlobal();
    host.SetMember("OS_GLOBAL_STRUCT", "pActiveTask", 4, 8);
    host.SetMember("OS_GLOBAL_STRUCT", "Time", 12, 6);
    const std::string out = fake::CaptureStdout([] { TARGET_DiscoverLayout(); });

    // Only sizes above 4 are reported, here 8 and 6, and the names come without the structure's.
    EXPECT_EQ(out, MemberWarning("pActiveTask") + MemberWarning("Time"));
    EXPECT_EQ(pluginState.osGlobalAddr, 0x20000100u);
    EXPECT_EQ(pluginState.useOsGlobal, 1u);
    const MEMBER_INFO* g = pluginState.globals;
    EXPECT_EQ(g[GLOBAL_CURRENT_TASK].offset, 0u);
    EXPECT_EQ(g[GLOBAL_ACTIVE_TASK].offset, 4u);
    EXPECT_EQ(g[GLOBAL_ACTIVE_TASK].size, 4u);
    EXPECT_EQ(g[GLOBAL_TASK_LIST].offset, 8u);
    EXPECT_EQ(g[GLOBAL_TIME].offset, 12u);
    EXPECT_EQ(g[GLOBAL_TIME].size, 4u);
    for (const MEMBER_INFO& record : pluginState.globals) {
        // The base is kept once, in osGlobalAddr, and the records hold offsets: Time is at
        // 0x20000100 + 12 = 0x2000010C.
        EXPECT_EQ(record.address, 0u);
    }
}

TEST_F(DiscoveryTest, KernelGlobalsThroughTheirOwnSymbols) {
    AddTaskType();
    // Without OS_Global each variable has a symbol of its own. Three are wider than 4 bytes;
    // pActiveTask fits and must not be reported.
    host.SetSymbol("OS_pCurrentTask", 0x20000010, 8);
    host.SetSymbol("OS_pActiveTask", 0x20000014, 4);
    host.SetSymbol("OS_pTask", 0x20000018, 6);
    host.SetSymbol("OS_Time", 0x2000001C, 5);
    const std::string out = fake::CaptureStdout([] { TARGET_DiscoverLayout(); });

    // Looked up task list first, tested current task first.
    const std::vector<std::string> calls = host.CallTexts("GetSymbolInfo");
    // These look-ups are the last ones made, so the end of the record is enough.
    const std::vector<std::string> tail(calls.end() - 4, calls.end());
    EXPECT_EQ(tail, (std::vector<std::string>{
                        "GetSymbolInfo(OS_pTask)", "GetSymbolInfo(OS_pActiveTask)",
                        "GetSymbolInfo(OS_pCurrentTask)", "GetSymbolInfo(OS_Time)"}));
    EXPECT_EQ(out, MemberWarning("pCurrentTask") + MemberWarning("pTask") + MemberWarning("Time"));
    EXPECT_EQ(pluginState.useOsGlobal, 0u);
    const MEMBER_INFO* g = pluginState.globals;
    EXPECT_EQ(g[GLOBAL_CURRENT_TASK].address, 0x20000010u);
    EXPECT_EQ(g[GLOBAL_ACTIVE_TASK].address, 0x20000014u);
    EXPECT_EQ(g[GLOBAL_TASK_LIST].address, 0x20000018u);
    EXPECT_EQ(g[GLOBAL_TIME].address, 0x2000001Cu);
    for (const MEMBER_INFO& record : pluginState.globals) {
        EXPECT_EQ(record.size, 4u);
        // The counterpart of the case with OS_Global: here the address locates the variable and
        // the offset is 0.
        EXPECT_EQ(record.offset, 0u);
    }
}

TEST_F(DiscoveryTest, LookUpsThatFindNothingKeepTheRecords) {
    // A host that writes nothing for what the target lacks: the records keep
    // what they held, defaults apply only to a size that is still 0.
    host.SetLeaveAbsentUntouched(true);
    host.SetExpressionU32("sizeof(OS_TASK_STRUCT)", 8);
    // The fields are address, offset and size. Offsets 12 and 20 differ from any default, so it
    // shows whether they were kept.
    pluginState.members[MEMBER_PNEXT] = {0, 12, 4};
    pluginState.members[MEMBER_TIMEOUT] = {0, 20, 4};
    pluginState.members[MEMBER_STAT] = {0, 24, 2};
    pluginState.globals[GLOBAL_TASK_LIST] = {0x20000040, 0, 4};
    pluginState.osSwitch = {0x08000500, 0, 2};

    const std::string out = fake::CaptureStdout([] { TARGET_DiscoverLayout(); });

    // The size test covers kept records too: the old 2 for Stat is over its limit of 1, so it
    // warns and is cut.
    EXPECT_EQ(out, MemberWarning("OS_TASK_STRUCT.Stat"));
    EXPECT_EQ(pluginState.members[MEMBER_PNEXT].offset, 12u);
    EXPECT_EQ(pluginState.members[MEMBER_TIMEOUT].offset, 20u);
    EXPECT_EQ(pluginState.members[MEMBER_STAT].size, 1u);
    // This record was not filled above, so its size is still 0 and the default applies.
    EXPECT_EQ(pluginState.members[MEMBER_PSTACK].offset, 4u);
    EXPECT_EQ(pluginState.globals[GLOBAL_TASK_LIST].address, 0x20000040u);
    EXPECT_EQ(pluginState.osSwitch.address, 0x08000500u);
    EXPECT_EQ(pluginState.useOsGlobal, 0u);

    // After RTOS_Init the same look-ups leave zeros.
    RTOS_Init();
    TARGET_DiscoverLayout();
    // The default now, no longer the 12 kept before.
    EXPECT_EQ(pluginState.members[MEMBER_PNEXT].offset, 0u);
    EXPECT_TRUE(IsZero(pluginState.members[MEMBER_TIMEOUT]));
    EXPECT_TRUE(IsZero(pluginState.globals[GLOBAL_TASK_LIST]));
    EXPECT_EQ(pluginState.osSwitch.address, 0u);
}

}  // namespace
}  // namespace discovery_test

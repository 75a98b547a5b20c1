// SPDX-License-Identifier: Apache-2.0
// The thread queries as the host calls them.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "plugin/state.h"
#include "tasks/tasks.h"
#include "tests/tasks/kernel_fixture.h"

namespace {

using kernel::TaskAddr;

// Exercises the thread queries against a task chain in fake memory. They share pluginState: while
// refreshPending is set, RTOS_GetNumThreads takes a new snapshot, and afterwards it answers from
// the stored one without a host call. RTOS_GetThreadInfo looks up that snapshot by index, so a
// counting query has to come first, whereas RTOS_GetCurrentThreadId reads the target anew.
// Clearing the call log between queries tells a stored answer from a fresh read.
class ThreadQueriesTest : public kernel::KernelTest {};

TEST_F(ThreadQueriesTest, OnlyTheFirstQueryAfterAttachWalks) {
    kernel::WriteChain(host, 3);
    pluginState.refreshPending = 1;
    EXPECT_EQ(RTOS_GetNumThreads(), 3);
    EXPECT_GT(host.CallCount("ReadMemory"), 0);
    host.ClearCalls();
    EXPECT_EQ(RTOS_GetNumThreads(), 3);
    EXPECT_TRUE(host.CallTexts().empty());
}

TEST_F(ThreadQueriesTest, CurrentThreadIdFirstClearsTheRefreshWithoutAWalk) {
    kernel::WriteChain(host, 3);
    pluginState.refreshPending = 1;
    EXPECT_EQ(RTOS_GetCurrentThreadId(), TaskAddr(0));
    EXPECT_EQ(pluginState.refreshPending, 0u);
    host.ClearCalls();
    EXPECT_EQ(RTOS_GetNumThreads(), 0);  // the old count until the next update
    EXPECT_TRUE(host.CallTexts().empty());
}

TEST_F(ThreadQueriesTest, CurrentThreadIdIsReadAfresh) {
    kernel::WriteChain(host, 2);
    pluginState.refreshPending = 1;
    RTOS_GetNumThreads();
    // Moves the current task in target memory without an update, so the live answer and the
    // snapshot must now differ.
    host.WriteU32(kernel::OS_GLOBAL, TaskAddr(1));
    EXPECT_EQ(RTOS_GetCurrentThreadId(), TaskAddr(1));
    EXPECT_EQ(pluginState.currentTask, TaskAddr(0));  // the snapshot's stays

    // Separate symbols: read at the record's address.
    kernel::SetSymbolGlobals(0x30000000, 0x30000004, 0x30000008, 0x3000000C);
    host.WriteU32(0x30000000, 0xCAFE0000);
    EXPECT_EQ(RTOS_GetCurrentThreadId(), 0xCAFE0000u);

    host.Unmap(0x30000000, 4);  // the read returns 0
    EXPECT_EQ(RTOS_GetCurrentThreadId(), 0u);
}

TEST_F(ThreadQueriesTest, ThreadInfo) {
    kernel::WriteChain(host, 3);
    pluginState.refreshPending = 1;
    ASSERT_EQ(RTOS_GetNumThreads(), 3);

    THREAD_INFO info;
    // The 0xAB fill makes the loop below meaningful: it passes only if the rest of the name field
    // is zeroed, not just its terminator written.
    std::memset(&info, 0xAB, sizeof info);
    EXPECT_EQ(RTOS_GetThreadInfo(1, &info), 0);
    EXPECT_EQ(info.id, TaskAddr(1));
    EXPECT_EQ(info.isCurrent, 0u);
    EXPECT_STREQ(info.name, "Task1");
    for (size_t i = std::strlen("Task1"); i < sizeof info.name; ++i) {
        ASSERT_EQ(info.name[i], 0) << i;
    }
    EXPECT_EQ(RTOS_GetThreadInfo(0, &info), 0);
    EXPECT_EQ(info.isCurrent, 1u);

    THREAD_INFO untouched;
    std::memset(&untouched, 0xAB, sizeof untouched);
    // With three tasks, 3 is the first index past the end; -1 and 100 lie further outside. A
    // refused index must leave the caller's buffer as it was.
    for (int index : {3, -1, 100}) {
        THREAD_INFO probe = untouched;
        EXPECT_EQ(RTOS_GetThreadInfo(index, &probe), -1) << index;
        EXPECT_EQ(std::memcmp(&probe, &untouched, sizeof probe), 0) << index;
    }
    EXPECT_EQ(RTOS_GetThreadInfo(0, nullptr), -1);
}

TEST_F(ThreadQueriesTest, IncompatibleHostFailsEveryQuery) {
    kernel::WriteChain(host, 3);
    pluginState.refreshPending = 1;
    DEBUGGER_API api = host.Api();
    // One missing function makes the host incompatible, even one that the thread queries have no
    // use for.
    api.SetCellText = nullptr;
    PLUGIN_SetAPI(&api);
    THREAD_INFO info{};
    const std::string out = fake::CaptureStdout([&] {
        EXPECT_EQ(RTOS_GetNumThreads(), 0);
        EXPECT_EQ(RTOS_GetCurrentThreadId(), 0u);
        EXPECT_EQ(RTOS_GetThreadInfo(0, &info), -1);
    });
    const std::string warning = "Warning: incompatible debugger API";
    // Each of the three queries checks the host for itself and prints its own warning.
    EXPECT_EQ(out, warning + warning + warning);
    EXPECT_EQ(pluginState.refreshPending, 1u);  // no query got as far as a refresh
    EXPECT_TRUE(host.CallTexts().empty());
}

}  // namespace

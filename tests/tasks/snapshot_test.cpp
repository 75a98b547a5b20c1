// SPDX-License-Identifier: Apache-2.0
// The snapshot: kernel globals, the task-list walk and the name reads.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "plugin/state.h"
#include "tasks/tasks.h"
#include "tests/tasks/kernel_fixture.h"

namespace {

using kernel::CharAt;
using kernel::Read;
using kernel::TaskAddr;

// Checks how a snapshot of the target's tasks is taken. TASKS_ReadGlobals loads the kernel globals
// into pluginState; TASKS_ReadList then starts at the taskListHead stored there, follows the links
// and fills pluginState.tasks, fetching names one character at a time through Evaluate. That fixes
// the order: write the kernel image, read the globals, then read the list. Tests compare both
// pluginState and the ordered call log, which they clear between steps to isolate one stage. Walk
// drops the result of the globals read and returns the list's.
class SnapshotTest : public kernel::KernelTest {
  protected:
    // Walk as the thread queries do; the caller is the only thread.
    int Walk() {
        TASKS_ReadGlobals();
        return TASKS_ReadList();
    }
    std::vector<uint32_t> Ids() const {
        std::vector<uint32_t> ids;
        // Bounded by taskCount, because slots past it can be null.
        for (int i = 0; i < pluginState.taskCount; ++i) {
            ids.push_back(pluginState.tasks[i]->id);
        }
        return ids;
    }
};

TEST_F(SnapshotTest, GlobalsAreReadInTheOrderOfTheirPlace) {
    kernel::WriteGlobals(host, 0x11, 0x22);
    EXPECT_EQ(TASKS_ReadGlobals(), 0);
    // Inside OS_Global the list head at offset 8 is read before the active task at offset 4.
    EXPECT_EQ(host.CallTexts("ReadMemory"),
              (std::vector<std::string>{Read(0x20000000, 4), Read(0x20000008, 4),
                                        Read(0x20000004, 4), Read(0x2000000C, 4)}));
    EXPECT_EQ(pluginState.currentTask, 0x11u);
    EXPECT_EQ(pluginState.taskListHead, 0x22u);
    EXPECT_EQ(pluginState.osTime, 1234u);

    host.ClearCalls();
    kernel::SetSymbolGlobals(0x30000000, 0x30000010, 0x30000020, 0x30000030);
    // Each symbol holds its own address plus one, so a stored value tells which symbol it came
    // from: 0x30000011 can only be the active task's. Here the active task is read before the list
    // head, the reverse of the OS_Global order.
    for (uint32_t a : {0x30000000u, 0x30000010u, 0x30000020u, 0x30000030u}) {
        host.WriteU32(a, a + 1);
    }
    EXPECT_EQ(TASKS_ReadGlobals(), 0);
    EXPECT_EQ(host.CallTexts("ReadMemory"),
              (std::vector<std::string>{Read(0x30000000, 4), Read(0x30000010, 4),
                                        Read(0x30000020, 4), Read(0x30000030, 4)}));
    EXPECT_EQ(pluginState.activeTask, 0x30000011u);
    EXPECT_EQ(pluginState.taskListHead, 0x30000021u);
}

TEST_F(SnapshotTest, ShortGlobalReadStopsAndKeepsTheLaterGlobals) {
    kernel::WriteGlobals(host, 0x11, 0x22);
    // Markers for the two globals that are read after the task list; they must survive when the
    // reads stop there.
    pluginState.activeTask = 0xAAAA;
    pluginState.osTime = 0xBBBB;
    host.ShortRead(2, 3);  // the task list, second with OS_Global
    EXPECT_EQ(TASKS_ReadGlobals(), -1);
    EXPECT_EQ(host.CallCount("ReadMemory"), 2);
    EXPECT_EQ(pluginState.activeTask, 0xAAAAu);
    EXPECT_EQ(pluginState.osTime, 0xBBBBu);
}

// The current task must come as a whole pointer, whatever its record says;
// the other globals need only their record's size.
TEST_F(SnapshotTest, CurrentTaskNeedsExactlyFourBytes) {
    kernel::WriteGlobals(host, 0x11223344, 0x22);
    // A two-byte current task fails the call straight after its read, so the log holds a single
    // ReadMemory.
    pluginState.globals[GLOBAL_CURRENT_TASK].size = 2;
    EXPECT_EQ(TASKS_ReadGlobals(), -1);
    EXPECT_EQ(host.CallCount("ReadMemory"), 1);

    pluginState.globals[GLOBAL_CURRENT_TASK].size = 4;
    pluginState.globals[GLOBAL_TIME].size = 2;
    // The preset upper half shows how much is overwritten: 1234 is 0x04D2, so a two-byte read
    // leaves 0xAAAA04D2.
    pluginState.osTime = 0xAAAA0000;
    EXPECT_EQ(TASKS_ReadGlobals(), 0);
    EXPECT_EQ(pluginState.osTime, 0xAAAA0000u | 1234u);  // low bytes only
}

TEST_F(SnapshotTest, RefreshPendingIsClearedEvenForAnIncompatibleHost) {
    pluginState.refreshPending = 1;
    DEBUGGER_API api = host.Api();
    api.count = 16;
    PLUGIN_SetAPI(&api);
    const std::string out = fake::CaptureStdout([] { EXPECT_EQ(TASKS_ReadGlobals(), -1); });
    EXPECT_EQ(out, "Warning: incompatible debugger API");
    // The flag goes down although the host was refused. The thread queries differ: they turn such
    // a host away earlier and leave the flag set.
    EXPECT_EQ(pluginState.refreshPending, 0u);
}

TEST_F(SnapshotTest, TaskRecordTakesEveryMemberInReadOrder) {
    kernel::Task t;
    t.address = TaskAddr(0);
    t.pStack = 0x20100080;
    t.timeout = 0xFFFFFFFF;
    t.stat = 0x0C;
    t.priority = 7;
    t.events = 31;
    t.name = kernel::NameAddr(0);
    t.numActivations = 9;
    t.stackSize = 512;
    t.pStackBot = 0x20100000;
    kernel::WriteTask(host, t);
    // Rewrites the whole Stat word so that the bytes after the first are not zero. A read wider
    // than one byte would then store 0xEEEEEE0C instead of 0x0C.
    host.WriteU32(t.address + kernel::OFF_STAT, 0xEEEEEE0C);  // padding after Stat
    host.WriteString(t.name, "ab");
    kernel::WriteGlobals(host, 0, t.address);
    TASKS_ReadGlobals();
    host.ClearCalls();

    // The result is 2 because the name "ab" has two characters; the terminator is fetched, as the
    // third Evaluate below shows, but not counted.
    EXPECT_EQ(TASKS_ReadList(), 2);  // the name's length replaces the read results
    const uint32_t a = t.address;
    EXPECT_EQ(
        host.CallTexts(),
        (std::vector<std::string>{
            Read(a + 0, 4), Read(a + 4, 4), Read(a + 8, 4), Read(a + 12, 1), Read(a + 16, 4),
            Read(a + 20, 4), Read(a + 24, 4), Read(a + 28, 4), Read(a + 32, 4), Read(a + 36, 4),
            Read(a + 40, 4), Read(a + 44, 4), Read(a + 48, 4), Read(a + 52, 4),
            "Evaluate(" + CharAt(t.name) + ",1)", "Evaluate(" + CharAt(t.name + 1) + ",1)",
            "Evaluate(" + CharAt(t.name + 2) + ",1)"}));
    ASSERT_EQ(pluginState.taskCount, 1);
    const TASK_INFO& r = *pluginState.tasks[0];
    EXPECT_EQ(r.id, a);
    EXPECT_EQ(r.pStack, 0x20100080u);
    EXPECT_EQ(r.Timeout, 0xFFFFFFFFu);
    EXPECT_EQ(r.Stat, 0x0Cu);  // one byte
    EXPECT_EQ(r.Priority, 7u);
    EXPECT_EQ(r.Events, 31u);
    EXPECT_EQ(r.NumActivations, 9u);
    EXPECT_EQ(r.StackSize, 512u);
    EXPECT_EQ(r.pStackBot, 0x20100000u);
    EXPECT_STREQ(r.nameText, "ab");
}

// Missing members: the seven fixed ones are still asked for (with size 0),
// the optional ones are skipped and read as 0.
TEST_F(SnapshotTest, MissingMembersReadAsZero) {
    kernel::WriteChain(host, 1);
    // An empty record has offset 0 and size 0, which is why the Timeout read appears below as a
    // read of 0 bytes at the task's own address.
    pluginState.members[MEMBER_TIMEOUT] = MEMBER_INFO{};
    for (MEMBER_ID m : {MEMBER_NAME, MEMBER_NUMACTIVATIONS, MEMBER_NUMPREEMPTIONS, MEMBER_STACKSIZE,
                        MEMBER_PSTACKBOT, MEMBER_EXECTOTAL, MEMBER_LOAD}) {
        pluginState.members[m] = MEMBER_INFO{};
    }
    TASKS_ReadGlobals();
    host.ClearCalls();
    EXPECT_GE(TASKS_ReadList(), 0);
    const uint32_t a = TaskAddr(0);
    // The whole log is compared, so this also shows that a Name of 0 leads to no Evaluate call.
    EXPECT_EQ(host.CallTexts(), (std::vector<std::string>{
                                    Read(a + 0, 4), Read(a + 4, 4), Read(a + 0, 0), Read(a + 12, 1),
                                    Read(a + 16, 4), Read(a + 20, 4), Read(a + 24, 4)}));
    ASSERT_EQ(pluginState.taskCount, 1);
    EXPECT_EQ(pluginState.tasks[0]->Timeout, 0u);
    EXPECT_EQ(pluginState.tasks[0]->Name, 0u);
    EXPECT_STREQ(pluginState.tasks[0]->nameText, "");
}

TEST_F(SnapshotTest, EmptyListGivesEmptySnapshot) {
    kernel::WriteGlobals(host, 0, 0);
    EXPECT_EQ(Walk(), 0);
    EXPECT_EQ(pluginState.taskCount, 0);
    // Makes the query take its own snapshot, which must come out empty as well.
    pluginState.refreshPending = 1;
    EXPECT_EQ(RTOS_GetNumThreads(), 0);
}

TEST_F(SnapshotTest, HundredRecordsAtMost) {
    kernel::WriteChain(host, 150);
    Walk();
    EXPECT_EQ(pluginState.taskCount, TASKS_MAX);
    EXPECT_EQ(pluginState.tasks[99]->id, TaskAddr(99));
    // Task 99 still links to task 100, so the walk has to stop on the cap before it touches the
    // next structure, not drop a record after reading it.
    for (const std::string& call : host.CallTexts("ReadMemory")) {
        EXPECT_NE(call, Read(TaskAddr(100), 4)) << "the 101st task was read";
    }
}

TEST_F(SnapshotTest, LoopingListRepeatsTasksUntilTheCap) {
    kernel::WriteChain(host, 3);
    // Closes the chain into a ring without a null link, so the cap alone ends the walk. Repeated
    // tasks are not filtered out: slot 99 holds task 0 again, since 99 % 3 is 0.
    host.WriteU32(TaskAddr(2) + kernel::OFF_PNEXT, TaskAddr(0));
    Walk();
    ASSERT_EQ(pluginState.taskCount, TASKS_MAX);
    for (int i = 0; i < TASKS_MAX; ++i) {
        ASSERT_EQ(pluginState.tasks[i]->id, TaskAddr(i % 3)) << i;
    }
}

// The head keeps bit 0 as the id; links have it cleared, except the
// all-ones value, which is followed as it is.
TEST_F(SnapshotTest, LinkBitZero) {
    const uint32_t odd = TaskAddr(0) + 1;
    kernel::Task first{};
    first.address = odd;
    // The stored link is 0x20001101, and the walk must go on at 0x20001100.
    first.pNext = TaskAddr(1) | 1;
    kernel::Task second{};
    second.address = TaskAddr(1);
    second.pNext = 0xFFFFFFFF;
    kernel::WriteTask(host, first);
    kernel::WriteTask(host, second);
    // The last structure lies at 0xFFFFFFFF; its pNext (0) wraps around.
    host.WriteMemory(0xFFFFFFFF, {0, 0, 0, 0});
    kernel::WriteGlobals(host, 0, odd);
    Walk();
    EXPECT_EQ(Ids(), (std::vector<uint32_t>{odd, TaskAddr(1), 0xFFFFFFFF}));
    // Four global reads come first, so index 4 is the walk's first read. It uses the odd head
    // address unchanged.
    EXPECT_EQ(host.CallTexts("ReadMemory")[4], Read(odd, 4));
}

TEST_F(SnapshotTest, NameReads) {
    // evaluates counts the character reads. "IdleTask" takes 9, eight characters and the
    // terminator, while a name of 50 or more takes exactly 50, because reading stops at the limit
    // without looking for a terminator.
    struct Case {
        const char* what;
        uint32_t name;
        std::string text;
        std::string expected;
        int evaluates;
    } cases[] = {
        {"short name", kernel::NameAddr(0), "IdleTask", "IdleTask", 9},
        {"60 characters cut to 50", kernel::NameAddr(0), std::string(60, 'x'), std::string(50, 'x'),
         50},
        {"exactly 50 characters", kernel::NameAddr(0), std::string(50, 'y'), std::string(50, 'y'),
         50},
        {"Name 0", 0, "", "", 0},
        {"Name all ones", 0xFFFFFFFF, "", "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        kernel::WriteChain(host, 1);
        host.WriteU32(TaskAddr(0) + kernel::OFF_NAME, c.name);
        // The two other values, 0 and all ones, mean that there is no name, so no text is written
        // and no character may be read.
        if (c.name == kernel::NameAddr(0)) {
            host.WriteString(c.name, c.text);
        }
        host.ClearCalls();
        Walk();
        ASSERT_EQ(pluginState.taskCount, 1);
        EXPECT_EQ(pluginState.tasks[0]->nameText, c.expected);
        EXPECT_EQ(host.CallCount("Evaluate"), c.evaluates);
        THREAD_INFO info{};
        EXPECT_EQ(RTOS_GetThreadInfo(0, &info), 0);
        EXPECT_EQ(std::string(info.name), c.expected);
    }
}

TEST_F(SnapshotTest, NegativeNameResultEndsTheWalk) {
    kernel::WriteChain(host, 8);
    // Makes the third character of task 4's name fail, after two good ones.
    host.SetExpressionFailure(CharAt(kernel::NameAddr(4) + 2), -1);
    EXPECT_EQ(Walk(), -1);
    // Task 4 itself is dropped although its members were read; tasks 0 to 3 stay.
    EXPECT_EQ(pluginState.taskCount, 4);
    for (const std::string& call : host.CallTexts("ReadMemory")) {
        EXPECT_NE(call, Read(TaskAddr(5), 4));
    }
}

TEST_F(SnapshotTest, NameResultZeroKeepsTheTaskAndGoesOn) {
    kernel::WriteChain(host, 3);
    // Unlike a negative result, a 0 at the first character just leaves the name empty.
    host.SetExpressionFailure(CharAt(kernel::NameAddr(1)), 0);
    EXPECT_GE(Walk(), 0);
    ASSERT_EQ(pluginState.taskCount, 3);
    EXPECT_STREQ(pluginState.tasks[1]->nameText, "");
    EXPECT_STREQ(pluginState.tasks[2]->nameText, "Task2");
}

TEST_F(SnapshotTest, ReadNameArguments) {
    char out[TASK_NAME_MAX] = {};
    // A null buffer and address 0 are both refused before the host is asked for a character.
    EXPECT_EQ(TASKS_ReadName(0x1000, nullptr), -1);
    EXPECT_EQ(TASKS_ReadName(0, out), -1);
    EXPECT_EQ(host.CallCount("Evaluate"), 0);
    // The address wraps at 32 bits.
    host.WriteU8(0xFFFFFFFF, 'z');
    host.WriteU8(0x00000000, 0);
    // All ones is an ordinary address here; it is the walk that takes such a Name as missing. The
    // character after 0xFFFFFFFF is fetched from address 0, and the result 1 is the length without
    // the terminator.
    EXPECT_EQ(TASKS_ReadName(0xFFFFFFFF, out), 1);
    EXPECT_EQ(host.CallTexts("Evaluate")[1], "Evaluate(*((char*)0x0),1)");
    EXPECT_STREQ(out, "z");
}

TEST_F(SnapshotTest, AbortBeforeATaskOrAfterItsFixedReads) {
    kernel::WriteChain(host, 3);
    TASKS_ReadGlobals();
    pluginState.updateAbort = 1;
    host.ClearCalls();
    // An abort that is already set when the walk starts gives 0 with an empty snapshot, not an
    // error.
    EXPECT_EQ(TASKS_ReadList(), 0);
    EXPECT_EQ(pluginState.taskCount, 0);
    EXPECT_EQ(host.CallCount("ReadMemory"), 0);

    pluginState.updateAbort = 0;
    // EventMask is the last of the seven fixed members, so raising the abort during its read tests
    // the check that follows them.
    const uint32_t eventMask = TaskAddr(1) + kernel::OFF_EVENTMASK;
    host.OnRead([eventMask](uint32_t address, uint32_t) {
        if (address == eventMask) {
            pluginState.updateAbort = 1;
        }
    });
    host.ClearCalls();
    // Now the abort falls inside a task: the walk returns -1, task 1 is not kept and its name
    // pointer is never read, while task 0 stays.
    EXPECT_EQ(TASKS_ReadList(), -1);
    EXPECT_EQ(pluginState.taskCount, 1);
    EXPECT_EQ(host.CallTexts("ReadMemory").back(), Read(eventMask, 4));
    host.OnRead(nullptr);
}

TEST_F(SnapshotTest, ResetReleasesTheSnapshot) {
    kernel::WriteChain(host, 3);
    Walk();
    TASKS_ResetSnapshot();
    EXPECT_EQ(pluginState.taskCount, 0);
    EXPECT_EQ(pluginState.currentTask, 0u);
    EXPECT_EQ(pluginState.taskListHead, 0u);
    // Goes over the whole table, not just the three slots that were filled.
    for (TASK_INFO* record : pluginState.tasks) {
        EXPECT_EQ(record, nullptr);
    }
}

}  // namespace

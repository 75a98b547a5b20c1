// SPDX-License-Identifier: Apache-2.0
// The register request as the host makes it: checks and array preparation,
// the task look-up, the frame choice, the task PC read and the splitting of
// the name list.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "plugin/platform.h"
#include "tasks/tasks.h"
#include "tests/regs/regs_fixture.h"

namespace regs_test {
namespace {

constexpr int MAX_POSITIONS = 8;

struct Output {
    uint32_t values[MAX_POSITIONS];
    uint8_t status[MAX_POSITIONS];
};

class Request : public RegsTest {
  protected:
    // Cortex-M3 from 38802: "PC" (slot 16) is the task PC and lies outside the
    // switch code.
    void SetUp() override {
        RegsTest::SetUp();
        SetPort(PORT_CORTEX_M3, 38802);
        AddTask(TASK_ID, STACK);
        WriteFrame(STACK, 52);
    }

    static Output Fresh() {
        Output out;
        std::memset(out.values, 0xAB, sizeof out.values);
        std::memset(out.status, 0x55, sizeof out.status);
        return out;
    }

    int Ask(Output& out, const char* names, int count, uint32_t taskId = TASK_ID) {
        return RTOS_GetThreadRegs(taskId, nullptr, out.values, out.status, names, count);
    }
};

// Value of each name in the default Cortex-M3 frame.
uint32_t Expected(const std::string& name) {
    if (name == "R0")
        return Word(10);
    if (name == "R1")
        return Word(11);
    if (name == "R12")
        return Word(14);
    if (name == "SP")
        return STACK + 80;
    if (name == "PC")
        return Word(16);
    ADD_FAILURE() << name;
    return 0;
}

TEST_F(Request, SplitsTheListIntoPositions) {
    // "" marks a position that stays value 0 and status 0xFF.
    struct Case {
        const char* names;
        int count;
        std::vector<std::string> positions;
    };
    const Case cases[] = {
        {"r13,r15", 2, {"SP", "PC"}},
        {"R0,,R1", 3, {"R0", "", "R1"}},
        {"R0,,,R1", 4, {"R0", "", "", "R1"}},
        {",,R0", 1, {"R0"}},
        {"R0,", 2, {"R0", ""}},
        {"R0,,", 3, {"R0", "", ""}},
        {"R0,,R1", 1, {"R0"}},
        {"R0,R1,SP,PC", 2, {"R0", "R1"}},  // names past count are ignored
        {"R0", 3, {"R0", "", ""}},
        {"", 2, {"", ""}},
        {"CONTROL123", 1, {""}},  // cut to CONTROL12
        {" R0", 1, {""}},
        {"S0,R12", 2, {"", "R12"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.names);
        Output out = Fresh();
        ASSERT_EQ(Ask(out, c.names, c.count), 0);
        for (int i = 0; i < c.count; ++i) {
            const std::string& name = c.positions[static_cast<size_t>(i)];
            EXPECT_EQ(out.values[i], name.empty() ? 0u : Expected(name)) << i;
            EXPECT_EQ(out.status[i], name.empty() ? 0xFF : 0x00) << i;
        }
        EXPECT_EQ(out.values[c.count], 0xABABABABu);  // nothing past count
        EXPECT_EQ(out.status[c.count], 0x55);
    }
}

TEST_F(Request, WideSlotsHoldTheValueWidenedWithZeros) {
    uint64_t values[4];
    uint8_t status[4];
    std::memset(values, 0xAB, sizeof values);
    ASSERT_EQ(RTOS_GetThreadRegsWide(TASK_ID, nullptr, values, status, "R0,,CONTROL", 3), 0);
    EXPECT_EQ(values[0], static_cast<uint64_t>(Word(10)));
    EXPECT_EQ(values[1], 0u);
    EXPECT_EQ(values[2], 2u);
    EXPECT_EQ(values[3], 0xABABABABABABABABu);
    EXPECT_EQ(std::vector<uint8_t>(status, status + 3), (std::vector<uint8_t>{0, 0xFF, 0}));
}

// 3996 commas and "R12": cut after 3998 characters the name reads "R1".
TEST_F(Request, OnlyTheFirst3998CharactersAreSplit) {
    std::string names(3996, ',');
    names += "R12";
    while (names.size() < 5000) {
        names += ",R0";
    }
    Output out = Fresh();
    ASSERT_EQ(Ask(out, names.c_str(), 2), 0);
    EXPECT_EQ(out.values[0], Word(11));
    EXPECT_EQ(out.status[0], 0x00);
    EXPECT_EQ(out.values[1], 0u);
    EXPECT_EQ(out.status[1], 0xFF);
}

TEST_F(Request, FailuresInTheirOrder) {
    enum Prepared { UNTOUCHED, STATUS_ONLY, BOTH };
    struct Case {
        const char* what;
        int count;
        bool values;
        bool status;
        bool names;
        uint32_t taskId;
        Prepared prepared;
    };
    const Case cases[] = {
        {"count 0", 0, true, true, true, TASK_ID, UNTOUCHED},
        {"count -1", -1, true, true, true, TASK_ID, UNTOUCHED},
        {"no values", 3, false, true, true, TASK_ID, STATUS_ONLY},
        {"no names", 3, true, true, false, TASK_ID, BOTH},
        {"no status", 3, true, false, true, TASK_ID, BOTH},
        {"unknown task", 3, true, true, true, TASK_ID + 4, BOTH},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Output out = Fresh();
        host.ClearCalls();
        std::string printed = fake::CaptureStdout([&] {
            EXPECT_EQ(RTOS_GetThreadRegs(c.taskId, nullptr, c.values ? out.values : nullptr,
                                         c.status ? out.status : nullptr,
                                         c.names ? "R0,R1,R12" : nullptr, c.count),
                      -1);
        });
        EXPECT_EQ(printed, "");
        EXPECT_EQ(host.CallCount("ReadMemory"), 0);
        const bool valuesCleared = c.prepared == BOTH;
        const bool statusSet = c.prepared != UNTOUCHED && c.status;
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(out.values[i], valuesCleared ? 0u : 0xABABABABu);
            EXPECT_EQ(out.status[i], statusSet ? 0xFF : 0x55);
        }
        EXPECT_EQ(out.values[3], 0xABABABABu);
        EXPECT_EQ(out.status[3], 0x55);
    }
}

TEST_F(Request, IncompatibleHostTableWritesNothing) {
    pluginState.hostApi.unused16 = nullptr;
    Output out = Fresh();
    const std::string printed = fake::CaptureStdout([&] { EXPECT_EQ(Ask(out, "R0", 2), -1); });
    EXPECT_EQ(printed, "Warning: incompatible debugger API");
    EXPECT_EQ(out.values[0], 0xABABABABu);
    EXPECT_EQ(out.status[0], 0x55);
}

TEST_F(Request, EmptySnapshotFails) {
    fake::ResetPlugin();
    host.Install();
    SetPort(PORT_CORTEX_M3, 38802);
    Output out = Fresh();
    EXPECT_EQ(Ask(out, "R0", 1), -1);
    EXPECT_EQ(out.status[0], 0xFF);
    EXPECT_EQ(out.values[0], 0u);
}

TEST_F(Request, FindsTheTaskByIdPastMissingEntries) {
    pluginState.tasks[1] = nullptr;  // an entry without a record is passed over
    pluginState.taskCount = 2;
    AddTask(0x20000200, 0x20002000);
    host.WriteU32(0x20002000 + 40, 0x600D);  // R0 of the third task
    host.WriteU32(0x20002000 + 64, 0x1235);  // and its PC
    Output out = Fresh();
    ASSERT_EQ(Ask(out, "R0", 1, 0x20000200), 0);
    EXPECT_EQ(out.values[0], 0x600Du);
}

// No saved stack pointer, a frame the target cannot deliver, or a PC word
// that comes only in part: no task PC, so no register of the task.
TEST_F(Request, UnreadableTaskPc) {
    const struct {
        const char* what;
        uint32_t pStack;
        int reads;
    } cases[] = {
        {"saved stack pointer 0", 0, 0},
        {"frame unmapped", 0x30000000, 1},
        {"short PC read", STACK, 1},
    };
    uint32_t id = 0x20000200;
    int readsSoFar = 0;  // the fake host numbers reads from its start
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        AddTask(id, c.pStack);
        if (c.pStack == STACK) {
            host.ShortRead(readsSoFar + 1, 2);
        }
        readsSoFar += c.reads;
        Output out = Fresh();
        host.ClearCalls();
        const std::string printed =
            fake::CaptureStdout([&] { EXPECT_EQ(Ask(out, "R0", 2, id), -1); });
        EXPECT_EQ(printed, "could not read task PC");
        EXPECT_EQ(host.CallCount("ReadMemory"), c.reads);
        for (int i = 0; i < 2; ++i) {
            EXPECT_EQ(out.values[i], 0u);
            EXPECT_EQ(out.status[i], 0xFF);
        }
        id += 0x100;
    }
}

// With an empty list only the reads before the names happen: the frame test
// on Cortex-M and Cortex-M4F, then the task PC from the chosen layout.
TEST_F(Request, ReadsBeforeTheNames) {
    struct Case {
        uint32_t port;
        uint32_t version;
        uint32_t lrWord;
        std::vector<uint32_t> offsets;
    };
    const Case cases[] = {
        {PORT_ARM, 0, 0, {36}},
        {PORT_ARM, 38802, 0, {36}},
        {PORT_CORTEX_M3, 0, 0, {60}},
        {PORT_CORTEX_M3, 38802, 0, {64}},
        {PORT_CORTEX_M4F, 42200, 0xFFFFFFED, {36, 128}},  // bit 4 clear: floating-point frame
        {PORT_CORTEX_M4F, 42200, 0xFFFFFFFD, {36, 64}},
        {PORT_CORTEX_M, 42199, 0xFFFFFFED, {36, 64}},
        {PORT_CORTEX_M, 0, 0xFFFFFFFD, {36, 64}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.port << " " << c.version << " " << c.lrWord);
        SetPort(c.port, c.version);
        host.WriteU32(STACK + 36, c.lrWord);
        host.ClearCalls();
        Output out = Fresh();
        ASSERT_EQ(Ask(out, "", 1), 0);
        std::vector<std::string> reads;
        for (uint32_t offset : c.offsets) {
            char text[32];
            std::snprintf(text, sizeof text, "ReadMemory(0x%X,4)", STACK + offset);
            reads.emplace_back(text);
        }
        EXPECT_EQ(host.CallTexts("ReadMemory"), reads);
        EXPECT_EQ(out.status[0], 0xFF);
    }
}

// Bit 4 of the saved LR word picks the frame the names are answered from.
TEST_F(Request, FloatingPointFrameChoice) {
    SetPort(PORT_CORTEX_M4F, 42200);
    host.WriteU32(STACK + 36, 0xFFFFFFED);
    Output out = Fresh();
    ASSERT_EQ(Ask(out, "R0,S0,PC,SP", 4), 0);
    EXPECT_EQ(std::vector<uint32_t>(out.values, out.values + 4),
              (std::vector<uint32_t>{Word(26), Word(34), Word(32), STACK + 208}));
    host.WriteU32(STACK + 36, 0xFFFFFFFD);
    out = Fresh();
    ASSERT_EQ(Ask(out, "R0,S0,PC,SP", 4), 0);
    EXPECT_EQ(std::vector<uint32_t>(out.values, out.values + 4),
              (std::vector<uint32_t>{Word(10), 0, Word(16), STACK + 72}));
    EXPECT_EQ(out.status[1], 0xFF);
}

// Each name costs at most one target read; an unknown name none.
TEST_F(Request, OneReadPerName) {
    host.ClearCalls();
    Output out = Fresh();
    ASSERT_EQ(Ask(out, "R0,FOO,SP,CONTROL,R1", 5), 0);
    EXPECT_EQ(host.CallCount("ReadMemory"), 3);  // task PC, R0, R1
}

// A request waits while another thread holds the snapshot, so it never
// reads records that a walk is replacing.
TEST_F(Request, WaitsForTheSnapshotLock) {
    std::atomic<bool> done{false};
    Output out = Fresh();
    std::thread request;
    {
        const SNAPSHOT_GUARD guard;
        request = std::thread([&] {
            EXPECT_EQ(Ask(out, "R0", 1), 0);
            done = true;
        });
        PLAT_SleepMs(50);
        EXPECT_FALSE(done.load());
        EXPECT_EQ(host.CallCount("ReadMemory"), 0);
    }
    request.join();
    EXPECT_TRUE(done.load());
    EXPECT_EQ(out.values[0], Word(10));
}

// The host's own order: thread count, thread info for the id, then the
// registers of that id, from a snapshot the task-list walk took.
TEST_F(Request, AnswersATaskOfAWalkedSnapshot) {
    fake::ResetPlugin();
    host.Install();
    SetPort(PORT_CORTEX_M3, 38802);
    pluginState.members[MEMBER_PNEXT] = MEMBER_INFO{0, 0, 4};
    pluginState.members[MEMBER_PSTACK] = MEMBER_INFO{0, 4, 4};
    const uint32_t globals[GLOBAL_COUNT] = {0x20000010, 0x20000014, 0x20000018, 0x2000001C};
    for (int g = 0; g < GLOBAL_COUNT; ++g) {
        pluginState.globals[g] = MEMBER_INFO{globals[g], 0, 4};
        host.WriteU32(globals[g], 0);
    }
    host.WriteU32(0x20000018, 0x20000100);  // task list
    host.WriteU32(0x20000100, 0x20000180);  // first task: pNext, pStack
    host.WriteU32(0x20000104, 0x20004000);
    host.WriteU32(0x20000180, 0);  // second task
    host.WriteU32(0x20000184, STACK);
    pluginState.refreshPending = 1;

    ASSERT_EQ(RTOS_GetNumThreads(), 2);
    THREAD_INFO info{};
    ASSERT_EQ(RTOS_GetThreadInfo(1, &info), 0);
    Output out = Fresh();
    ASSERT_EQ(Ask(out, "R0,SP,PC", 3, info.id), 0);
    EXPECT_EQ(std::vector<uint32_t>(out.values, out.values + 3),
              (std::vector<uint32_t>{Word(10), STACK + 80, Word(16)}));
}

}  // namespace
}  // namespace regs_test

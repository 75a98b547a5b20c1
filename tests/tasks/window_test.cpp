// SPDX-License-Identifier: Apache-2.0
// The task window: row and cell calls of an update, status and stack texts.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "plugin/state.h"
#include "tasks/tasks.h"
#include "tests/tasks/kernel_fixture.h"

namespace {

using kernel::TaskAddr;

// Runs task-window updates against the fake host and checks the order of the window calls as well
// as the final cell texts. On a fresh plug-in an update makes two passes: one sizes and fills the
// window for the still empty snapshot, and one does so again after the walk. Each pass compares
// the row count with the task count plus one for the Idle row, adjusts the rows, then writes
// cells. Other tests call the text helpers directly with a cell buffer of WINDOW_CELL_SIZE, which
// holds 49 characters and a terminator.
class WindowTest : public kernel::KernelTest {
  protected:
    // The window calls of the log, cell writes included.
    std::vector<std::string> WindowCalls() const {
        std::vector<std::string> texts;
        for (const fake::Call& call : host.Calls()) {
            if (call.name == "GetRowCount" || call.name == "ClearRows" || call.name == "AddRow" ||
                call.name == "RemoveRow" || call.name == "SetCellText") {
                texts.push_back(call.text);
            }
        }
        return texts;
    }
    // Leaves out the cell writes, so that tests of row handling do not depend on cell contents.
    std::vector<std::string> RowCalls() const {
        std::vector<std::string> texts;
        for (const std::string& text : WindowCalls()) {
            if (!text.starts_with("SetCellText")) {
                texts.push_back(text);
            }
        }
        return texts;
    }
    static std::vector<std::string> Labels(const std::vector<fake::Row>& rows) {
        std::vector<std::string> labels;
        for (const fake::Row& row : rows) {
            labels.push_back(row.label);
        }
        return labels;
    }
};

TEST_F(WindowTest, ThreeTasksInAFreshWindow) {
    kernel::WriteChain(host, 3);
    EXPECT_EQ(RTOS_OnStateChange(0), 0);
    const std::vector<std::string> calls = WindowCalls();
    const std::vector<std::string> firstPass = {"GetRowCount(1)", "ClearRows(1,0)", "AddRow(1,r0)",
                                                "SetCellText(1,0,0,Idle)",
                                                "SetCellText(1,0,2,Idle)"};
    // Guards the iterator range below, which would run past the end of a shorter log.
    ASSERT_GE(calls.size(), firstPass.size());
    EXPECT_EQ(std::vector<std::string>(calls.begin(), calls.begin() + 5), firstPass);
    // Task 0's stack has 256 - 200 = 56 used bytes, and its stack pointer lies 0x80 above the
    // bottom, hence "56 / 256 @ 0x20100080".
    const std::vector<std::string> secondPass = {
        "GetRowCount(1)", "AddRow(1,r1)", "AddRow(1,r2)", "AddRow(1,r3)",
        // row 0: columns 6, 2, 0, 3, 4, 5, 1, 7
        "SetCellText(1,0,6,20001000)", "SetCellText(1,0,2,100)", "SetCellText(1,0,0,Task0)",
        "SetCellText(1,0,3,Executing)", "SetCellText(1,0,4,0)",
        "SetCellText(1,0,5,56 / 256 @ 0x20100080)", "SetCellText(1,0,1,1)", "SetCellText(1,0,7,0)"};
    ASSERT_GE(calls.size(), 5 + secondPass.size());
    EXPECT_EQ(std::vector<std::string>(calls.begin() + 5, calls.begin() + 5 + 12), secondPass);
    // Five calls of the first pass, four row calls of the second, eight cells for each of three
    // tasks and two cells for the Idle row make 35.
    EXPECT_EQ(calls.size(), 5u + 4u + 3u * 8u + 2u);
    EXPECT_EQ(calls[calls.size() - 2], "SetCellText(1,3,0,Idle)");
    EXPECT_EQ(calls.back(), "SetCellText(1,3,2,Idle)");

    EXPECT_EQ(Labels(host.Rows()), (std::vector<std::string>{"r0", "r1", "r2", "r3"}));
    EXPECT_EQ(host.Cell(2, 0), "Task2");
    EXPECT_EQ(host.Cell(2, 3), "Ready");
    EXPECT_EQ(host.Cell(2, 6), "20001200");
    EXPECT_EQ(host.Cell(3, 1), "");  // the Idle row's other columns stay unwritten
}

TEST_F(WindowTest, FiveRowWindowShrinksFirst) {
    kernel::WriteChain(host, 2);
    // The first pass wants a single row, since the snapshot is still empty. It removes from the
    // end, 5 down to 2, and the second pass then adds the two rows that the tasks need.
    host.SetRowCount(5);
    RTOS_OnStateChange(0);
    EXPECT_EQ(RowCalls(),
              (std::vector<std::string>{"GetRowCount(1)", "ClearRows(1,0)", "RemoveRow(1,5)",
                                        "RemoveRow(1,4)", "RemoveRow(1,3)", "RemoveRow(1,2)",
                                        "GetRowCount(1)", "AddRow(1,r1)", "AddRow(1,r2)"}));
    EXPECT_EQ(host.Rows().size(), 3u);
}

TEST_F(WindowTest, RightSizedWindowGetsNoRowCall) {
    kernel::WriteChain(host, 3);
    TASKS_ReadGlobals();
    TASKS_ReadList();
    // Three tasks and the Idle row make four, so counting the rows is enough.
    host.SetRowCount(4);
    host.ClearCalls();
    EXPECT_EQ(WINDOW_SyncRows(), 0);
    EXPECT_EQ(RowCalls(), (std::vector<std::string>{"GetRowCount(1)"}));

    // Without tasks the wanted size is one row, the Idle row alone.
    pluginState.taskCount = 0;
    host.SetRowCount(1);
    host.ClearCalls();
    EXPECT_EQ(WINDOW_SyncRows(), 0);
    EXPECT_EQ(RowCalls(), (std::vector<std::string>{"GetRowCount(1)"}));
}

TEST_F(WindowTest, StatusTexts) {
    // Bit 2 adds ", with Timeout" to whichever text the other bits give. Bits 3 to 7 select the
    // wait reason, and a known reason wins over the two lowest bits: 0x09 is "Waiting (event)".
    // With an unknown reason, 0x19 falls back to "Suspended" because a low bit is set, while 0x18
    // has none and reads "Unknown".
    const struct {
        uint8_t stat;
        const char* text;
    } cases[] = {
        {0x00, "Ready"},
        {0x01, "Suspended"},
        {0x02, "Suspended"},
        {0x03, "Suspended"},
        {0x04, "Suspended, with Timeout"},
        {0x07, "Suspended, with Timeout"},
        {0x08, "Waiting (event)"},
        {0x09, "Waiting (event)"},
        {0x0C, "Waiting (event), with Timeout"},
        {0x10, "Waiting (semaphore zero)"},
        {0x18, "Unknown"},
        {0x19, "Suspended"},
        {0x1C, "Unknown, with Timeout"},
        {0x20, "Waiting (semaphore not zero)"},
        {0x30, "Waiting (queue)"},
        {0x38, "Waiting (mailbox is full)"},
        {0x40, "Waiting (mailbox is empty)"},
        {0x44, "Waiting (mailbox is empty), with Timeout"},
        {0x48, "Waiting (event object)"},
        {0xA0, "Waiting (memory pool)"},
        {0xA3, "Waiting (memory pool)"},
        {0xA4, "Waiting (memory pool), with Timeout"},
        {0xF8, "Unknown"},
        {0xFB, "Suspended"},
        {0xFF, "Suspended, with Timeout"},
    };
    for (const auto& c : cases) {
        char cell[WINDOW_CELL_SIZE];
        // The buffer starts without any terminator, so the function must write the text from the
        // first character and end it itself.
        std::memset(cell, 'x', sizeof cell);
        EXPECT_EQ(WINDOW_StatusText(cell, c.stat), 0);
        EXPECT_STREQ(cell, c.text) << "Stat 0x" << std::hex << int(c.stat);
    }
}

TEST_F(WindowTest, AppendTimeoutStaysWithin49Characters) {
    // The suffix has 14 characters, so a text of 35 takes it whole and reaches exactly 49. At 40
    // there is room for nine, ", with Ti", and at 49 for none.
    const struct {
        size_t length;
        std::string expected_tail;
    } cases[] = {
        {0, ", with Timeout"}, {35, ", with Timeout"}, {40, ", with Ti"}, {48, ","}, {49, ""},
    };
    for (const auto& c : cases) {
        char cell[WINDOW_CELL_SIZE] = {};
        std::memset(cell, 'a', c.length);
        WINDOW_AppendTimeout(cell);
        EXPECT_EQ(std::string(cell), std::string(c.length, 'a') + c.expected_tail) << c.length;
    }
}

TEST_F(WindowTest, CellFormats) {
    kernel::WriteChain(host, 3);
    const uint32_t t1 = TaskAddr(1);
    // Timeout is shown as a signed number: all ones gives -1, and 0x80000000 below gives
    // -2147483648.
    host.WriteU32(t1 + kernel::OFF_TIMEOUT, 0xFFFFFFFF);
    // Events are shown in hexadecimal, so 31 becomes 1F.
    host.WriteU32(t1 + kernel::OFF_EVENTS, 31);
    // An activation count of 0 reads "N/A", and so does the all-ones count given to task 2.
    host.WriteU32(t1 + kernel::OFF_NUMACT, 0);
    host.WriteU8(t1 + kernel::OFF_STAT, 0x0C);
    // The record can keep all 50 characters, but the cell cuts the last one.
    host.WriteString(kernel::NameAddr(1), std::string(50, 'n'));
    const uint32_t t2 = TaskAddr(2);
    host.WriteU32(t2 + kernel::OFF_NAME, 0xFFFFFFFF);
    host.WriteU32(t2 + kernel::OFF_NUMACT, 0xFFFFFFFF);
    host.WriteU32(t2 + kernel::OFF_TIMEOUT, 0x80000000);
    host.WriteU8(t2 + kernel::OFF_STAT, 0x01);
    RTOS_OnStateChange(0);

    EXPECT_EQ(host.Cell(1, 4), "-1");
    EXPECT_EQ(host.Cell(1, 7), "1F");
    EXPECT_EQ(host.Cell(1, 1), "N/A");
    EXPECT_EQ(host.Cell(1, 3), "Waiting (event), with Timeout");
    EXPECT_EQ(host.Cell(1, 0), std::string(49, 'n'));  // the cell holds 49 characters
    EXPECT_EQ(host.Cell(2, 0), "N/A");
    EXPECT_EQ(host.Cell(2, 1), "N/A");
    EXPECT_EQ(host.Cell(2, 4), "-2147483648");
    EXPECT_EQ(host.Cell(2, 3), "Suspended");
    EXPECT_EQ(host.Cell(0, 3), "Executing");  // the current task, whatever its Stat
}

TEST_F(WindowTest, StackTexts) {
    const uint32_t bottom = 0x20200000;
    // Only the unbroken run of fill bytes from the bottom counts as unused: 1000 of 1024 here,
    // which leaves 24 used.
    host.Fill(bottom, 1000, 0xCD);
    host.Fill(bottom + 1000, 24, 0x00);
    const uint32_t fullStack = 0x20300000;
    host.Fill(fullStack, 1500, 0xCD);
    // Without a size or a bottom address no read is made, yet the stack pointer is still shown. In
    // the capped case the used figure comes from the 1000000 bytes asked for, none of them fill,
    // while the total remains the record's 2000000.
    const struct {
        const char* what;
        uint32_t stackSize;
        uint32_t pStackBot;
        std::string expected;
        std::string read;  // the stack read, "" for none
    } cases[] = {
        {"no size", 0, bottom, "N/A @ 0x2020ABCD", ""},
        {"no bottom", 1024, 0xFFFFFFFF, "N/A @ 0x2020ABCD", ""},
        {"1000 of 1024 unused", 1024, bottom, "24 / 1024 @ 0x2020ABCD", kernel::Read(bottom, 1024)},
        {"all unused", 1000, bottom, "0 / 1000 @ 0x2020ABCD", kernel::Read(bottom, 1000)},
        // A whole stack of fill bytes, then a read of the same size from which
        // the target sends only 1000 fill bytes: the rest counts as used, and
        // no byte of the earlier read shows through.
        {"whole stack unused", 1500, fullStack, "0 / 1500 @ 0x2020ABCD",
         kernel::Read(fullStack, 1500)},
        {"short read", 1500, bottom, "500 / 1500 @ 0x2020ABCD", kernel::Read(bottom, 1500)},
        {"read capped", 2000000, 0x30000000, "1000000 / 2000000 @ 0x2020ABCD",
         kernel::Read(0x30000000, 1000000)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Removes the 24 bytes behind the fill just before this case, because the 1000 of 1024
        // case earlier in the table still needs them. The read of 1500 then yields 1000 fill
        // bytes, and 500 count as used.
        if (std::string(c.what) == "short read") {
            host.Unmap(bottom + 1000, 24);
        }
        TASK_INFO record{};
        record.pStack = 0x2020ABCD;
        record.StackSize = c.stackSize;
        record.pStackBot = c.pStackBot;
        char cell[WINDOW_CELL_SIZE] = {};
        host.ClearCalls();
        EXPECT_EQ(WINDOW_StackInfo(cell, &record), 0);
        EXPECT_EQ(std::string(cell), c.expected);
        EXPECT_EQ(host.CallTexts("ReadMemory"),
                  c.read.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.read});
    }
}

// The fill count stops at the first other byte wherever it falls, also one
// bit off the pattern inside a word, and counts tails shorter than a word.
TEST_F(WindowTest, StackFillCountStopsAtTheFirstOtherByte) {
    const uint32_t bottom = 0x20400000;
    const struct {
        uint32_t size;
        uint32_t otherAt;  // == size: every byte is fill
    } cases[] = {{100, 0},  {100, 1},  {100, 7},  {100, 8}, {100, 13}, {100, 31}, {100, 32},
                 {100, 33}, {100, 71}, {100, 99}, {1, 1},   {7, 7},    {45, 45},  {71, 71}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "size " << c.size << ", other byte at " << c.otherAt);
        // Refills the whole range each round, which also wipes out the odd byte of the round
        // before.
        host.Fill(bottom, c.size, 0xCD);
        if (c.otherAt < c.size) {
            // 0xCC differs from the fill byte 0xCD in its lowest bit alone.
            host.Fill(bottom + c.otherAt, 1, 0xCC);
        }
        TASK_INFO record{};
        record.pStack = 0x2020ABCD;
        record.StackSize = c.size;
        record.pStackBot = bottom;
        char cell[WINDOW_CELL_SIZE] = {};
        EXPECT_EQ(WINDOW_StackInfo(cell, &record), 0);
        // Everything from the first other byte upwards is used: size 100 with the byte at 13 gives
        // "87 / 100", and 45 fill bytes give "0 / 45".
        EXPECT_EQ(std::string(cell), std::to_string(c.size - c.otherAt) + " / " +
                                         std::to_string(c.size) + " @ 0x2020ABCD");
    }
}

TEST_F(WindowTest, StackInfoRefusesWithoutRecordOrHost) {
    // The text serves as a marker: a refused call must not write to the cell.
    char cell[WINDOW_CELL_SIZE] = "before";
    EXPECT_EQ(WINDOW_StackInfo(cell, nullptr), -1);
    DEBUGGER_API api = host.Api();
    api.ReadMemory = nullptr;
    PLUGIN_SetAPI(&api);
    // StackSize is 0, which needs no stack read at all, so the -1 comes from the check of the host
    // and not from a failed read.
    TASK_INFO record{};
    fake::CaptureStdout([&] { EXPECT_EQ(WINDOW_StackInfo(cell, &record), -1); });
    EXPECT_STREQ(cell, "before");
}

TEST_F(WindowTest, UpdateWithoutWindowOrUsableHost) {
    kernel::WriteChain(host, 2);
    host.SetWindowHandle(0);
    EXPECT_EQ(WINDOW_Update(), -1);
    // A zero window handle ends the update after this one query, before any target read or row
    // call.
    EXPECT_EQ(host.CallTexts(), (std::vector<std::string>{"GetTaskWindow(0)"}));
    // Both steps also refuse on their own when there is no window.
    EXPECT_EQ(WINDOW_SyncRows(), -1);
    EXPECT_EQ(WINDOW_FillCells(), -1);

    // The window is back, so the unusable API is the sole cause of the next failure.
    host.SetWindowHandle(1);
    pluginState.updateAbort = 1;  // neither failure touches the flags
    DEBUGGER_API api = host.Api();
    api.count = 18;
    PLUGIN_SetAPI(&api);
    host.ClearCalls();
    const std::string out = fake::CaptureStdout([] { EXPECT_EQ(WINDOW_Update(), -1); });
    EXPECT_EQ(out, "Warning: incompatible debugger API");
    EXPECT_TRUE(host.CallTexts().empty());
    EXPECT_EQ(pluginState.updateAbort.load(), 1u);
    EXPECT_EQ(pluginState.updateBusy.load(), 0u);
}

TEST_F(WindowTest, OtherStatesDoNothing) {
    kernel::WriteChain(host, 2);
    // State 0 is what triggers an update. These others also return 0, so the result does not tell
    // whether one ran; the empty call log does.
    for (int state : {1, -1, 2}) {
        EXPECT_EQ(RTOS_OnStateChange(state), 0);
    }
    EXPECT_TRUE(host.CallTexts().empty());
}

// Failing reads do not stop the update: the window shows what the walk got.
TEST_F(WindowTest, FailedWalkStillShowsTheIdleRow) {
    kernel::WriteChain(host, 2);
    // The 16 bytes cover all four globals, so the walk has no list head to start from.
    host.Unmap(kernel::OS_GLOBAL, 16);
    // The result is still 0: a failed walk is not reported as a failed update.
    EXPECT_EQ(WINDOW_Update(), 0);
    EXPECT_EQ(Labels(host.Rows()), (std::vector<std::string>{"r0"}));
    EXPECT_EQ(host.Cell(0, 0), "Idle");
    EXPECT_EQ(pluginState.updateBusy.load(), 0u);
}

TEST_F(WindowTest, UpdateRefreshesEveryTime) {
    kernel::WriteChain(host, 3);
    RTOS_OnStateChange(0);
    host.WriteU32(TaskAddr(1) + kernel::OFF_PNEXT, 0);  // task 2 leaves the list
    // A second update walks again without refreshPending being set. The window goes from four rows
    // to three, and the Idle text moves up into the row that task 2 had.
    RTOS_OnStateChange(0);
    EXPECT_EQ(host.Rows().size(), 3u);
    EXPECT_EQ(host.Cell(2, 0), "Idle");
    // The query reports the snapshot that the update left behind.
    EXPECT_EQ(RTOS_GetNumThreads(), 2);
}

}  // namespace

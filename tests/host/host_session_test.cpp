// SPDX-License-Identifier: Apache-2.0
// The callback table over a target, driven by the plug-in itself (linked in)
// on the m3 fixture, and the task window model.
#include <gtest/gtest.h>

#include <array>

#include <fmt/format.h>

#include "fixture_support.h"
#include "host/dwarf_symbols.h"
#include "host/host_session.h"
#include "host/memory.h"
#include "tests/support/fake_host.h"

namespace {

using velto::BasicTarget;
using velto::HostSession;
using velto::TaskWindow;

// A debugger plug-in's callback table, the plug-in itself and the task window it fills are tested
// here without a debugger. TargetOf joins the symbols and the memory segments of one fixture into
// a target that owns both. A HostSession over that target supplies the table, which the first test
// calls directly and the second hands to the linked-in plug-in, reading the resulting rows from
// the session's window. The last test works on a TaskWindow alone.
std::unique_ptr<BasicTarget> TargetOf(const std::string& name) {
    auto elf = velto::ElfFile::Open(fixture::Path(name + ".elf"));
    EXPECT_TRUE(elf.ok());
    auto symbols = velto::DwarfSymbols::Load(*elf);
    EXPECT_TRUE(symbols.ok());
    auto memory = std::make_unique<velto::ImageMemory>();
    auto segments = velto::LoadSegments(*elf);
    EXPECT_TRUE(segments.ok());
    for (auto& segment : *segments) {
        EXPECT_TRUE(memory->AddProgram(std::move(segment)).ok());
    }
    return std::make_unique<BasicTarget>(std::move(*symbols), std::move(memory));
}

TEST(HostSessionTable, CompleteAndAnswersFromTheTarget) {
    // The session works on the target without owning it, so the target is declared first and
    // destroyed last.
    auto target = TargetOf("m3");
    HostSession session(*target);
    const DEBUGGER_API& api = session.Api();
    EXPECT_EQ(api.count, 17u);
    // The table is viewed as 17 consecutive pointers starting 8 bytes in, behind the count. That
    // finds an empty slot without naming each callback, but it depends on this layout.
    const auto* slots = reinterpret_cast<void* const*>(reinterpret_cast<const char*>(&api) + 8);
    for (int i = 0; i < 17; ++i) {
        EXPECT_NE(slots[i], nullptr) << "slot " << i;
    }

    // Starting from 7 shows that the callback really writes both outputs.
    uint32_t value = 7;
    uint32_t size = 7;
    api.GetSymbolInfo("OS_TASK", "Stat", &value, &size);
    EXPECT_EQ(value, 12u);
    EXPECT_EQ(size, 1u);
    api.GetSymbolInfo("OS_TASK", "NoSuch", &value, &size);
    EXPECT_EQ(value, 0u);
    EXPECT_EQ(size, 0u);
    // The previous call left zeros, which would hide a callback that writes nothing, so both are
    // set again.
    value = size = 7;
    api.GetSymbolInfo("NoSuchSymbol", nullptr, &value, &size);
    EXPECT_EQ(value, 0u);
    EXPECT_EQ(size, 0u);

    std::array<uint8_t, 8> buffer{};
    // The return value is the number of bytes stored, -1 for a text that is refused and 0 for
    // memory that cannot be read.
    EXPECT_EQ(api.Evaluate("sizeof(OS_TASK_STRUCT)", buffer.data(), 4), 4);
    EXPECT_EQ(buffer[0], 68);
    EXPECT_EQ(api.Evaluate("OS_Version + 1", buffer.data(), 4), -1);
    EXPECT_EQ(api.Evaluate("*((char*)0x40000000)", buffer.data(), 1), 0);

    // A read that runs off the end of RAM's contents is short.
    const uint32_t dataEnd = fixture::Address("m3", "OS_Global") + 20;
    // OS_Global has to be the last thing in RAM with contents. Then 64 bytes asked for from 8
    // before its end give 8, while a read starting at the end finds nothing and gives -1.
    std::vector<uint8_t> big(64);
    EXPECT_EQ(api.ReadMemory(dataEnd - 8, 64, big.data()), 8);
    EXPECT_EQ(api.ReadMemory(dataEnd, 4, big.data()), -1);  // nothing there: failed
    EXPECT_EQ(api.GetTaskWindow(0), HostSession::WINDOW_HANDLE);
}

// The window as the plug-in's sequence leaves it: one row per task, "Idle".
TEST(HostSessionPlugin, UpdateLeavesOneRowPerTaskPlusIdle) {
    auto target = TargetOf("m3");
    HostSession session(*target);
    fake::ResetPlugin();
    // The table is handed over before the entry points run, because they call back through it.
    PLUGIN_SetAPI(&session.Api());
    PLUGIN_API entries{};
    ASSERT_EQ(PLUGIN_GetAPI(&entries, PLUGIN_API_COUNT), 0);
    const std::string output = fake::CaptureStdout([&] {
        entries.RTOS_Init();
        EXPECT_EQ(entries.RTOS_Attach(), 0);
        // Twice: the second update starts from a window that has rows.
        entries.RTOS_OnStateChange(0);
        entries.RTOS_OnStateChange(0);
    });
    // A normal update must not print anything.
    EXPECT_EQ(output, "");
    const TaskWindow& window = session.Window();
    ASSERT_EQ(window.Columns().size(), 8u);
    EXPECT_EQ(window.Columns()[5], "Stack Info (Used / Size)");
    // Three tasks and the Idle row make 4. Rows added again by the second update would make more.
    ASSERT_EQ(window.RowCount(), 4);
    const auto& rows = window.Rows();
    EXPECT_EQ(rows[0].cells[0], "Main");
    EXPECT_EQ(rows[0].cells[3], "Executing");
    EXPECT_EQ(rows[1].cells[0], "Sensor");
    EXPECT_EQ(rows[1].cells[3], "Waiting (event), with Timeout");
    EXPECT_EQ(rows[1].cells[7], "1F");
    EXPECT_EQ(rows[2].cells[0], "Logger");
    EXPECT_EQ(rows[2].cells[1], "N/A");
    EXPECT_EQ(rows[2].cells[4], "-1");
    EXPECT_EQ(rows[3].cells[0], "Idle");
    EXPECT_EQ(rows[3].cells[2], "Idle");
    const uint32_t sensor = fixture::Address("m3", "Task_Sensor");
    EXPECT_EQ(rows[1].cells[6], fmt::format("{:X}", sensor));
    const uint32_t sensorStack = fixture::Address("m3", "Stack_Sensor");
    // 46 words are 184 bytes, or 0xB8, so a stack at 0x20000100 would be shown as 0x200001B8.
    EXPECT_EQ(rows[1].cells[5], fmt::format("240 / 256 @ 0x{:X}", sensorStack + 46 * 4));
    EXPECT_EQ(session.RejectedCells(), 0);

    // The thread count leaves out the Idle row, so it is one less than the rows in the window.
    EXPECT_EQ(entries.RTOS_GetNumThreads(), 3);
    EXPECT_EQ(entries.RTOS_GetCurrentThreadId(), fixture::Address("m3", "Task_Main"));
    // Results are matched to the register names by position: values[1] and status[1] belong to PC,
    // the second name in "R0,PC,SP".
    std::array<uint32_t, 3> values{};
    std::array<uint8_t, 3> status{};
    ASSERT_EQ(
        entries.RTOS_GetThreadRegs(sensor, nullptr, values.data(), status.data(), "R0,PC,SP", 3),
        0);
    EXPECT_EQ(values[0], 0xA0000200u);
    EXPECT_EQ(values[1], 0x1200u);
    // SP is expected 80 bytes above the address shown in the stack cell, not equal to it.
    EXPECT_EQ(values[2], sensorStack + 46 * 4 + 80);
    EXPECT_EQ(status, (std::array<uint8_t, 3>{0, 0, 0}));
}

TEST(TaskWindowModel, ClearRowsKeepsRowsAndRemoveRowCountsFromOne) {
    TaskWindow window;
    window.AddColumn("A");
    window.AddColumn("B");
    for (const char* label : {"r0", "r1", "r2"}) {
        window.AddRow(label);
    }
    // SetCell takes row and column counted from zero. With three rows and two columns, row 3,
    // column 2 and row -1 are just outside and have to be refused.
    EXPECT_TRUE(window.SetCell(0, 1, "x"));
    EXPECT_FALSE(window.SetCell(3, 0, "outside"));
    EXPECT_FALSE(window.SetCell(0, 2, "outside"));
    EXPECT_FALSE(window.SetCell(-1, 0, "outside"));
    window.ClearRows();
    ASSERT_EQ(window.RowCount(), 3);
    // The cell held "x", so an empty text shows that clearing reaches the cells while the rows
    // stay.
    EXPECT_EQ(window.Rows()[0].cells[1], "");
    window.RemoveRow(3);  // the last one
    window.RemoveRow(0);  // no such row
    window.RemoveRow(9);
    ASSERT_EQ(window.RowCount(), 2);
    // Had 3 been ignored as out of range, or had 0 removed the first row, the count or this label
    // would differ.
    EXPECT_EQ(window.Rows()[1].label, "r1");
    // Counted from one, this removes r0 and r1 moves up. Counted from zero it would remove r1 and
    // leave r0.
    window.RemoveRow(1);
    EXPECT_EQ(window.Rows()[0].label, "r1");
}

}  // namespace

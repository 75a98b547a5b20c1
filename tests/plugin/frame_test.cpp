// SPDX-License-Identifier: Apache-2.0
// The plug-in as a host first meets it: the exports, the function table, the
// host-table check and the task-window columns.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "discovery/discovery.h"
#include "entry/entries.h"
#include "plugin/api_check.h"
#include "plugin/state.h"
#include "regs/regs.h"
#include "tasks/tasks.h"
#include "tests/support/fake_host.h"

namespace {

// Calls the plug-in's exports and RTOS entries directly, with a fake host standing in for the
// debugger. A test hands over a host table, either through Install or as an edited copy of
// host.Api() given to PLUGIN_SetAPI, and API_IsCompatible then decides whether that table may be
// used. The host records the calls it receives, so the column tests can compare their order and
// arguments, while warnings are read from captured standard output. Buffers are filled with a
// known byte beforehand to show exactly which bytes an export wrote.
const std::vector<std::string> kColumns = {"Name",   "Run Count", "Priority",
                                           "Status", "Timeout",   "Stack Info (Used / Size)",
                                           "ID",     "Events"};
constexpr char kWarning[] = "Warning: incompatible debugger API";
// Not zero, so that bytes an export cleared can be told from bytes it never touched.
constexpr uint8_t kFill = 0xA5;

// The plug-in keeps its state in a global, so a table left by one test would be seen by the next.
// TearDown runs before the host member is destroyed, so the state is reset while the host still
// exists.
class FrameTest : public testing::Test {
  protected:
    void SetUp() override { fake::ResetPlugin(); }
    void TearDown() override { fake::ResetPlugin(); }
    fake::FakeHost host;
};

// ---- PLUGIN_GetAPI

template <typename F>
void* Entry(F* f) {
    // Turns entries of different signatures into plain addresses, so that one array can hold them
    // all for comparison.
    return reinterpret_cast<void*>(f);
}

// The table is a 4-byte count, 4 zero bytes and eleven 8-byte pointers: 8 + 8 * 11 = 96 bytes.
// Everything from byte 96 on must keep the fill.
TEST_F(FrameTest, GetApiWithElevenCopiesTheTable) {
    uint8_t buffer[128];
    std::memset(buffer, kFill, sizeof buffer);
    ASSERT_EQ(PLUGIN_GetAPI(buffer, 11), 0);

    uint32_t count;
    std::memcpy(&count, buffer, 4);
    EXPECT_EQ(count, 11u);
    EXPECT_EQ(std::vector<uint8_t>(buffer + 4, buffer + 8), std::vector<uint8_t>(4, 0));
    void* const expected[11] = {
        Entry(RTOS_AcceptState),
        Entry(RTOS_GetNumThreads),
        Entry(RTOS_GetThreadInfo),
        Entry(RTOS_GetCurrentThreadId),
        Entry(RTOS_GetThreadRegs),
        Entry(RTOS_Init),
        Entry(RTOS_Attach),
        Entry(RTOS_NoOp),
        Entry(RTOS_OnStateChange),
        Entry(RTOS_GetSwitchInfo),
        Entry(RTOS_GetThreadRegsWide),
    };
    for (int n = 0; n < 11; ++n) {
        void* entry;
        // Copied out rather than read through a cast pointer, since a byte buffer promises no
        // alignment for pointers.
        std::memcpy(&entry, buffer + 8 + 8 * n, 8);
        EXPECT_EQ(entry, expected[n]) << "entry " << n;
    }
    for (size_t i = 96; i < sizeof buffer; ++i) {
        ASSERT_EQ(buffer[i], kFill) << "byte " << i;
    }
}

// With any of these counts the full 96-byte table is still written, its stored count included, so
// even a caller passing 1 needs 96 bytes of room. The count then acts as a size in bytes: 200
// clears bytes 96 to 199, 97 clears just byte 96, and 12 clears nothing more. The result 1 sets
// this apart from the exact match, which returns 0.
TEST_F(FrameTest, GetApiWithAnotherCountZeroesThatManyBytes) {
    uint8_t table[96];
    ASSERT_EQ(PLUGIN_GetAPI(table, 11), 0);

    struct Case {
        uint32_t count;
        size_t zeroedUpTo;  // bytes [96, zeroedUpTo) are 0, the rest untouched
    };
    for (const Case c : {Case{200, 200}, Case{12, 96}, Case{1, 96}, Case{97, 97}}) {
        SCOPED_TRACE(c.count);
        uint8_t buffer[256];
        std::memset(buffer, kFill, sizeof buffer);
        EXPECT_EQ(PLUGIN_GetAPI(buffer, c.count), 1);
        EXPECT_EQ(std::memcmp(buffer, table, 96), 0);
        for (size_t i = 96; i < sizeof buffer; ++i) {
            ASSERT_EQ(buffer[i], i < c.zeroedUpTo ? 0 : kFill) << "byte " << i;
        }
    }
}

// A null buffer is refused whatever the count, and a zero count leaves the buffer as it was.
TEST_F(FrameTest, GetApiRefusesNullAndZeroCount) {
    uint8_t buffer[96];
    std::memset(buffer, kFill, sizeof buffer);
    EXPECT_EQ(PLUGIN_GetAPI(buffer, 0), -1);
    EXPECT_EQ(PLUGIN_GetAPI(nullptr, 11), -1);
    EXPECT_EQ(PLUGIN_GetAPI(nullptr, 200), -1);
    EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 96), std::vector<uint8_t>(96, kFill));
}

// ---- PLUGIN_GetName, PLUGIN_GetVersion

TEST_F(FrameTest, GetNameIsCutToTheSize) {
    struct Case {
        uint32_t size;
        const char* expected;
    };
    // The size includes the terminator, so 3 leaves room for "Ve".
    for (const Case c :
         {Case{1, ""}, Case{3, "Ve"}, Case{5, "Velt"}, Case{6, "Velto"}, Case{64, "Velto"}}) {
        SCOPED_TRACE(c.size);
        char buffer[80];
        std::memset(buffer, kFill, sizeof buffer);
        EXPECT_EQ(PLUGIN_GetName(buffer, c.size), 0);
        EXPECT_STREQ(buffer, c.expected);
        // The fill must survive right behind the terminator, even inside the given size: with 64
        // the name takes 6 bytes and the other 58 are not padded.
        const size_t written = std::strlen(c.expected) + 1;
        for (size_t i = written; i < sizeof buffer; ++i) {
            ASSERT_EQ(static_cast<uint8_t>(buffer[i]), kFill) << "byte " << i;
        }
    }
}

// Converted to a 32-bit int this size would become -1. The buffer really has 16 bytes, so the test
// relies on the write ending after the name's six.
TEST_F(FrameTest, GetNameWithASizeBeyondIntRangeStillWritesTheName) {
    char buffer[16];
    std::memset(buffer, kFill, sizeof buffer);
    EXPECT_EQ(PLUGIN_GetName(buffer, 0xFFFFFFFFu), 0);
    EXPECT_STREQ(buffer, "Velto");
    EXPECT_EQ(static_cast<uint8_t>(buffer[6]), kFill);
}

TEST_F(FrameTest, GetNameRefusesNullAndZeroSize) {
    char buffer[8];
    std::memset(buffer, kFill, sizeof buffer);
    EXPECT_EQ(PLUGIN_GetName(buffer, 0), -1);
    EXPECT_EQ(PLUGIN_GetName(nullptr, 8), -1);
    EXPECT_EQ(static_cast<uint8_t>(buffer[0]), kFill);
}

// Null is accepted here with result 0, whereas PLUGIN_GetName returns -1 for it.
TEST_F(FrameTest, GetVersionWritesOne) {
    uint32_t version = 77;
    EXPECT_EQ(PLUGIN_GetVersion(&version), 0);
    EXPECT_EQ(version, 1u);
    EXPECT_EQ(PLUGIN_GetVersion(nullptr), 0);
}

// ---- PLUGIN_SetAPI and API_IsCompatible

TEST_F(FrameTest, SetApiKeepsACopyAndIgnoresNull) {
    DEBUGGER_API api = host.Api();
    PLUGIN_SetAPI(&api);
    api.count = 3;  // the plug-in holds its own copy
    PLUGIN_SetAPI(nullptr);
    EXPECT_EQ(API_IsCompatible(), 1);

    // The copy edited above, with count 3, is only seen now that it is handed over again.
    PLUGIN_SetAPI(&api);  // the last table wins
    EXPECT_EQ(fake::CaptureStdout([] { EXPECT_EQ(API_IsCompatible(), 0); }), kWarning);
}

TEST_F(FrameTest, CompatibleTablePrintsNothing) {
    host.Install();
    EXPECT_EQ(fake::CaptureStdout([] { EXPECT_EQ(API_IsCompatible(), 1); }), "");
}

// Seventeen 8-byte slots follow an 8-byte header. Each round starts from a fresh table and clears
// a single slot, so a check that skipped one of them would fail in that round.
TEST_F(FrameTest, EveryNullSlotIsRefused) {
    for (int slot = 0; slot < 17; ++slot) {
        SCOPED_TRACE(slot);
        DEBUGGER_API api = host.Api();
        std::memset(reinterpret_cast<uint8_t*>(&api) + 8 + 8 * slot, 0, 8);
        PLUGIN_SetAPI(&api);
        EXPECT_EQ(fake::CaptureStdout([] { EXPECT_EQ(API_IsCompatible(), 0); }), kWarning);
    }
}

// The count must match exactly: 18 is refused like 16, so a larger table does not pass as a
// superset.
TEST_F(FrameTest, WrongCountIsRefused) {
    for (const uint32_t count : {0u, 16u, 18u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(count);
        DEBUGGER_API api = host.Api();
        api.count = count;
        PLUGIN_SetAPI(&api);
        EXPECT_EQ(fake::CaptureStdout([] { EXPECT_EQ(API_IsCompatible(), 0); }), kWarning);
    }
}

// Depends on SetUp having cleared the state. The warning carries no line break and is not limited
// to once, so two calls print it twice in a row.
TEST_F(FrameTest, NoTableYetWarnsOnEveryCall) {
    const std::string out = fake::CaptureStdout([] {
        EXPECT_EQ(API_IsCompatible(), 0);
        EXPECT_EQ(API_IsCompatible(), 0);
    });
    EXPECT_EQ(out, std::string(kWarning) + kWarning);
}

// ---- RTOS_AcceptState, RTOS_NoOp

TEST_F(FrameTest, AcceptStateAcceptsOnlyZero) {
    EXPECT_EQ(RTOS_AcceptState(0), 1);
    for (const int state : {1, 3, -1, 0x7FFFFFFF}) {
        EXPECT_EQ(RTOS_AcceptState(state), 0) << state;
    }
    EXPECT_EQ(RTOS_NoOp(), 0);
    EXPECT_TRUE(host.Calls().empty());
}

// ---- RTOS_Init and the task-window columns

TEST_F(FrameTest, InitCreatesTheEightColumnsInOrder) {
    // A distinctive handle shows in the call log that the window fetched by the single
    // GetTaskWindow call is the one passed to each AddColumn.
    host.SetWindowHandle(7);
    host.Install();
    EXPECT_EQ(RTOS_Init(), 0);
    EXPECT_EQ(host.Columns(), kColumns);
    std::vector<std::string> expected = {"GetTaskWindow(0)"};
    for (const std::string& title : kColumns) {
        expected.push_back("AddColumn(7," + title + ")");
    }
    EXPECT_EQ(host.CallTexts(), expected);
}

// Init does not remember an earlier run: two runs of eight columns make 16 calls.
TEST_F(FrameTest, InitAgainAddsTheColumnsAgain) {
    host.Install();
    EXPECT_EQ(RTOS_Init(), 0);
    EXPECT_EQ(RTOS_Init(), 0);
    EXPECT_EQ(host.CallCount("AddColumn"), 16);
}

// Handle 0 means there is no window. WINDOW_CreateColumns reports that as -1, but RTOS_Init still
// returns 0, so its result does not tell whether the columns exist.
TEST_F(FrameTest, InitWithoutTaskWindowAddsNoColumn) {
    host.SetWindowHandle(0);
    host.Install();
    EXPECT_EQ(RTOS_Init(), 0);
    EXPECT_EQ(host.CallTexts(), std::vector<std::string>{"GetTaskWindow(0)"});
    EXPECT_EQ(WINDOW_CreateColumns(), -1);
}

// The table is checked before the host is called at all, and the exact comparison also requires
// that one Init prints the warning once, not twice.
TEST_F(FrameTest, InitWithIncompatibleTableWarnsAndCallsNothing) {
    DEBUGGER_API api = host.Api();
    api.count = 16;
    PLUGIN_SetAPI(&api);
    EXPECT_EQ(fake::CaptureStdout([] { EXPECT_EQ(RTOS_Init(), 0); }), kWarning);
    EXPECT_TRUE(host.Calls().empty());
    EXPECT_EQ(fake::CaptureStdout([] { EXPECT_EQ(WINDOW_CreateColumns(), -1); }), kWarning);
}

TEST_F(FrameTest, InitKeepsTheHostTable) {
    host.Install();
    DEBUGGER_API before;
    // Copied with memcpy because the later memcmp also compares padding bytes, which a plain
    // assignment need not carry over.
    std::memcpy(&before, &pluginState.hostApi, sizeof before);
    RTOS_Init();
    EXPECT_EQ(std::memcmp(&before, &pluginState.hostApi, sizeof before), 0);
    EXPECT_EQ(WINDOW_CreateColumns(), 0);
}

}  // namespace

// SPDX-License-Identifier: Apache-2.0
// The built shared library, loaded by file name and reached only through its
// four exports and the function table it hands out. Each test loads a fresh
// copy, so the plug-in state starts zero as after a host's first load.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "discovery/discovery.h"
#include "plugin/velto_abi.h"
#include "tests/support/fake_host.h"
#include "tests/support/loader.h"

namespace {

// Compared with the whole captured output, so a line feed or any further text would fail the
// tests.
constexpr char kWarning[] = "Warning: incompatible debugger API";
// Marks bytes that a call must leave alone. It is not zero, so an untouched byte can be told from
// a cleared one.
constexpr uint8_t kFill = 0xA5;
// In the order of the AddColumn calls, which the host records.
const std::vector<std::string> kColumns = {"Name",   "Run Count", "Priority",
                                           "Status", "Timeout",   "Stack Info (Used / Size)",
                                           "ID",     "Events"};

std::string Capture(const std::function<void()>& fn) {
    return loader::NormalizeLineEnds(fake::CaptureStdout(fn));
}

// Loads the library and fetches its table, but leaves SetAPI to each test, so that the behaviour
// without a host can be tested too. The function pointers in table lead into the library held by
// plugin.
class AbiTest : public testing::Test {
  protected:
    void SetUp() override {
        plugin = loader::LoadFresh();
        ASSERT_NE(plugin, nullptr);
        ASSERT_EQ(plugin->GetAPI(&table, 11), 0);
    }

    std::unique_ptr<loader::Plugin> plugin;
    PLUGIN_API table{};
    fake::FakeHost host;
};

// The pointers start at byte 8, after the two 4-byte fields count and padding. Copying them out as
// an array lets one loop check every slot, whatever the type of its function.
TEST_F(AbiTest, TableHasElevenEntries) {
    EXPECT_EQ(table.count, 11u);
    EXPECT_EQ(table.padding, 0u);
    void* entries[11];
    std::memcpy(entries, reinterpret_cast<const uint8_t*>(&table) + 8, sizeof entries);
    for (int n = 0; n < 11; ++n) {
        EXPECT_NE(entries[n], nullptr) << "entry " << n;
    }
}

// A request for 200 returns 1 instead of 0. Bytes 0 to 95 must equal the table from SetUp (8 + 11
// * 8 = 96), bytes 96 to 199 must be zero, and bytes from 200 on must keep the fill.
TEST_F(AbiTest, GetApiCountHandling) {
    uint8_t buffer[256];
    std::memset(buffer, kFill, sizeof buffer);
    EXPECT_EQ(plugin->GetAPI(buffer, 200), 1);
    EXPECT_EQ(std::memcmp(buffer, &table, 96), 0);
    for (size_t i = 96; i < sizeof buffer; ++i) {
        ASSERT_EQ(buffer[i], i < 200 ? 0 : kFill) << "byte " << i;
    }

    // Filled again so that the last check shows the refused call left the start of the buffer
    // alone.
    std::memset(buffer, kFill, sizeof buffer);
    EXPECT_EQ(plugin->GetAPI(buffer, 0), -1);
    EXPECT_EQ(plugin->GetAPI(nullptr, 11), -1);
    EXPECT_EQ(buffer[0], kFill);
}

// The size counts the terminator, so 3 gives "Ve" and 6 is just enough for "Velto". The byte after
// the terminator must keep the fill: with size 32 the rest of the buffer is not padded.
TEST_F(AbiTest, NameAndVersion) {
    for (const auto& [size, expected] : std::vector<std::pair<uint32_t, std::string>>{
             {1, ""}, {3, "Ve"}, {6, "Velto"}, {32, "Velto"}}) {
        char buffer[40];
        std::memset(buffer, kFill, sizeof buffer);
        EXPECT_EQ(plugin->GetName(buffer, size), 0) << size;
        EXPECT_EQ(std::string(buffer), expected) << size;
        EXPECT_EQ(static_cast<uint8_t>(buffer[expected.size() + 1]), kFill) << size;
    }
    char buffer[4] = {};
    EXPECT_EQ(plugin->GetName(buffer, 0), -1);
    EXPECT_EQ(plugin->GetName(nullptr, 4), -1);

    uint32_t version = 0;
    EXPECT_EQ(plugin->GetVersion(&version), 0);
    EXPECT_EQ(version, 1u);
    // A null pointer is accepted here, while GetName answers it with -1.
    EXPECT_EQ(plugin->GetVersion(nullptr), 0);
}

// RTOS_Init reports the missing host only by its warning and still returns 0; the other entries
// give their own failure values.
TEST_F(AbiTest, BeforeSetApiEveryHostOperationFails) {
    EXPECT_EQ(Capture([&] { EXPECT_EQ(table.RTOS_Init(), 0); }), kWarning);
    THREAD_INFO info{};
    uint32_t values[1] = {};
    uint8_t status[1] = {};
    EXPECT_EQ(table.RTOS_GetNumThreads(), 0);
    EXPECT_EQ(table.RTOS_GetThreadInfo(0, &info), -1);
    EXPECT_EQ(table.RTOS_GetCurrentThreadId(), 0u);
    EXPECT_EQ(table.RTOS_Attach(), -1);
    EXPECT_EQ(table.RTOS_GetThreadRegs(0x20000000, nullptr, values, status, "PC", 1), -1);
    EXPECT_EQ(table.RTOS_GetThreadRegsWide(0x20000000, nullptr, values, status, "PC", 1), -1);
    EXPECT_EQ(table.RTOS_OnStateChange(0), 0);
    EXPECT_TRUE(host.Calls().empty());
}

TEST_F(AbiTest, EntriesThatNeedNoHost) {
    const std::string out = Capture([&] {
        EXPECT_EQ(table.RTOS_AcceptState(0), 1);
        EXPECT_EQ(table.RTOS_AcceptState(3), 0);
        EXPECT_EQ(table.RTOS_NoOp(), 0);
    });
    EXPECT_EQ(out, "");
}

TEST_F(AbiTest, InitCreatesTheColumnsThroughTheHostTable) {
    DEBUGGER_API api = host.Api();
    plugin->SetAPI(&api);
    // Clearing the caller's table makes the following calls fail if the plug-in had kept only a
    // pointer to it.
    api = DEBUGGER_API{};  // the plug-in keeps its own copy
    EXPECT_EQ(Capture([&] { EXPECT_EQ(table.RTOS_Init(), 0); }), "");
    EXPECT_EQ(host.Columns(), kColumns);
    EXPECT_EQ(table.RTOS_Init(), 0);
    // The second RTOS_Init adds the columns again, hence 8 + 8 calls.
    EXPECT_EQ(host.CallCount("AddColumn"), 16);

    // Without a window, RTOS_Init still returns 0 and stops after asking for the handle. The
    // earlier calls are cleared so that the list holds this one alone.
    host.ClearCalls();
    host.SetWindowHandle(0);
    EXPECT_EQ(table.RTOS_Init(), 0);
    EXPECT_EQ(host.CallTexts(), std::vector<std::string>{"GetTaskWindow(0)"});
}

// One null slot is enough for refusal, even one named unused, and so is a count of 16. Neither
// table may be called into, so the host must have recorded nothing.
TEST_F(AbiTest, IncompatibleTablesAreRefused) {
    DEBUGGER_API nullSlot = host.Api();
    nullSlot.unused16 = nullptr;
    DEBUGGER_API shortCount = host.Api();
    shortCount.count = 16;
    for (const DEBUGGER_API& api : {nullSlot, shortCount}) {
        plugin->SetAPI(&api);
        EXPECT_EQ(Capture([&] { EXPECT_EQ(table.RTOS_Init(), 0); }), kWarning);
    }
    EXPECT_TRUE(host.Calls().empty());
}

TEST_F(AbiTest, EachLoadedCopyHasItsOwnState) {
    std::unique_ptr<loader::Plugin> other = loader::LoadFresh();
    ASSERT_NE(other, nullptr);
    PLUGIN_API otherTable{};
    ASSERT_EQ(other->GetAPI(&otherTable, 11), 0);
    // Different addresses show that the second load is a separate image and not another handle to
    // the first.
    ASSERT_NE(otherTable.RTOS_Init, table.RTOS_Init);

    const DEBUGGER_API api = host.Api();
    plugin->SetAPI(&api);
    EXPECT_EQ(Capture([&] { EXPECT_EQ(otherTable.RTOS_Init(), 0); }), kWarning);
    EXPECT_EQ(table.RTOS_Init(), 0);
    // Eight calls, not sixteen: only the copy that received the host table created columns.
    EXPECT_EQ(host.CallCount("AddColumn"), 8);
}

// Texts with line ends (here the size warnings of an attach) reach standard
// output exactly as from the plug-in built into the test itself, also on
// Windows, where the C runtime writes "\r\n".
TEST_F(AbiTest, DiagnosticsMatchTheInProcessPlugin) {
    // A size of 8 for this pointer member provokes the size warning that is looked for below.
    host.SetMember("OS_TASK", "pNext", 0, 8);
    const DEBUGGER_API api = host.Api();
    plugin->SetAPI(&api);
    const std::string loaded = Capture([&] { table.RTOS_Attach(); });

    // The plug-in linked into the test has its own state. It is reset before the run for an equal
    // start, and afterwards so that nothing carries over to other tests.
    fake::ResetPlugin();
    host.Install();
    const std::string inProcess = Capture([] { RTOS_Attach(); });
    fake::ResetPlugin();

    EXPECT_NE(loaded.find("Warning: size of symbol 'OS_TASK.pNext' differs from expected size\n"),
              std::string::npos)
        << loaded;
    EXPECT_EQ(loaded.find('\r'), std::string::npos);
    EXPECT_EQ(loaded, inProcess);
}

}  // namespace

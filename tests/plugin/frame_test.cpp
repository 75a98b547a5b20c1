// The plug-in frame as a host sees it: the exports, the function table, the
// host-table check and the task-window columns.
#include <gtest/gtest.h>

#include <cstring>

#include "plugin/plugin.h"
#include "plugin/state.h"
#include "tests/support/fake_host.h"

namespace {

class FrameTest : public testing::Test {
   protected:
    void SetUp() override { fake::ResetPlugin(); }
    fake::FakeHost host;
};

TEST_F(FrameTest, InitCreatesTheEightColumnsInOrder) {
    host.Install();
    EXPECT_EQ(RTOS_Init(), 0);
    EXPECT_EQ(host.Columns(),
              (std::vector<std::string>{"Name", "Run Count", "Priority", "Status", "Timeout",
                                        "Stack Info (Used / Size)", "ID", "Events"}));
}

TEST_F(FrameTest, IncompatibleTableWarnsWithoutLineEnd) {
    DEBUGGER_API api = host.Api();
    api.unused9 = nullptr;
    PLUGIN_SetAPI(&api);
    const std::string out = fake::CaptureStdout([] { EXPECT_EQ(API_IsCompatible(), 0); });
    EXPECT_EQ(out, "Warning: incompatible debugger API");
}

}  // namespace

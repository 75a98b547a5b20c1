// SPDX-License-Identifier: Apache-2.0
// What the proxy tells gdb's console of its own: the awareness's warnings,
// once each, where gdb prints console output (its connection's qTStatus, a
// stop it waits for, a monitor command), `monitor velto why`, and the
// reason when the upstream is lost while the target runs.
#include <string>
#include <vector>

#include "host/text_escape.h"
#include "tests/proxy/proxy_fixture.h"

namespace proxytest {
namespace {

std::string Console(std::string_view text) {
    return "O" + velto::HexBytes(text);
}

void SetWarnings(Kernel& kernel, std::vector<std::string> warnings) {
    std::lock_guard lock(kernel.mutex);
    kernel.warnings = std::move(warnings);
}

TEST_F(ProxyTest, WarningsReachGdbsConsoleOnceEach) {
    SetWarnings(kernel, {"velto: warning: could not determine Velto port.", "velto: \x1b[2Jx"});
    Start();
    RawGdb gdb = Gdb();
    // gdb's connection: the warnings, then the upstream's own reply.
    ASSERT_TRUE(gdb.SendPacket("qTStatus"));
    EXPECT_EQ(gdb.Reply(),
              Console("velto: warning: could not determine Velto port.\nvelto: \\x1b[2Jx\n"));
    EXPECT_EQ(gdb.Reply(), "");
    EXPECT_EQ(upstream.CountPrefix("qTStatus"), 1u);
    EXPECT_EQ(gdb.Ask("qTStatus"), "");  // nothing new to say
    // A later warning before the stop reply of the resume that led to it.
    SetWarnings(kernel, {"velto: warning: could not determine Velto port.", "velto: \x1b[2Jx",
                         "velto: warning: later"});
    ASSERT_TRUE(gdb.SendPacket("vCont;c"));
    ASSERT_TRUE(gdb.Send("\x03"));
    EXPECT_EQ(gdb.Reply(), Console("velto: warning: later\n"));
    EXPECT_EQ(gdb.Reply(), "T02thread:20000100;");
    EXPECT_EQ(gdb.Ask("vCont;s"), "T05thread:20000100;");  // said once
}

TEST_F(ProxyTest, MonitorVeltoWhyTellsTheFactsAndEveryWarning) {
    SetWarnings(kernel, {"velto: warning: one"});
    Start();
    RawGdb gdb = Gdb();
    ASSERT_TRUE(gdb.SendPacket("qRcmd," + velto::HexBytes("velto why")));
    std::string text;
    for (auto reply = gdb.Reply(); reply && *reply != "OK"; reply = gdb.Reply()) {
        ASSERT_EQ(reply->front(), 'O') << *reply;
        auto bytes = velto::gdb::FromHex(std::string_view(*reply).substr(1));
        text.append(bytes->begin(), bytes->end());
    }
    EXPECT_EQ(text, "Port: test\nWarnings of this session:\n  velto: warning: one\n");
    // Shown by why, the warning is not sent again at the connection.
    EXPECT_EQ(gdb.Ask("qTStatus"), "");
}

// lldb takes qC's thread for the process id when qProcessInfo has no
// answer: the target is process 1, not its running task.
TEST_F(ProxyTest, LldbSeesOneProcess) {
    Start();
    RawGdb lldb = Gdb();
    EXPECT_EQ(lldb.Ask("qProcessInfo"), "pid:1;");
    EXPECT_EQ(upstream.CountPrefix("qProcessInfo"), 1u);
}

TEST_F(ProxyTest, LostUpstreamWhileRunningIsToldToGdb) {
    Start();
    RawGdb gdb = Gdb();
    EXPECT_EQ(gdb.Ask("?"), "T05thread:20000100;");
    upstream.SetHandler([this](const std::string& p) {
        if (p.starts_with("vCont;c"))
            return fakegdb::Server::Reply{"", true};
        return upstream.Default(p);
    });
    ASSERT_TRUE(gdb.SendPacket("vCont;c"));
    auto reply = gdb.Reply();
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->front(), 'O') << *reply;
    auto bytes = velto::gdb::FromHex(std::string_view(*reply).substr(1));
    const std::string text(bytes->begin(), bytes->end());
    EXPECT_NE(text.find("velto gdbserver lost the GDB server while the target ran"),
              std::string::npos)
        << text;
    EXPECT_TRUE(gdb.ClosedWithin(Millis(3000)));
}

}  // namespace
}  // namespace proxytest

// SPDX-License-Identifier: Apache-2.0
// The one rule of which packets resume the target and which leave it
// alone, as a table.
#include <gtest/gtest.h>

#include <string>

#include "host/gdb/packets.h"

namespace {

using velto::gdb::IsResume;
using velto::gdb::LeavesTargetAlone;

// Each row pins one edge of the packet grammar. A signal takes two hex digits, so "C05" passes
// while "C5" and "Czz" fail. "vCont;" needs an action after every semicolon, so "vCont;c;" fails.
// A stop action alone resumes nothing, yet "vCont;t:1;c" counts because its second action does.
TEST(Packets, OnlyWellFormedResumesAreResumes) {
    const struct {
        const char* packet;
        bool resume;
    } cases[] = {
        {"c", true},
        {"c1a4", true},
        {"s", true},
        {"C05", true},
        {"C05;1a4", true},
        {"S0b", true},
        {"i", true},
        {"i1a4,2", true},
        {"bc", true},
        {"bs", true},
        {"vCont;c", true},
        {"vCont;s:1f;c", true},
        {"vCont;C05:p1.2", true},
        {"vCont;r0,0", true},
        {"vCont;t:1;c", true},
        {"cZZ", false},
        {"Czz", false},
        {"S", false},
        {"C5", false},
        {"vCont;", false},
        {"vCont;t", false},
        {"vCont;x", false},
        {"vCont;c;", false},
        {"vCont;c:zz", false},
        {"vCont?", false},
        {"", false},
        {"b", false},
        {"qC", false},
        {"m0,4", false},
    };
    // The quotes in the message keep the empty packet visible when its row fails.
    for (const auto& c : cases)
        EXPECT_EQ(IsResume(c.packet), c.resume) << "'" << c.packet << "'";
}

// Matching on the first letters is not enough here: "vCont?" only asks and belongs in this list,
// while "vCont;s" belongs in the next.
TEST(Packets, OnlyReadsAndQueriesLeaveTheTargetAlone) {
    for (const char* alone :
         {"m20000000,4", "x0,4", "g", "p19", "?", "Hg1", "T1", "qfThreadInfo",
          "qXfer:features:read:target.xml:0,ffb", "vCont?", "vMustReplyEmpty", ""})
        EXPECT_TRUE(LeavesTargetAlone(alone)) << alone;
    // "QUnknown" stands for packets the rule does not recognise, which must count as changing the
    // target. "qRcmd" is here despite its q, since a monitor command can do anything.
    for (const char* changes :
         {"M0,1:00", "X0,0:", "G00", "P4=00", "Z0,100,2", "z0,100,2", "c", "vCont;s", "R00", "k",
          "D", "qRcmd,7265736574", "vFlashDone", "QUnknown", "!"})
        EXPECT_FALSE(LeavesTargetAlone(changes)) << changes;
}

}  // namespace

// SPDX-License-Identifier: Apache-2.0
// The one rule of which packets resume the target and which leave it
// alone, as a table.
#include <gtest/gtest.h>

#include <string>

#include "host/gdb/packets.h"

namespace {

using velto::gdb::IsResume;
using velto::gdb::LeavesTargetAlone;

// The verdict depends on the whole packet, not its first letter: "c1a4" passes because a hex
// address may follow c, while "cZZ" fails. A signal takes two hex digits, so "C05" is a resume and
// "C5" is not.
TEST(Packets, OnlyWellFormedResumesAreResumes) {
    // In a vCont list each action must be well formed and at least one must set a thread going:
    // "vCont;t" only stops, "vCont;t:1;c" stops one thread and continues the rest, and the empty
    // action after the last semicolon spoils "vCont;c;". An F packet counts because the target
    // carries on once its file request is answered, but it needs a result, so a bare "F" fails.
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
        {"F0", true},
        {"F-1,9", true},
        {"F", false},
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
    // The quotes keep the empty packet visible in a failure message.
    for (const auto& c : cases)
        EXPECT_EQ(IsResume(c.packet), c.resume) << "'" << c.packet << "'";
}

// Packets that share a prefix can fall on opposite sides, such as "vCont?" and "vCont;s", so a
// check by first letter would not pass.
TEST(Packets, OnlyReadsAndQueriesLeaveTheTargetAlone) {
    for (const char* alone :
         {"m20000000,4", "x0,4", "g", "p19", "?", "Hg1", "T1", "qfThreadInfo",
          "qXfer:features:read:target.xml:0,ffb", "vCont?", "vMustReplyEmpty", ""})
        EXPECT_TRUE(LeavesTargetAlone(alone)) << alone;
    // qRcmd starts like a query but hands the server a command to run, so it counts as a change.
    // So does a name nobody defined, "QUnknown": what is not recognised is taken to touch the
    // target.
    for (const char* changes :
         {"M0,1:00", "X0,0:", "G00", "P4=00", "Z0,100,2", "z0,100,2", "c", "vCont;s", "R00", "k",
          "D", "qRcmd,7265736574", "vFlashDone", "QUnknown", "!"})
        EXPECT_FALSE(LeavesTargetAlone(changes)) << changes;
}

}  // namespace

namespace {

// Only requests in a known form are passed on to a server: what is
// malformed, retired or undefined could be answered twice or never.
TEST(Packets, OnlyKnownFormsAreRequests) {
    // Being known says nothing about being harmless: "k" and "R00" are here too. In "G00xx" the x
    // digits stand for a register byte without a value, which "G0y" below does not.
    for (const char* known : {"?",
                              "g",
                              "k",
                              "!",
                              "D",
                              "D;1",
                              "G0011",
                              "G00xx",
                              "Hg0",
                              "Hc-1",
                              "Hgp1.1",
                              "m20000000,8",
                              "x0,4",
                              "M0,1:00",
                              "X0,0:",
                              "p19",
                              "P4=00000000",
                              "qC",
                              "qSupported:swbreak+",
                              "qRcmd,6c6f67",
                              "qCRC:0,4",
                              "QStartNoAckMode",
                              "vCont?",
                              "vCont;t",
                              "vCont;c",
                              "vMustReplyEmpty",
                              "vFile:open:6a",
                              "jThreadsInfo",
                              "R00",
                              "T1f",
                              "Z0,100,2",
                              "z1,100,2;X1,00",
                              "F0",
                              "F-1,9",
                              "c",
                              "s",
                              "C05",
                              "bc",
                              "i1,2"})
        EXPECT_TRUE(velto::gdb::IsKnownRequest(known)) << known;
    // Many are one step from a valid form: "M1:00" lacks its length, "g1" has text after a
    // complete request, "Hz0" names an operation other than g or c. The empty packet leaves the
    // target alone, yet is no request.
    for (const char* unknown :
         {"",   "bz",  "b/x", "b",  "B100,S", "d",     "r",       "t0:0,0", "A4,0,61", "e",
          "p",  "pzz", "Hz0", "H",  "m1",     "mzz,1", "M1:00",   "X1",     "Z9,1,1",  "Zq",
          "z1", "q",   "q;",  "Q",  "G0y",    "v",     "vCont;x", "vCont;", "g1",      "k1",
          "?x", "Tq",  "F",   "Fz", "S",      "cZZ",   "\x01"})
        EXPECT_FALSE(velto::gdb::IsKnownRequest(unknown)) << unknown;
}

}  // namespace

// SPDX-License-Identifier: Apache-2.0
// Register-name normalisation and the splitting of name lists.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "regs/regs.h"

namespace {

TEST(RegsNames, Normalize) {
    struct Case {
        const char* name;
        const char* expected;
    };
    const Case cases[] = {
        {"r13", "SP"},
        {"R15", "PC"},
        {"r0", "R0"},
        {"xPsr", "XPSR"},
        {"R13X", "R13X"},  // only the whole name maps to SP
        {"R130", "R130"},
        {"control123", "CONTROL12"},    // cut to 9 characters
        {"R13000000000", "R13000000"},  // cut after the R13 test
        {" r0", " R0"},                 // blanks stay
        {"r\xe4\xdf", "R\xe4\xdf"},     // bytes above ASCII stay
        {"", ""},
    };
    REGS_NAME_BUFFER buffer;
    for (const Case& c : cases) {
        EXPECT_STREQ(REGS_NormalizeName(c.name, &buffer), c.expected) << c.name;
    }
    EXPECT_EQ(REGS_NormalizeName(nullptr, &buffer), nullptr);
    EXPECT_EQ(REGS_NormalizeName("r0", nullptr), nullptr);
}

TEST(RegsNames, NormalizingTheBufferAgainLeavesItUnchanged) {
    REGS_NAME_BUFFER buffer;
    const char* once = REGS_NormalizeName("s31", &buffer);
    EXPECT_EQ(once, buffer.text);
    EXPECT_STREQ(REGS_NormalizeName(once, &buffer), "S31");
}

// Each request normalises into a buffer of its own: two threads (or two
// callers) never overwrite each other's names.
TEST(RegsNames, EachCallerHasItsOwnBuffer) {
    REGS_NAME_BUFFER mine;
    const char* first = REGS_NormalizeName("r1", &mine);
    std::string theirText;
    std::thread other([&] {
        REGS_NAME_BUFFER theirs;
        theirText = REGS_NormalizeName("r7", &theirs);
    });
    other.join();
    EXPECT_STREQ(first, "R1");
    EXPECT_EQ(theirText, "R7");
}

TEST(RegsNames, EqualsFoldsAsciiLettersOnly) {
    EXPECT_TRUE(REGS_NameEquals("fpscr", "FPSCR"));
    EXPECT_FALSE(REGS_NameEquals("R1", "R10"));
    EXPECT_FALSE(REGS_NameEquals("\xe4", "\xc4"));  // no folding above ASCII
    EXPECT_FALSE(REGS_NameEquals("[", "{"));        // 0x5B and 0x7B differ by 0x20 too
}

// "" stands for an empty position.
std::vector<std::string> Split(std::string list) {
    std::vector<std::string> out;
    REGS_NAME_CURSOR cursor;
    REGS_SplitBegin(&cursor, list.data());
    char* name = nullptr;
    for (REGS_SPLIT_RESULT r = REGS_SplitNext(&cursor, &name); r != REGS_SPLIT_END;
         r = REGS_SplitNext(&cursor, &name)) {
        out.emplace_back(r == REGS_SPLIT_NAME ? name : "");
    }
    return out;
}

TEST(RegsNames, SplitKeepsEmptyPositionsAfterAName) {
    using V = std::vector<std::string>;
    EXPECT_EQ(Split("R0,R1"), (V{"R0", "R1"}));
    EXPECT_EQ(Split("R0,,R1"), (V{"R0", "", "R1"}));
    EXPECT_EQ(Split("R0,,,R1"), (V{"R0", "", "", "R1"}));
    EXPECT_EQ(Split(",,R0"), (V{"R0"}));  // leading commas take no position
    EXPECT_EQ(Split("R0,"), (V{"R0"}));
    EXPECT_EQ(Split("R0,,"), (V{"R0", ""}));
    EXPECT_EQ(Split(""), V{});
    EXPECT_EQ(Split(",,,"), V{});
}

}  // namespace

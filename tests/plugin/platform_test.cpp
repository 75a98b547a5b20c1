// SPDX-License-Identifier: Apache-2.0
// The portability layer: the tokenizer and the wall clock.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "plugin/platform.h"

namespace {

TEST(PlatformTest, StrTokSplitsAndSkipsEmptyFields) {
    char text[] = ",R0,,PC,sp,";
    std::vector<std::string> tokens;
    char* context = nullptr;
    for (char* t = PLAT_StrTok(text, ",", &context); t != nullptr;
         t = PLAT_StrTok(nullptr, ",", &context)) {
        tokens.emplace_back(t);
    }
    EXPECT_EQ(tokens, (std::vector<std::string>{"R0", "PC", "sp"}));
}

TEST(PlatformTest, StrTokKeepsTwoListsApart) {
    char a[] = "a,b";
    char b[] = "x,y";
    char* ca = nullptr;
    char* cb = nullptr;
    EXPECT_STREQ(PLAT_StrTok(a, ",", &ca), "a");
    EXPECT_STREQ(PLAT_StrTok(b, ",", &cb), "x");
    EXPECT_STREQ(PLAT_StrTok(nullptr, ",", &ca), "b");
    EXPECT_STREQ(PLAT_StrTok(nullptr, ",", &cb), "y");
    EXPECT_EQ(PLAT_StrTok(nullptr, ",", &ca), nullptr);
}

// A processor-time clock would stand still while the thread sleeps.
TEST(PlatformTest, ClockCountsWallTimeWhileSleeping) {
    const uint64_t start = PLAT_MonotonicMs();
    PLAT_SleepMs(100);
    EXPECT_GE(PLAT_MonotonicMs() - start, 80u);  // tick granularity aside
}

}  // namespace

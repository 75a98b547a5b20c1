// SPDX-License-Identifier: Apache-2.0
// Expressions over the symbols and memory of the m3 fixture.
#include <gtest/gtest.h>

#include "fixture_support.h"
#include "host/dwarf_symbols.h"
#include "host/expression.h"
#include "host/memory.h"

namespace {

using velto::EvalFailure;

// Expression texts are evaluated against the m3 program and checked for the exact bytes they yield
// or the kind of failure they report. SetUp runs before each test and builds the two inputs
// afresh: the symbol index, and a memory made of the program's segments plus eight known bytes at
// 0x30000000. Eval passes both to velto::Evaluate, so SetUp must have succeeded first. Accepted
// values then go through StoreValue, which writes them at the width a caller asks for.
class Expressions : public testing::Test {
  protected:
    void SetUp() override {
        auto elf = velto::ElfFile::Open(fixture::Path("m3.elf"));
        ASSERT_TRUE(elf.ok());
        auto symbols = velto::DwarfSymbols::Load(*elf);
        ASSERT_TRUE(symbols.ok());
        symbols_ = std::move(*symbols);
        auto segments = velto::LoadSegments(*elf);
        ASSERT_TRUE(segments.ok());
        // The segments are moved into memory_, so the loop takes them by non-const reference and
        // the list is not used afterwards.
        for (auto& segment : *segments) {
            ASSERT_TRUE(memory_.AddProgram(std::move(segment)).ok());
        }
        // A few bytes of our own: 0x80 0xFF 0x7F ... at 0x30000000.
        ASSERT_TRUE(
            memory_.AddImage({0x30000000, {0x80, 0xFF, 0x7F, 0x01, 0x02, 0x03, 0x04, 0x05}, "t"})
                .ok());
    }

    velto::EvalResult Eval(const std::string& text) {
        return velto::Evaluate(text, *symbols_, memory_);
    }

    std::unique_ptr<velto::DwarfSymbols> symbols_;
    velto::ImageMemory memory_;
};

TEST_F(Expressions, ValuesWrittenAtTheAskedWidth) {
    // The expected bytes are little-endian and as many as the width. The width is independent of
    // the type read: a short of 0xFF80 stored in 4 bytes is sign-extended to 80 FF FF FF, the
    // unsigned short is filled up with zeros, and an unsigned long of 0x05040302 stored in 2 bytes
    // keeps the low half, 02 03.
    struct Case {
        const char* text;
        size_t width;
        std::vector<uint8_t> expected;
    } cases[] = {
        {"sizeof(OS_TASK_STRUCT)", 4, {68, 0, 0, 0}},
        {"sizeof( struct OS_TASK_STRUCT )", 4, {68, 0, 0, 0}},
        {"sizeof(OS_GLOBAL_STRUCT)", 4, {20, 0, 0, 0}},
        {"sizeof(unsigned short)", 4, {2, 0, 0, 0}},
        {"OS_Version", 4, {0xE2, 0xA4, 0, 0}},  // 42210, from flash
        {"OS_Version", 8, {0xE2, 0xA4, 0, 0, 0, 0, 0, 0}},
        {"*((char*)0x30000000)", 1, {0x80}},
        {"*((char*)805306368)", 1, {0x80}},            // decimal
        {"*((char*)0x30000000)", 4, {0x80, 0, 0, 0}},  // plain char is unsigned on Arm
        {"*((signed char*)0x30000000)", 4, {0x80, 0xFF, 0xFF, 0xFF}},
        {"*((unsigned char*)0x30000001)", 2, {0xFF, 0}},
        {"*((short*)0x30000000)", 4, {0x80, 0xFF, 0xFF, 0xFF}},
        {"*((unsigned short*)0x30000000)", 4, {0x80, 0xFF, 0, 0}},
        {"*((int*)0x30000000)", 4, {0x80, 0xFF, 0x7F, 0x01}},
        {"*((unsigned int*)0x30000004)", 4, {2, 3, 4, 5}},
        {"*((long*)0x30000001)", 4, {0xFF, 0x7F, 1, 2}},
        {"*((unsigned long*)0x30000004)", 2, {2, 3}},
        {"*((unsigned*)0x30000004)", 4, {2, 3, 4, 5}},
        {" * ( ( char * ) 0X30000002 ) ", 1, {0x7F}},
        {"*(char*)0x30000002", 1, {0x7F}},
    };
    for (const auto& c : cases) {
        const auto result = Eval(c.text);
        ASSERT_TRUE(result.ok) << c.text << ": " << result.message;
        // The 0xEE filling exposes bytes that StoreValue leaves untouched. Without it, a
        // zero-filled buffer would hide missing zero extension, as in the 8-byte OS_Version case.
        std::vector<uint8_t> out(c.width, 0xEE);
        velto::StoreValue(result.value, out);
        EXPECT_EQ(out, c.expected) << c.text;
    }
}

TEST_F(Expressions, RefusedUnknownAndUnreadable) {
    // Refused means the text is not an accepted expression, Unknown that it names nothing with a
    // usable value, and Unreadable that the memory is not there. An int at 0x30000006 needs bytes
    // up to 0x30000009, but the image ends at 0x30000007.
    struct Case {
        const char* text;
        EvalFailure failure;
    } cases[] = {
        {"", EvalFailure::Refused},
        {"1+2", EvalFailure::Refused},
        {"OS_Version + 1", EvalFailure::Refused},
        {"sizeof OS_TASK", EvalFailure::Refused},
        {"sizeof(OS_TASK", EvalFailure::Refused},
        {"*((float*)0x30000000)", EvalFailure::Refused},
        {"*((long long*)0x30000000)", EvalFailure::Refused},
        {"*((char)0x30000000)", EvalFailure::Refused},
        {"*((char*)0x1FFFFFFFF)", EvalFailure::Refused},  // wider than 32 bits
        {"*((char*)0x30000000g)", EvalFailure::Refused},
        {"*((char*)0x)", EvalFailure::Refused},
        {"*((char*)-1)", EvalFailure::Refused},
        {"*((char*)0x30000000))", EvalFailure::Refused},
        {"&OS_Version", EvalFailure::Refused},
        {"sizeof(NoSuchType)", EvalFailure::Unknown},
        {"NoSuchSymbol", EvalFailure::Unknown},
        {"Task_Main", EvalFailure::Unknown},  // 68 bytes: not a value
        {"OS_Scratch", EvalFailure::Unknown},
        {"*((char*)0x40000000)", EvalFailure::Unreadable},
        {"*((int*)0x30000006)", EvalFailure::Unreadable},  // only 2 of 4 bytes there
    };
    for (const auto& c : cases) {
        const auto result = Eval(c.text);
        EXPECT_FALSE(result.ok) << c.text;
        // The kind matters as well as the failure itself, since the host's Evaluate callback
        // returns -1 for a refused text but 0 for unreadable memory.
        EXPECT_EQ(result.failure, c.failure) << c.text;
    }
}

}  // namespace

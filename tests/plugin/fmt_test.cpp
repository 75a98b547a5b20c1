// SPDX-License-Identifier: Apache-2.0
// The bounded formatter: output rule, format scan, conversions and digits.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <functional>
#include <string>

#include "plugin/fmt.h"
#include "plugin/fmt_internal.h"

namespace {

// Runs FMT_Print through a table of cases and then probes its edges one by one. Check fills a
// 256-byte buffer with the guard character, lets the case print with its own size, and compares
// both the text and the bytes from that size on. The remaining tests call the formatter directly,
// because a return value, a stored zero character or a refused buffer does not fit the table. The
// last one drives FMT_PutUnsigned on an output structure it sets up by hand.
constexpr char kGuard = '#';

// The size must lie between 1 and 256: Check's buffer holds 256 bytes, and a size of 0 writes no
// terminator, so reading the result as a string would run through the guard bytes.
struct Case {
    const char* what;
    int size;
    // A callable rather than a stored format, because the arguments of the variadic FMT_Print
    // differ in number and type from case to case.
    std::function<void(char*, int)> print;
    const char* expected;
};

// Formats into a guarded buffer of case.size bytes and checks the text, its
// termination and that nothing past the size was touched.
void Check(const Case& c) {
    SCOPED_TRACE(c.what);
    char buffer[256];
    std::memset(buffer, kGuard, sizeof buffer);
    c.print(buffer, c.size);
    // Reading up to the first zero also tests the termination: without it, guard characters would
    // join the text and the comparison would fail.
    EXPECT_EQ(std::string(buffer), c.expected);
    // The scan starts at the size, not behind the terminator. For "r%u" with size 10, bytes 3 to 9
    // go unchecked and bytes 10 to 255 must still hold the guard. A failed ASSERT leaves only
    // Check, so the other cases still run.
    for (size_t i = static_cast<size_t>(c.size); i < sizeof buffer; ++i) {
        ASSERT_EQ(buffer[i], kGuard) << "byte " << i << " written past the size";
    }
}

TEST(FmtTest, ConversionsAndScan) {
    // Width and precision both mean a minimum number of digits, filled with zeros, and the sign is
    // not counted: "%4d" of -5 gives "-0005". An unrecognised conversion outputs nothing, takes no
    // argument and ends at the offending character. So in "%-5d|%u" the "%-" vanishes, "5d|" is
    // plain text, and the 9 goes to %u. A width of 99999999 in 8 bytes leaves seven zeros and the
    // terminator.
    const Case cases[] = {
        {"plain text", 50, [](char* b, int n) { FMT_Print(b, n, "Idle"); }, "Idle"},
        {"r%u", 10, [](char* b, int n) { FMT_Print(b, n, "r%u", 7u); }, "r7"},
        {"%X 255", 50, [](char* b, int n) { FMT_Print(b, n, "%X", 255u); }, "FF"},
        {"%x is uppercase", 50, [](char* b, int n) { FMT_Print(b, n, "%x", 255u); }, "FF"},
        {"%X 205", 50, [](char* b, int n) { FMT_Print(b, n, "%X", 205u); }, "CD"},
        {"%X max", 50, [](char* b, int n) { FMT_Print(b, n, "%X", 0xFFFFFFFFu); }, "FFFFFFFF"},
        {"%p pads to 8", 50, [](char* b, int n) { FMT_Print(b, n, "%p", 4660u); }, "00001234"},
        {"%p ignores width", 50, [](char* b, int n) { FMT_Print(b, n, "%3p", 4660u); }, "00001234"},
        {"%d negative", 50, [](char* b, int n) { FMT_Print(b, n, "%d", -5); }, "-5"},
        {"%d zero", 50, [](char* b, int n) { FMT_Print(b, n, "%d", 0); }, "0"},
        {"%d most negative", 50, [](char* b, int n) { FMT_Print(b, n, "%d", INT_MIN); },
         "-2147483648"},
        {"%d most positive", 50, [](char* b, int n) { FMT_Print(b, n, "%d", INT_MAX); },
         "2147483647"},
        {"%d negative with width", 50, [](char* b, int n) { FMT_Print(b, n, "%4d", -5); }, "-0005"},
        {"%u max", 50, [](char* b, int n) { FMT_Print(b, n, "%u", 0xFFFFFFFFu); }, "4294967295"},
        {"%5u", 50, [](char* b, int n) { FMT_Print(b, n, "%5u", 42u); }, "00042"},
        {"%.5u", 50, [](char* b, int n) { FMT_Print(b, n, "%.5u", 42u); }, "00042"},
        {"%3u wider value", 50, [](char* b, int n) { FMT_Print(b, n, "%3u", 12345u); }, "12345"},
        {"%4X", 50, [](char* b, int n) { FMT_Print(b, n, "%4X", 0xABu); }, "00AB"},
        {"%0u zero", 50, [](char* b, int n) { FMT_Print(b, n, "%u", 0u); }, "0"},
        {"width above 10 digits", 50, [](char* b, int n) { FMT_Print(b, n, "%12u", 7u); },
         "000000000007"},
        {"width above 8 hex digits", 50,
         [](char* b, int n) { FMT_Print(b, n, "%10X", 0xFFFFFFFFu); }, "00FFFFFFFF"},
        {"huge width is cut to the buffer", 8,
         [](char* b, int n) { FMT_Print(b, n, "%99999999u", 1u); }, "0000000"},
        {"%lu", 50, [](char* b, int n) { FMT_Print(b, n, "%lu", 7u); }, "7"},
        {"%llu", 50, [](char* b, int n) { FMT_Print(b, n, "%llu", 7u); }, "7"},
        {"unrecognised consumes nothing", 50, [](char* b, int n) { FMT_Print(b, n, "%f%u", 7u); },
         "7"},
        {"flag is unrecognised", 50, [](char* b, int n) { FMT_Print(b, n, "%-5d|%u", 9u); },
         "5d|9"},
        {"point after width", 50, [](char* b, int n) { FMT_Print(b, n, "%5.3u|%u", 9u); }, "3u|9"},
        {"h is unrecognised", 50, [](char* b, int n) { FMT_Print(b, n, "%hd", 9); }, "d"},
        {"%% outputs nothing", 50, [](char* b, int n) { FMT_Print(b, n, "a%%b"); }, "ab"},
        {"trailing %", 50, [](char* b, int n) { FMT_Print(b, n, "abc%"); }, "abc"},
        {"ends inside width", 50, [](char* b, int n) { FMT_Print(b, n, "abc%.12l"); }, "abc"},
        {"%c", 50, [](char* b, int n) { FMT_Print(b, n, "%c", 65); }, "A"},
        {"%s", 50, [](char* b, int n) { FMT_Print(b, n, "%s", "Ready"); }, "Ready"},
        {"%s ignores width", 50, [](char* b, int n) { FMT_Print(b, n, "%9s", "ab"); }, "ab"},
        {"expression", 50, [](char* b, int n) { FMT_Print(b, n, "*((char*)0x%X)", 0x20000010u); },
         "*((char*)0x20000010)"},
        {"stack cell", 50,
         [](char* b, int n) { FMT_Print(b, n, "%u / %u @ 0x%X", 100u, 512u, 255u); },
         "100 / 512 @ 0xFF"},
        {"N/A cell", 50, [](char* b, int n) { FMT_Print(b, n, "N/A @ 0x%X", 0x2000u); },
         "N/A @ 0x2000"},
        // The output rule.
        {"size 1 is empty", 1, [](char* b, int n) { FMT_Print(b, n, "%s", "Velto"); }, ""},
        {"%s cut", 5, [](char* b, int n) { FMT_Print(b, n, "%s", "Executing"); }, "Exec"},
        {"%u cut", 4, [](char* b, int n) { FMT_Print(b, n, "%u", 12345u); }, "123"},
        {"exact fit", 6, [](char* b, int n) { FMT_Print(b, n, "%s", "Velto"); }, "Velto"},
        {"cut text keeps consuming arguments", 4,
         [](char* b, int n) { FMT_Print(b, n, "%s%u", "abcdef", 5u); }, "abc"},
        {"minus sign cut", 2, [](char* b, int n) { FMT_Print(b, n, "%d", -42); }, "-"},
    };
    for (const Case& c : cases) {
        Check(c);
    }
}

// Unlike snprintf, the result counts what was stored, not what the whole text would have needed:
// "truncated" has 9 characters, but 8 bytes hold 7 and the terminator, so 7 comes back.
TEST(FmtTest, ReturnsThePositionOfTheTerminator) {
    char buffer[8];
    EXPECT_EQ(FMT_Print(buffer, sizeof buffer, "r%u", 12u), 3);
    EXPECT_EQ(FMT_Print(buffer, sizeof buffer, "%s", "truncated"), 7);
    EXPECT_EQ(FMT_Print(buffer, 1, "x"), 0);
}

TEST(FmtTest, CharZeroIsStoredAndCounted) {
    char buffer[8];
    std::memset(buffer, kGuard, sizeof buffer);
    EXPECT_EQ(FMT_Print(buffer, sizeof buffer, "a%cb", 0), 3);
    // A string comparison would stop at the stored zero. Comparing four bytes covers the "b"
    // behind it and the terminator at position 3 too.
    EXPECT_EQ(std::memcmp(buffer, "a\0b\0", 4), 0);
}

// The result 0 is also what a valid buffer of size 1 gives, so only the untouched guard byte shows
// that nothing was written.
TEST(FmtTest, InvalidBufferWritesNothing) {
    char buffer[4] = {kGuard, kGuard, kGuard, kGuard};
    EXPECT_EQ(FMT_Print(buffer, 0, "abc"), 0);
    EXPECT_EQ(FMT_Print(buffer, -3, "abc"), 0);
    EXPECT_EQ(FMT_Print(nullptr, 4, "abc"), 0);
    EXPECT_EQ(buffer[0], kGuard);
}

TEST(FmtTest, PutUnsignedAppendsAtThePosition) {
    char buffer[16] = "ab";
    // Position 2 is just behind "ab". Six digits in base 16 add "00BEEF" and move it to 8; the
    // single 9 moves it to 9.
    FMT_OUTPUT out{buffer, sizeof buffer, 2};
    FMT_PutUnsigned(&out, 0xBEEF, 16, 6);
    FMT_PutUnsigned(&out, 9, 10, 0);
    EXPECT_EQ(out.position, 9);
    // The explicit length takes exactly the nine characters, whether or not a terminator follows
    // them.
    EXPECT_EQ(std::string(buffer, 9), "ab00BEEF9");
}

}  // namespace

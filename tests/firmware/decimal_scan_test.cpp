// The argument reader against the C library's formatted scan of "%d" into a zeroed int,
// and its saturation where the scan's own result would depend on the width of long.
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "decimal_scan.h"

namespace {

std::int32_t scanned(const std::string& text, std::size_t room = 64)
{
    char buffer[64] = {};
    text.copy(buffer, sizeof buffer);
    std::int32_t value = 0;
    scanDecimal(buffer, room, value);
    return value;
}

// Every text whose number fits 32 bits, so the host's sscanf gives the reference result.
TEST(DecimalScan, MatchesTheFormattedScanOfAZeroedInt)
{
    const char* const texts[] = {
        "",
        "0",
        "7",
        "50",
        "+50",
        "-50",
        " 50",
        "\t\n\v\f\r 50",
        "50Hz",
        "50.7",
        "0500",
        "-0",
        "+0",
        "00000000000000000000000000042",
        "-",
        "+",
        "+-5",
        "-+5",
        "- 5",
        "abc",
        "0x10",
        "1e3",
        "2147483647",
        "-2147483647",
        "-2147483648",
        " +",
        "  -  ",
        "\x01"
        "5",
        "5\0"
        "6",
        "９",
        "12 34",
        "99\n",
        "\x80",
    };
    for (const char* text : texts) {
        int reference = 0;
        std::sscanf(text, "%d", &reference);
        EXPECT_EQ(scanned(text), reference) << "text \"" << text << "\"";
    }
}

TEST(DecimalScan, ReportsWhetherADigitWasRead)
{
    std::int32_t value = 77;
    EXPECT_FALSE(scanDecimal(" -x", 3, value));
    EXPECT_EQ(value, 77);
    EXPECT_TRUE(scanDecimal(" -0", 3, value));
    EXPECT_EQ(value, 0);
}

// Beyond 32 bits the number saturates like strtol with a 32-bit long: it never wraps back
// into a small value.
TEST(DecimalScan, SaturatesNumbersBeyondThirtyTwoBits)
{
    const struct {
        const char* text;
        std::int32_t expected;
    } cases[] = {
        {"2147483648", INT32_MAX},           {"4294967296", INT32_MAX},
        {"4294967297", INT32_MAX},           {"4294967346", INT32_MAX},
        {"99999999999999999999", INT32_MAX}, {"18446744073709551666", INT32_MAX},
        {"-2147483649", INT32_MIN},          {"-4294967296", INT32_MIN},
        {"-4294967246", INT32_MIN},          {"-99999999999999999999", INT32_MIN},
        {"21474836470", INT32_MAX},          {"000000000002147483647", INT32_MAX},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(scanned(c.text), c.expected) << "text \"" << c.text << "\"";
    }
}

TEST(DecimalScan, ReadsNoFurtherThanItsRoom)
{
    EXPECT_EQ(scanned("12345", 3), 123);
    EXPECT_EQ(scanned("   7", 3), 0);
    EXPECT_EQ(scanned("-7", 1), 0);
    EXPECT_EQ(scanned("5", 0), 0);
}

}  // namespace

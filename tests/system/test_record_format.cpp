// The strict record parser that every system test relies on: it must take exactly what the
// firmware's record format prints, or the stream checks of the other tests prove nothing.
#include "record.h"

#include <gtest/gtest.h>

namespace f401sys {
namespace {

struct Good {
    const char* line;
    std::uint32_t count;
    int value;
};

TEST(RecordFormat, AcceptsWhatTheFormatPrints)
{
    const Good cases[] = {
        {"   0.0000, 0;\n", 0, 0},
        {"   0.0005, 25;\n", 5, 25},
        {"   0.0007, 4095;\n", 7, 4095},
        {"  12.3456, 2048;\n", 123456, 2048},
        {"3599.9999, -4095;\n", 35999999, -4095},
        {" 100.0000, -1;\n", 1000000, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        const auto r = parse_record(c.line);
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->count, c.count);
        EXPECT_EQ(r->value, c.value);
        EXPECT_EQ(format_record(c.count, c.value), c.line);
    }
}

TEST(RecordFormat, RejectsEverythingElse)
{
    const char* cases[] = {
        "",
        "\n",
        "   0.0000, 0;",      // no line feed
        "   0.0000, 0;\r\n",  // carriage return
        "0.0000, 0;\n",       // seconds not padded
        "00000.0000, 0;\n",
        "  00.0000, 0;\n",  // zero padding in the seconds
        "0  0.0000, 0;\n",
        "   0.000, 0;\n",  // short fraction
        "   0.00000, 0;\n",
        "   0.0000,0;\n",  // no space after the comma
        "   0.0000,  0;\n",
        "   0.0000, +5;\n",
        "   0.0000, 05;\n",  // leading zero in the value
        "   0.0000, -0;\n",
        "   0.0000, 4096;\n",  // outside the 12-bit range
        "   0.0000, -4096;\n",
        "3600.0000, 1;\n",  // the count wraps before 3600 s
        "   0.0000, 1;\n   0.0000, 1;\n",
        "   0.0000, 1;;\n",
        "   0.0000, 1\n",
    };
    for (const char* c : cases) {
        SCOPED_TRACE(::testing::PrintToString(std::string(c)));
        EXPECT_FALSE(parse_record(c).has_value());
    }
    EXPECT_FALSE(parse_record(std::string_view("   0.0000, 1;\0\n", 15)).has_value());
}

TEST(RecordFormat, CountDeltaCrossesTheWrap)
{
    EXPECT_EQ(count_delta(100, 1100), 1000u);
    EXPECT_EQ(count_delta(35999950, 50), 100u);
    EXPECT_EQ(count_delta(35999999, 0), 1u);
}

}  // namespace
}  // namespace f401sys

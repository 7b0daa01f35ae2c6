#include "protocol/record.h"

#include <gtest/gtest.h>

#include <string>

using namespace f401daq;

namespace {

struct Case {
    const char* line;
    bool ok;
    std::int64_t ticks;
    int value;
};

// Lines as the firmware prints them, and the near misses that noise, a partial line or
// another program would give.
const Case kCases[] = {
    {"  12.3456, 2048;", true, 123456, 2048},
    {"   0.0005, 25;", true, 5, 25},
    {"   0.0000, 0;", true, 0, 0},
    {"3599.9999, -4095;", true, 35999999, -4095},
    {"3599.9999, 4095;", true, 35999999, 4095},
    {" 100.0100, -1;", true, 1000100, -1},
    {"  12.3456, 2048;\r", false, 0, 0},  // CR: not from this firmware
    {"12.3456, 2048;", false, 0, 0},      // seconds not padded to 4
    {"  012.3456, 2048;", false, 0, 0},
    {"  02.3456, 2048;", false, 0, 0},  // leading zero in the seconds
    {"3600.0000, 1;", false, 0, 0},     // past the wrap
    {"  12.345, 2048;", false, 0, 0},   // 3 fraction digits
    {"  12.3456,2048;", false, 0, 0},
    {"  12.3456, 2048", false, 0, 0},  // no semicolon: cut short
    {"  12.3456, 02048;", false, 0, 0},
    {"  12.3456, 4096;", false, 0, 0},
    {"  12.3456, -4096;", false, 0, 0},
    {"  12.3456, -0;", false, 0, 0},
    {"  12.3456, +5;", false, 0, 0},
    {"  12.3456, ;", false, 0, 0},
    {"  12.3456, 20x8;", false, 0, 0},
    {"2.3456, 2048;", false, 0, 0},  // the tail of a record joined mid-stream
    {"", false, 0, 0},
    {"    .0000, 1;", false, 0, 0},
    {"  1a.0000, 1;", false, 0, 0},
    {"  12.3456; 2048;", false, 0, 0},
};

}  // namespace

TEST(RecordParser, TableOfLines)
{
    for (const auto& c : kCases) {
        auto r = parse_record(c.line, ValueRange::Signed);
        EXPECT_EQ(r.has_value(), c.ok) << "line '" << c.line << "'";
        if (r && c.ok) {
            EXPECT_EQ(r->ticks, c.ticks) << c.line;
            EXPECT_EQ(r->value, c.value) << c.line;
        }
    }
}

TEST(RecordParser, AdcRangeRejectsNegativeValues)
{
    EXPECT_FALSE(parse_record("   1.0000, -1;", ValueRange::Adc));
    EXPECT_TRUE(parse_record("   1.0000, 4095;", ValueRange::Adc));
    EXPECT_TRUE(parse_record("   1.0000, -1;", ValueRange::Signed));
}

TEST(RecordParser, EmbeddedNulIsMalformed)
{
    std::string line = "   1.0000, 25;";
    line[6] = '\0';
    EXPECT_FALSE(parse_record(line, ValueRange::Signed));
}

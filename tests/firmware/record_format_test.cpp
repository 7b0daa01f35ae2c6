// The record routine byte for byte against the C library's snprintf of the record format.
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

#include "record_format.h"

namespace {

std::string reference(std::uint32_t count, std::int32_t value)
{
    char text[64];
    std::snprintf(text, sizeof text, "%4d.%04d, %d;\n", static_cast<int>(count / 10000U),
                  static_cast<int>(count % 10000U), static_cast<int>(value));
    return text;
}

std::string formatted(std::uint32_t count, std::int32_t value, std::size_t* length = nullptr)
{
    char buffer[64];
    std::memset(buffer, 'X', sizeof buffer);
    const std::size_t n = formatRecord(buffer, count, value);
    if (length != nullptr) {
        *length = n;
    }
    return std::string(buffer, std::strlen(buffer));
}

TEST(RecordFormat, MatchesSnprintfAtEveryLimit)
{
    const std::uint32_t counts[] = {0,       1,       5,        9,        10,       999,      1000,
                                    9999,    10000,   10001,    99999,    100000,   123456,   999999,
                                    1000000, 9999999, 10000000, 35999998, 35999999, 36000000, UINT32_MAX};
    const std::int32_t values[] = {-4095, -4094, -1000, -999, -100, -99, -10,  -9,   -1,   0,    1,         9,
                                   10,    25,    99,    100,  126,  999, 1000, 2048, 4094, 4095, INT32_MIN, INT32_MAX};
    for (std::uint32_t count : counts) {
        for (std::int32_t value : values) {
            std::size_t n = 0;
            const std::string text = formatted(count, value, &n);
            ASSERT_EQ(text, reference(count, value)) << "count " << count << ", value " << value;
            EXPECT_EQ(n, text.size());
        }
    }
}

TEST(RecordFormat, MatchesSnprintfOverASweep)
{
    std::uint32_t x = 12345;
    for (int i = 0; i < 20000; ++i) {
        x = x * 1664525U + 1013904223U;
        const std::uint32_t count = x % 36000000U;
        const std::int32_t value = static_cast<std::int32_t>((x >> 7) % 8191U) - 4095;
        ASSERT_EQ(formatted(count, value), reference(count, value)) << "count " << count << ", value " << value;
    }
}

TEST(RecordFormat, GivesTheDocumentedExamples)
{
    EXPECT_EQ(formatted(123456, 2048), "  12.3456, 2048;\n");
    EXPECT_EQ(formatted(5, 25), "   0.0005, 25;\n");
    EXPECT_EQ(formatted(35999999, -4095), "3599.9999, -4095;\n");
    EXPECT_EQ(formatted(0, 0), "   0.0000, 0;\n");
}

TEST(RecordFormat, RecordsOfTheStreamAre14To18Characters)
{
    EXPECT_EQ(formatted(0, 0).size(), 14U);
    EXPECT_EQ(formatted(35999999, 4095).size(), 17U);
    EXPECT_EQ(formatted(35999999, -4095).size(), 18U);
    EXPECT_LE(formatted(UINT32_MAX, INT32_MIN).size() + 1, kLongestRecord);
}

}  // namespace

// The compile-time sine table against the C library's sin.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <numeric>

#include "main.h"

namespace {

TEST(SineTable, EveryEntryIsTheNearestIntegerToTheSine)
{
    for (int i = 0; i < 1024; ++i) {
        const double exact = 4095.0 * std::sin(2.0 * std::numbers::pi * i / 1024.0);
        EXPECT_EQ(sinus[i], static_cast<std::int32_t>(std::lround(exact))) << "index " << i;
        EXPECT_LT(std::fabs(exact - sinus[i]), 0.5 - 1e-6) << "index " << i << " lies too near a half";
    }
}

TEST(SineTable, TellingEntries)
{
    const struct {
        int index;
        std::int32_t value;
    } entries[] = {{0, 0},       {1, 25},      {5, 126},     {128, 2896}, {254, 4095},  {256, 4095},
                   {258, 4095},  {384, 2896},  {512, 0},     {513, -25},  {640, -2896}, {766, -4095},
                   {768, -4095}, {770, -4095}, {896, -2896}, {1023, -25}};
    for (const auto& e : entries) {
        EXPECT_EQ(sinus[e.index], e.value) << "index " << e.index;
    }
    EXPECT_EQ(sinus[253], 4094);
    EXPECT_EQ(sinus[771], -4094);
}

TEST(SineTable, HasTheSymmetriesOfTheSine)
{
    for (int i = 0; i < 1024; ++i) {
        EXPECT_EQ(sinus[(512 + i) % 1024], -sinus[i]) << i;
        EXPECT_EQ(sinus[(1024 - i) % 1024], -sinus[i]) << i;
        EXPECT_EQ(sinus[(512 - i + 1024) % 1024], sinus[i]) << i;
    }
    EXPECT_EQ(std::accumulate(sinus.begin(), sinus.end(), 0), 0);
}

}  // namespace

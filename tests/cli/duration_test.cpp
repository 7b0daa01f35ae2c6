#include "duration.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace f401emu {
namespace {

TEST(Duration, UnitsGiveCycles)
{
    const struct {
        const char* text;
        Cycle cycles;
    } cases[] = {
        {"10s", 160'000'000},   {"250ms", 4'000'000},  {"1.5s", 24'000'000},
        {"2m", 1'920'000'000},  {"500us", 8'000},      {"1h", 57'600'000'000},
        {"0s", 0},              {"3", 48'000'000},     {".5s", 8'000'000},
        {"60s", 960'000'000},   {"1e-3s", 16'000},     {"+2ms", 32'000},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_duration(c.text), c.cycles) << c.text;
    }
}

TEST(Duration, RoundsToTheNearestCycle)
{
    EXPECT_EQ(parse_duration("0.03us"), 0u);   // 0.48 cycles
    EXPECT_EQ(parse_duration("0.04us"), 1u);   // 0.64 cycles
}

TEST(Duration, RefusesWhatIsNotADuration)
{
    for (const char* bad : {"", "s", "ms", "ten", "10 s", "10sec", "-1s", "1.5.2s", "10ns", "nan", "infs",
                            "1e30h", "10S"}) {
        try {
            parse_duration(bad);
            ADD_FAILURE() << "accepted '" << bad << "'";
        } catch (const std::invalid_argument& e) {
            EXPECT_NE(std::string(e.what()).find("is not a duration"), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find(bad), std::string::npos) << e.what();
        }
    }
}

}  // namespace
}  // namespace f401emu

#include "duration.h"
#include "sim/time_units.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace f401emu {
namespace {

TEST(Duration, UnitsGiveTheBoardsTime)
{
    const struct {
        const char* text;
        Cycle time;
    } cases[] = {
        {"10s", from_ms(10'000)},
        {"250ms", from_ms(250)},
        {"1.5s", from_ms(1'500)},
        {"2m", from_ms(120'000)},
        {"500us", from_us(500)},
        {"1h", from_ms(3'600'000)},
        {"0s", 0},
        {"3", from_ms(3'000)},
        {".5s", from_ms(500)},
        {"60s", from_ms(60'000)},
        {"1e-3s", from_ms(1)},
        {"+2ms", from_ms(2)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_duration(c.text), c.time) << c.text;
    }
}

TEST(Duration, RoundsToTheNearestUnit)
{
    EXPECT_EQ(parse_duration("0.0000004us"), 0u);  // 0.4 ps
    EXPECT_EQ(parse_duration("0.0000006us"), 1u);  // 0.6 ps
    EXPECT_EQ(parse_duration("0.03us"), 30'000u);
}

TEST(Duration, RefusesWhatIsNotADuration)
{
    for (const char* bad :
         {"", "s", "ms", "ten", "10 s", "10sec", "-1s", "1.5.2s", "10ns", "nan", "infs", "1e30h", "10S"}) {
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

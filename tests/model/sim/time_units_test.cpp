// The board's time base: conversions between clock cycles and time units, exact at any size,
// and a clock domain's answers as its rate changes.
#include "sim/time_units.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace f401emu {
namespace {

// The conversions worked out in 128 bits throughout.
Cycle wide_cycles_to_time(std::uint64_t n, std::uint64_t hz)
{
    const unsigned __int128 num = static_cast<unsigned __int128>(n) * kTicksPerSecond;
    return static_cast<Cycle>((num + hz - 1) / hz);
}
std::uint64_t wide_time_to_cycles(Cycle t, std::uint64_t hz)
{
    return static_cast<std::uint64_t>(static_cast<unsigned __int128>(t) * hz / kTicksPerSecond);
}

TEST(TimeUnits, ConversionsAreExactOnBothSidesOfSixtyFourBits)
{
    const std::uint64_t rates[] = {1, 32'768, 16'000'000, 84'000'000, 12'345'679, 8'000'001};
    // Around the largest products that still fit in 64 bits, and far beyond them.
    const std::uint64_t counts[] = {0,
                                    1,
                                    999'999,
                                    18'446'743,
                                    18'446'744,
                                    18'446'745,
                                    ~std::uint64_t{0} / kTicksPerSecond,
                                    ~std::uint64_t{0} / kTicksPerSecond + 1,
                                    1'000'000'000'000,
                                    ~std::uint64_t{0} / 84'000'000,
                                    ~std::uint64_t{0} / 84'000'000 + 1,
                                    ~std::uint64_t{0} - 1};
    for (const std::uint64_t hz : rates) {
        for (const std::uint64_t n : counts) {
            SCOPED_TRACE(testing::Message() << n << " at " << hz << " Hz");
            EXPECT_EQ(cycles_to_time(n, hz), wide_cycles_to_time(n, hz));
            EXPECT_EQ(time_to_cycles(n, hz), wide_time_to_cycles(n, hz));
        }
    }
}

// What a domain that never remembered anything answers: worked out from its epoch.
std::uint64_t reaching(std::uint64_t hz, Cycle epoch_time, std::uint64_t epoch_cycles, Cycle t)
{
    if (t == kNever || (hz == 0 && t > epoch_time)) {
        return kNever;
    }
    const std::uint64_t n = epoch_cycles + time_to_cycles(t - epoch_time, hz);
    const Cycle at = epoch_time + cycles_to_time(n - epoch_cycles, hz);
    return at < t ? n + 1 : n;
}

TEST(ClockDomain, RepeatedQuestionsGetTheAnswerOfTheClockAsItRunsNow)
{
    ClockDomain d(16'000'000);
    const Cycle probe[] = {0, 62'500, 62'501, 1'000'000, 62'500, 1'000'000, kNever};
    for (const Cycle t : probe) {
        EXPECT_EQ(d.cycles_reaching(t), reaching(16'000'000, 0, 0, t)) << t;
    }
    // 84 MHz from 2 us on: the same times asked again give the new clock's counts.
    d.set_hz(84'000'000, 2'000'000);
    const std::uint64_t at_change = 32;
    const Cycle later[] = {2'000'000, 2'011'905, 2'011'904, 3'000'000, 2'011'905, 3'000'000, kNever};
    for (const Cycle t : later) {
        EXPECT_EQ(d.cycles_reaching(t), reaching(84'000'000, 2'000'000, at_change, t)) << t;
    }
    // Stopped: nothing after the stop is ever reached; the stop itself still is.
    d.set_hz(0, 4'000'000);
    const std::uint64_t stopped_at = at_change + time_to_cycles(2'000'000, 84'000'000);
    EXPECT_EQ(d.cycles_reaching(4'000'000), stopped_at);
    EXPECT_EQ(d.cycles_reaching(4'000'001), kNever);
    EXPECT_EQ(d.cycles_reaching(4'000'000), stopped_at);
    // Running again at 16 MHz: the times asked while it was stopped are reached again.
    d.set_hz(16'000'000, 5'000'000);
    EXPECT_EQ(d.cycles_reaching(5'000'000), stopped_at);
    EXPECT_EQ(d.cycles_reaching(5'062'500), stopped_at + 1);
    EXPECT_EQ(d.cycles_reaching(5'062'501), stopped_at + 2);
}

// Times a little apart (as accesses come) and far apart, forwards and back, at rates with a
// whole period and without one: every answer as worked out from the epoch.
TEST(ClockDomain, AnswersNearEarlierOnesAreThoseOfTheEpoch)
{
    const std::uint64_t rates[] = {16'000'000, 84'000'000, 8'000'000, 12'345'679};
    for (const std::uint64_t hz : rates) {
        ClockDomain d(16'000'000);
        d.set_hz(hz, 1'000'000);
        const std::uint64_t at_change = 16;
        std::uint64_t x = 12345;
        Cycle t = 1'000'000;
        for (int i = 0; i < 20'000; ++i) {
            x = x * 6364136223846793005u + 1442695040888963407u;
            const Cycle step = (x >> 33) % 8 == 0 ? (x >> 20) % 100'000'000 : (x >> 40) % 130'000;
            t = (x >> 60) == 0 && t > 1'000'000 + step ? t - step : t + step;
            ASSERT_EQ(d.cycles_reaching(t), reaching(hz, 1'000'000, at_change, t)) << hz << " Hz, t " << t;
        }
    }
}

}  // namespace
}  // namespace f401emu

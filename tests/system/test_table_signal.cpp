// The table signal on the real image: records in table mode carry sinus[TIM2->CNT] read at
// formatting time, the index runs at 1024 per second after start-up, and "fper=" changes the
// rate only when the index next wraps from 1023 to 0.
#include "board_fixture.h"
#include "device_map.h"
#include "sine_table.h"

#include <gtest/gtest.h>

#include <set>

namespace f401sys {
namespace {

constexpr Cycle kStartUpStep = f401emu::hsi_cycles(15'625);  // PSC 15624 + 1 timer clocks per index step

class TableSignal : public BoardTest {
protected:
    // A reading of the index at a known cycle and the step it advances by from then on.
    struct IndexClock {
        Cycle at = 0;
        std::uint32_t cnt = 0;
        Cycle step = kStartUpStep;
    };

    IndexClock read_index(Cycle step = kStartUpStep) { return {now(), read_reg(reg::kTim2 + reg::kTimCnt), step}; }

    // The indices the counter can show at some moment in [a, b] (a >= clock.at).
    static std::set<std::uint32_t> indices_between(const IndexClock& c, Cycle a, Cycle b)
    {
        std::set<std::uint32_t> out;
        for (Cycle k = (a - c.at) / c.step; k <= (b - c.at) / c.step + 1; ++k) {
            out.insert(static_cast<std::uint32_t>((c.cnt + k) % 1024));
        }
        return out;
    }

    // Each table record's value is the entry at an index the counter held between the
    // sample-ready event it answers and the write of its first byte.
    void expect_values_follow_the_index(const std::vector<TxLine>& recs, const IndexClock& clock)
    {
        const auto table = expected_sine_table();
        for (const auto& r : recs) {
            if (r.first_write < clock.at) {
                continue;
            }
            const Cycle b = r.first_write;
            Cycle a = b > ms(1) ? b - ms(1) : 0;
            if (const auto ready = sample_ready_before(b); ready && *ready > a) {
                a = *ready;
            }
            a = std::max(a, clock.at);
            bool found = false;
            std::string seen;
            for (std::uint32_t i : indices_between(clock, a, b)) {
                found = found || table[i] == r.record->value;
                seen += " [" + std::to_string(i) + "]=" + std::to_string(table[i]);
            }
            EXPECT_TRUE(found) << r.text << "the index could only be one of" << seen;
        }
    }
};

TEST_F(TableSignal, RecordsCarryTheEntryAtTheIndexOfTheMoment)
{
    const IndexClock clock = read_index();
    send("start\r");
    ASSERT_TRUE(run_for(1.05));
    send("stop\r");
    ASSERT_TRUE(run_for(0.37));
    const std::size_t restart = lines().size();
    send("start\r");
    ASSERT_TRUE(run_for(1.0));
    const auto recs = records_from(0);
    ASSERT_GE(recs.size(), 21u);
    expect_values_follow_the_index(recs, clock);

    // Seen from the host alone: at 10 records per second and 1 Hz, successive values lie
    // about 102.4 entries apart in the table.
    const auto table = expected_sine_table();
    for (std::size_t n = 1; n < recs.size(); ++n) {
        // The first record of a run takes the sample pending since before the start, so the
        // spacing holds from the second record of each run on.
        if (n == 1 || n == restart || n == restart + 1) {
            continue;
        }
        bool fits = false;
        for (int i = 0; i < 1024 && !fits; ++i) {
            if (table[i] != recs[n - 1].record->value) {
                continue;
            }
            for (int d = 101; d <= 104; ++d) {
                fits = fits || table[(i + d) % 1024] == recs[n].record->value;
            }
        }
        EXPECT_TRUE(fits) << recs[n - 1].text << recs[n].text;
    }
}

TEST_F(TableSignal, OnePeriodAt500PerSecondReachesBothExtremes)
{
    const IndexClock clock = read_index();
    send("fvz=500\r");
    send("start\r");
    ASSERT_TRUE(run_for(1.1));
    const auto recs = records_from(0);
    ASSERT_GE(recs.size(), 540u);
    int lo = 0;
    int hi = 0;
    for (const auto& r : recs) {
        lo = std::min(lo, r.record->value);
        hi = std::max(hi, r.record->value);
    }
    EXPECT_EQ(hi, 4095);
    EXPECT_EQ(lo, -4095);
    expect_values_follow_the_index(recs, clock);
}

TEST_F(TableSignal, StartUpRateIsExactly1024StepsPerSecond)
{
    const IndexClock clock = read_index();
    ASSERT_TRUE(run_to(clock.at + 16 * 1024 * kStartUpStep));
    EXPECT_EQ(read_reg(reg::kTim2 + reg::kTimCnt), clock.cnt) << "16 table periods did not take 16 s";
    EXPECT_EQ(read_reg(reg::kTim2 + reg::kTimArr), 1023u);
}

TEST_F(TableSignal, Fper1IsOneStepSlowerThanTheStartUpRate)
{
    send("fper=1\r");
    EXPECT_EQ(read_reg(reg::kTim2 + reg::kTimPsc), 15625u);
    ASSERT_TRUE(run_for(1.05));  // past the next wrap, where the new prescaler takes over
    const IndexClock clock = read_index(15'626);
    ASSERT_TRUE(run_to(clock.at + 16 * 1024 * kStartUpStep));
    // 16 s at 1023.934 steps per second: 16382 or 16383 steps, one or two short of 16 periods.
    const std::uint32_t moved = (read_reg(reg::kTim2 + reg::kTimCnt) + 1024 - clock.cnt) % 1024;
    EXPECT_TRUE(moved == 1022 || moved == 1023) << "moved " << moved << " steps modulo 1024";
}

TEST_F(TableSignal, FperWritesTheDividerForEveryAcceptedValue)
{
    for (std::uint32_t n = 1; n <= 10; ++n) {
        send("fper=" + std::to_string(n) + "\r");
        ASSERT_TRUE(run_for(0.001));
        EXPECT_EQ(read_reg(reg::kTim2 + reg::kTimPsc), 15625u / n) << "fper=" << n;
    }
}

TEST_F(TableSignal, FperTakesEffectOnlyWhenTheIndexWraps)
{
    ASSERT_TRUE(run_until(
        [&] {
            const auto c = read_reg(reg::kTim2 + reg::kTimCnt);
            return c >= 98 && c < 100;
        },
        1.1, 0.0002));
    send("fper=10\r");
    const std::uint32_t at_command = read_reg(reg::kTim2 + reg::kTimCnt);
    ASSERT_GE(at_command, 98u);
    ASSERT_LE(at_command, 102u);
    EXPECT_EQ(read_reg(reg::kTim2 + reg::kTimPsc), 1562u);

    const Cycle t0 = now();
    std::vector<std::pair<Cycle, std::uint32_t>> samples{{t0, at_command}};
    while (now() < t0 + ms(1200)) {
        ASSERT_TRUE(run_for(0.005));
        samples.emplace_back(now(), read_reg(reg::kTim2 + reg::kTimCnt));
    }
    std::size_t wrap = 0;
    for (std::size_t i = 1; i < samples.size() && wrap == 0; ++i) {
        if (samples[i].second < samples[i - 1].second) {
            wrap = i;
        }
    }
    ASSERT_NE(wrap, 0u) << "the index never wrapped";
    // The period under way ends at the old rate: 1024 - 100 steps of 64 us, about 0.902 s.
    const Cycle expected_wrap = t0 + (1024 - at_command) * kStartUpStep;
    EXPECT_LE(samples[wrap - 1].first, expected_wrap + kStartUpStep);
    EXPECT_GE(samples[wrap].first + kStartUpStep, expected_wrap);
    for (std::size_t i = 1; i < samples.size(); ++i) {
        if (i == wrap) {
            continue;
        }
        const std::uint32_t steps = (samples[i].second + 1024 - samples[i - 1].second) % 1024;
        const Cycle dt = samples[i].first - samples[i - 1].first;
        const Cycle step = i < wrap ? kStartUpStep : f401emu::hsi_cycles(1'563);
        EXPECT_GE(steps, dt / step) << "at sample " << i << (i < wrap ? " (old rate)" : " (new rate)");
        EXPECT_LE(steps, dt / step + 1) << "at sample " << i << (i < wrap ? " (old rate)" : " (new rate)");
    }
}

TEST_F(TableSignal, At10HzTheRecordsTraceTenPeriodsPerSecond)
{
    send("fper=10\r");
    send("fvz=500\r");
    ASSERT_TRUE(run_for(1.05));
    const IndexClock clock = read_index(1'563);
    const std::size_t mark = lines().size();
    send("start\r");
    ASSERT_TRUE(run_for(1.0));
    const auto recs = records_from(mark);
    ASSERT_GE(recs.size(), 495u);
    int rising = 0;
    for (std::size_t i = 1; i < recs.size(); ++i) {
        rising += recs[i - 1].record->value < 0 && recs[i].record->value >= 0;
    }
    EXPECT_NEAR(rising, 10, 1) << "upward zero crossings in 1 s";
    expect_values_follow_the_index(recs, clock);
}

}  // namespace
}  // namespace f401sys

// The record-stream checker of f401soak against event streams made here: a faultless one,
// and one fault of each kind it must count.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "back_to_back.h"
#include "record_line.h"
#include "stream_checker.h"

namespace soak {
namespace {

constexpr Cycle kFrame = 1'390;

std::string recordText(std::uint32_t count, int value)
{
    char text[32];
    std::snprintf(text, sizeof text, "%4u.%04u, %d;\n", count / 10000, count % 10000, value);
    return text;
}

TEST(RecordLine, AcceptsExactlyTheRecordFormat)
{
    struct Case {
        const char* line;
        bool ok;
        std::uint32_t count;
        int value;
    };
    const Case cases[] = {
        {"  12.3456, 2048;\n", true, 123456, 2048},
        {"   0.0005, 25;\n", true, 5, 25},
        {"3599.9999, -4095;\n", true, 35999999, -4095},
        {"   0.0000, 0;\n", true, 0, 0},
        {"3600.0000, 1;\n", false, 0, 0},     // past the wrap
        {"  12.3456, 4096;\n", false, 0, 0},  // beyond 12 bits
        {"  12.3456, -0;\n", false, 0, 0},
        {"  12.3456, 02;\n", false, 0, 0},  // leading zero
        {"012.3456, 2;\n", false, 0, 0},
        {" 12.3456, 2;\n", false, 0, 0},  // seconds not 4 wide
        {"  12.345, 2;\n", false, 0, 0},
        {"  12.3456,2;\n", false, 0, 0},
        {"  12.3456, 2;\r\n", false, 0, 0},
        {"  12.3456, 2;", false, 0, 0},
        {"  1 .3456, 2;\n", false, 0, 0},
        {"  12.3456, 2  12.3457, 3;\n", false, 0, 0},
    };
    for (const Case& c : cases) {
        const auto r = parseRecordLine(c.line);
        ASSERT_EQ(r.has_value(), c.ok) << c.line;
        if (c.ok) {
            EXPECT_EQ(r->count, c.count) << c.line;
            EXPECT_EQ(r->value, c.value) << c.line;
        }
    }
    EXPECT_TRUE(looksMixed("  12.3456, 2  12.3457, 3;\n"));
    EXPECT_FALSE(looksMixed("  12.3456, 2;\n"));
}

// A board that does everything right: "fvz=500" and "adc" arrive, TIM4 gives a sample every
// 2 ms from 0.5 ms after the rate command, and each sample becomes a record 30 us later.
// `fault` may change any record (return false to drop it) before it is sent.
struct Stream {
    struct Event {
        Cycle when;
        std::function<void()> run;
    };
    StreamChecker checker;
    std::vector<Event> events;
    Cycle clock = 0;
    std::vector<std::pair<Cycle, std::string>> sent;  // (terminator time, line)

    Cycle send(const std::string& bytes)
    {
        for (char b : bytes) {
            clock += kFrame;
            events.push_back({clock, [this, t = clock, b] { checker.received(t, static_cast<std::uint8_t>(b)); }});
        }
        return clock;
    }

    void record(Cycle written, const std::string& text)
    {
        Cycle t = written;
        for (char b : text) {
            events.push_back({t, [this, t] { checker.dataWritten(t); }});
            events.push_back(
                {t + kFrame, [this, t, b] { checker.frameSent(t + kFrame, static_cast<std::uint8_t>(b)); }});
            t += kFrame + 20;
        }
    }

    void sample(Cycle when, std::uint32_t value)
    {
        events.push_back({when, [this, when, value] { checker.sampleReady(when, value); }});
    }

    void play()
    {
        std::stable_sort(events.begin(), events.end(), [](const Event& a, const Event& b) { return a.when < b.when; });
        for (const Event& e : events) {
            e.run();
        }
    }
};

struct Fault {
    const char* name;
    // Changes record i (count and value) or drops it; may also move a sample.
    std::function<bool(int i, std::uint32_t& count, int& value, Cycle& sampleAt)> apply;
    std::uint64_t Figures::*counter;  // the count that must rise, or nullptr for none
};

Figures runStream(const Fault& f)
{
    Stream s;
    const Cycle rate = s.send("fvz=500\r");
    const Cycle on = s.send("adc\r");
    const Cycle first = rate + 8'000;
    for (int i = 0; i < 60; ++i) {
        Cycle at = first + static_cast<Cycle>(i) * 32'000 + SampleSchedule::kConversion;
        std::uint32_t count = 0;
        int value = 1241;
        const Cycle written = at + 480;
        if (at > on) {
            count = static_cast<std::uint32_t>((written - 300 - on) / kCyclesPerCount);
        }
        const bool keep = f.apply(i, count, value, at);
        s.sample(at, 1241);
        if (keep && at > on) {
            s.record(at + 480, recordText(count, value));
        }
    }
    s.play();
    return s.checker.figures();
}

TEST(StreamChecker, CountsEachKindOfFault)
{
    const Fault faults[] = {
        {"none", [](int, std::uint32_t&, int&, Cycle&) { return true; }, nullptr},
        {"table value in ADC mode",
         [](int i, std::uint32_t&, int& v, Cycle&) {
             v = i == 20 ? 4095 : v;
             return true;
         },
         &Figures::outOfRange},
        {"timestamp back by 5 ms",
         [](int i, std::uint32_t& c, int&, Cycle&) {
             c = i == 30 ? c - 50 : c;
             return true;
         },
         &Figures::backwards},
        {"timestamp ahead by 5 ms",
         [](int i, std::uint32_t& c, int&, Cycle&) {
             c = i == 30 ? c + 50 : c;
             return true;
         },
         &Figures::offClock},
        {"record dropped", [](int i, std::uint32_t&, int&, Cycle&) { return i != 25; }, &Figures::lostSamples},
        {"sample 0.1 ms late",
         [](int i, std::uint32_t&, int&, Cycle& at) {
             at += i == 40 ? 1'600 : 0;
             return true;
         },
         &Figures::offSchedule},
    };
    for (const Fault& f : faults) {
        const Figures fig = runStream(f);
        EXPECT_GT(fig.records, 50u) << f.name;
        EXPECT_EQ(fig.commandLines, 2u) << f.name;
        if (f.counter == nullptr) {
            EXPECT_EQ(fig.failures(), 0u) << f.name;
        } else {
            EXPECT_GE(fig.*(f.counter), 1u) << f.name;
        }
    }
}

TEST(StreamChecker, MalformedAndMixedLinesAndRecordsWhileStopped)
{
    Stream s;
    s.send("fvz=500\r");
    const Cycle on = s.send("adc\r");
    s.sample(on + 4'000, 1241);
    s.record(on + 4'500, "   0.0002, 1241;\n");
    s.sample(on + 36'000, 1241);
    s.record(on + 36'500, "   0.0022, 12  0.0023, 41;\n");
    s.sample(on + 68'000, 1241);
    s.record(on + 68'500, "   0.0042, 1241\n");
    s.clock = on + 90'000;
    const Cycle off = s.send("stop\r");
    s.sample(off + 3'000, 1241);
    s.record(off + 3'500, recordText(static_cast<std::uint32_t>((off - on) / kCyclesPerCount), 1241));
    s.play();
    const Figures& f = s.checker.figures();
    EXPECT_EQ(f.mixed, 1u);
    EXPECT_EQ(f.malformed, 1u);
    EXPECT_EQ(f.whileStopped, 1u);
    EXPECT_EQ(f.records, 2u);
}

TEST(StreamChecker, TimRstAllowsTheTimestampToDrop)
{
    Stream s;
    s.send("fvz=500\r");
    const Cycle on = s.send("adc\r");
    s.sample(on + 4'000, 1241);
    s.record(on + 4'500, recordText(static_cast<std::uint32_t>(4'000 / kCyclesPerCount), 1241));
    s.clock = on + 40'000;  // after the first record has left
    const Cycle reset = s.send("tim_rst\r");
    s.sample(reset + 3'000, 1241);
    s.record(reset + 3'500, recordText(static_cast<std::uint32_t>(3'000 / kCyclesPerCount), 1241));
    s.play();
    const Figures& f = s.checker.figures();
    EXPECT_EQ(f.records, 2u);
    EXPECT_EQ(f.backwards, 0u);
    EXPECT_EQ(f.offClock, 0u);
}

TEST(BackToBack, PlannedLinesLeaveRoomForTheirEffect)
{
    std::size_t opening = 0;
    const std::vector<PlannedLine> plan = planBackToBack(300, 7, opening);
    ASSERT_EQ(plan.size(), opening + 300);
    std::size_t kinds[8] = {};
    for (std::size_t i = opening; i < plan.size(); ++i) {
        const std::string& b = plan[i].bytes;
        // Each line fits the receive ring whole, and its text begins with its command.
        const std::size_t end = b.find_first_of("\r\n");
        ASSERT_NE(end, std::string::npos);
        EXPECT_LE(end, 62u) << b;
        EXPECT_EQ(classify(b.substr(0, end)), plan[i].kind) << b;
        ++kinds[static_cast<int>(plan[i].kind)];
        // Until this line acts, the one before must have time to show: after a rate change
        // the 1 ms restart and two records at the new period, else one period.
        const std::string& before = plan[i - 1].bytes;
        const double windowMs = static_cast<double>((before.ends_with("\r\n") ? 1 : 0) + end + 1) * 10 * 139 / 16'000.0;
        std::uint32_t periodMs = 2;
        for (std::size_t k = i; k-- > opening;) {
            if (plan[k].kind == Command::Fvz) {
                const auto n = fuzz::scanNumber(plan[k].bytes.substr(4));
                periodMs = n && *n <= 333 ? 3 : 2;
                break;
            }
        }
        const double needMs = plan[i - 1].kind == Command::Fvz ? 1.2 + periodMs + 0.6 : periodMs + 0.6;
        EXPECT_GE(windowMs, needMs) << b;
    }
    EXPECT_GT(kinds[static_cast<int>(Command::Fvz)], 50u);
    EXPECT_GT(kinds[static_cast<int>(Command::TimRst)], 30u);
    EXPECT_GT(kinds[static_cast<int>(Command::Stop)], 10u);
    EXPECT_GT(kinds[static_cast<int>(Command::Adc)] + kinds[static_cast<int>(Command::Start)], 50u);
}

}  // namespace
}  // namespace soak

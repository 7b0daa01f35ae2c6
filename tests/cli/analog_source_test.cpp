#include "analog_source.h"
#include "sim/time_units.h"

#include "temp_file.h"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>

namespace f401emu {
namespace {

Cycle at(double seconds) { return from_seconds(seconds); }

TEST(AnalogSource, ValuesAtGivenTimes)
{
    const struct {
        const char* spec;
        double seconds;
        double volts;
    } cases[] = {
        {"const:1.2", 0.0, 1.2},         {"const:1.2", 3600.0, 1.2},         {"const:-0.5", 1.0, -0.5},
        {"sine:1:1.0:1.65", 0.0, 1.65},  {"sine:1:1.0:1.65", 0.25, 2.65},    {"sine:1:1.0:1.65", 0.75, 0.65},
        {"sine:50:0.5:2", 0.005, 2.5},   {"sine:1:1.0:1.65", 3600.25, 2.65}, {"sine:0:1:1.5", 0.3, 1.5},
        {"square:2:0.1:3.2", 0.0, 3.2},  {"square:2:0.1:3.2", 0.24, 3.2},    {"square:2:0.1:3.2", 0.26, 0.1},
        {"square:2:0.1:3.2", 0.51, 3.2}, {"noise:1.5:0", 7.0, 1.5},
    };
    for (const auto& c : cases) {
        const AnalogSource s = parse_analog_source(c.spec);
        EXPECT_NEAR(s(at(c.seconds)), c.volts, 1e-9) << c.spec << " at " << c.seconds << " s";
    }
}

TEST(AnalogSource, NoiseIsReproducibleAndHasTheAskedStatistics)
{
    const AnalogSource a = parse_analog_source("noise:1.65:0.2", 7);
    const AnalogSource b = parse_analog_source("noise:1.65:0.2", 7);
    const AnalogSource other_seed = parse_analog_source("noise:1.65:0.2", 8);
    // The same (seed, time) gives the same voltage, whatever was asked before.
    const double late = a(at(12.5));
    for (Cycle c = 0; c < 1000; ++c) {
        a(hsi_cycles(c));
    }
    EXPECT_EQ(a(at(12.5)), late);
    EXPECT_EQ(b(at(12.5)), late);

    double sum = 0, sum_sq = 0;
    int differs = 0;
    constexpr int n = 20000;
    for (int i = 0; i < n; ++i) {
        const Cycle c = hsi_cycles(static_cast<Cycle>(i) * 984);  // one ADC sampling time apart
        const double v = a(c);
        sum += v;
        sum_sq += v * v;
        differs += v != other_seed(c);
    }
    const double mean = sum / n;
    const double sd = std::sqrt(sum_sq / n - mean * mean);
    EXPECT_NEAR(mean, 1.65, 0.01);
    EXPECT_NEAR(sd, 0.2, 0.01);
    EXPECT_GT(differs, n - 10);
}

TEST(AnalogSource, RefusesNonsense)
{
    const struct {
        const char* spec;
        const char* says;
    } cases[] = {
        {"", "not an analogue source"},
        {"1.2", "not an analogue source"},
        {"const", "not an analogue source"},
        {"const:", "'' is not a number"},
        {"const:abc", "'abc' is not a number"},
        {"const:1:2", "takes 1 value"},
        {"sine:1:1", "takes 3 value"},
        {"sine:-1:1:1", "HZ must not be negative"},
        {"sine:1:-1:1", "AMPLITUDE must not be negative"},
        {"sine:x:1:1", "HZ 'x' is not a number"},
        {"square:nan:0:1", "HZ 'nan' is not a number"},
        {"square:-2:0:1", "HZ must not be negative"},
        {"noise:1:-0.1", "SD must not be negative"},
        {"noise:1", "takes 2 value"},
        {"csv:", "needs a file name"},
        {"triangle:1:0:1", "unknown source 'triangle'"},
    };
    for (const auto& c : cases) {
        try {
            parse_analog_source(c.spec);
            ADD_FAILURE() << "accepted '" << c.spec << "'";
        } catch (const std::invalid_argument& e) {
            EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << c.spec << ": " << e.what();
        }
    }
}

TEST(AnalogSource, CsvInterpolatesAndHoldsItsEnds)
{
    TempFile csv(
        "time_s,volts\n"
        "# a ramp, a step, a hold\n"
        "0.5, 1.0\n"
        "1.5,3.0\r\n"
        "\n"
        "2.0,0.0\n"
        "2.0,2.0\n");
    const AnalogSource s = parse_analog_source("csv:" + csv.path());
    const struct {
        double seconds;
        double volts;
    } cases[] = {{0.0, 1.0}, {0.5, 1.0}, {1.0, 2.0}, {1.25, 2.5}, {1.5, 3.0}, {1.9, 0.6}, {2.0, 2.0}, {100.0, 2.0}};
    for (const auto& c : cases) {
        EXPECT_NEAR(s(at(c.seconds)), c.volts, 1e-9) << "at " << c.seconds << " s";
    }
}

TEST(AnalogSource, CsvErrorsNameTheFileAndLine)
{
    const struct {
        const char* text;
        const char* says;
    } cases[] = {
        {"0,1\n1,x\n", ":2: voltage 'x' is not a number"},
        {"0,1\nabc,2\n", ":2: time 'abc' is not a number"},
        {"0,1\n\n1;2\n", ":3: expected 'time_s,volts'"},
        {"0,1,2\n", ":1: expected 'time_s,volts'"},
        {"1,1\n0.5,2\n", ":2: time 0.5 is before the previous line's"},
        {"-1,1\n", ":1: time must not be negative"},
        {"t,v\nt,v\n", ":2: time 't' is not a number"},  // only the first line may be a header
        {"# nothing\n\n", "holds no 'time_s,volts' line"},
    };
    for (const auto& c : cases) {
        TempFile csv(c.text);
        try {
            parse_analog_source("csv:" + csv.path());
            ADD_FAILURE() << "accepted " << c.text;
        } catch (const std::runtime_error& e) {
            const std::string what = e.what();
            EXPECT_NE(what.find(csv.path()), std::string::npos) << what;
            EXPECT_NE(what.find(c.says), std::string::npos) << what;
        }
    }
}

TEST(AnalogSource, CsvMissingFile)
{
    try {
        parse_analog_source("csv:/nonexistent/volts.csv");
        ADD_FAILURE() << "accepted a missing file";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("cannot open the analogue input file '/nonexistent/volts.csv'"),
                  std::string::npos)
            << e.what();
    }
}

}  // namespace
}  // namespace f401emu

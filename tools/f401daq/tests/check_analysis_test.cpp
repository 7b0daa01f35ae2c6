// The acceptance run's figures from small made-up streams: each check must pass on what a
// sound board sends and fail on the fault it watches for.
#include "check/check_analysis.h"
#include "check/check.h"
#include "check/check_report.h"
#include "check/check_session.h"
#include "cli/cli_options.h"
#include "protocol/firmware_protocol.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/resource.h>
#include <unistd.h>
#include <cmath>
#include <csignal>
#include <deque>
#include <filesystem>
#include <fstream>

using namespace f401daq;
using namespace f401daq::check;

namespace {

constexpr double kPi = 3.14159265358979323846;

// Records every `period` ticks from `start`, the first `catch_up` of them `gap` apart as after
// a start on a busy line.
std::vector<Sample> stream(std::int64_t start, std::int64_t period, std::size_t n, int value = 100,
                           std::size_t catch_up = 0, std::int64_t gap = 0)
{
    std::vector<Sample> s;
    std::int64_t t = start;
    for (std::size_t i = 0; i < n; ++i) {
        s.push_back({t, value});
        t += i < catch_up ? gap : period;
    }
    return s;
}

int table_value(double seconds, double hz)
{
    long idx = static_cast<long>(std::floor(seconds * hz * 1024)) % 1024;
    return static_cast<int>(std::lround(4095 * std::sin(2 * kPi * idx / 1024)));
}

// The table signal at `hz` sampled every `period` ticks, the timestamps truncated to ticks.
std::vector<Sample> table_stream(double hz, std::int64_t period, double seconds, double phase_s = 0.123)
{
    std::vector<Sample> s;
    for (std::int64_t t = 0; t < std::llround(seconds * 10000); t += period) {
        s.push_back({t, table_value(phase_s + t / 10000.0, hz)});
    }
    return s;
}

}  // namespace

TEST(CheckRecords, LooseReadingForgivesColumnsButNotTheFields)
{
    struct Case {
        const char* line;
        bool ok;
        std::int64_t ticks;
        int value;
    };
    const Case cases[] = {
        {"  12.3456, 2048;", true, 123456, 2048},
        {"   0.0005, -25;", true, 5, -25},
        {"3599.9999, -4095;", true, 35999999, -4095},
        {" 12.3456, 7;", true, 123456, 7},  // seconds in three columns
        {"12.3456,  7;", true, 123456, 7},  // two blanks after the comma
        {"  12.345, 7;", false, 0, 0},      // three fraction digits
        {"  12.3456, 7", false, 0, 0},      // no semicolon
        {"  12.3456, 7;x", false, 0, 0},    // something after it
        {"  12.3456 7;", false, 0, 0},
        {"xxxxxxxx", false, 0, 0},
        {"", false, 0, 0},
    };
    for (const auto& c : cases) {
        auto r = read_record_loosely(c.line);
        ASSERT_EQ(r.has_value(), c.ok) << c.line;
        if (c.ok) {
            EXPECT_EQ(r->ticks, c.ticks) << c.line;
            EXPECT_EQ(r->value, c.value) << c.line;
        }
    }
}

TEST(CheckRecords, UnwrapsTheHourButNotAReset)
{
    std::vector<Sample> s{{35999900, 0}, {0, 0}, {100, 0}};
    EXPECT_EQ(unwrapped(s), (std::vector<std::int64_t>{35999900, 36000000, 36000100}));
    std::vector<Sample> reset{{50000, 0}, {40, 0}};
    EXPECT_EQ(unwrapped(reset).back(), 40);
    EXPECT_EQ(streamed_ticks(std::vector<Sample>{{100, 0}, {200, 0}, {40, 0}, {140, 0}}), 200);
}

TEST(CheckRate, PassesASoundStreamWithItsCatchUp)
{
    // 500/s after a start: three records 1.5 ms apart while the line clears, then 2 ms.
    auto s = stream(12345, 20, 400, 100, 3, 15);
    auto row = rate_check(500, s, 250);
    EXPECT_EQ(row.verdict, Verdict::Pass) << row.measured << " / " << row.note;
    // 3 per second: the period is 333 ms, not 333.3.
    auto slow = stream(0, 3330, 12, 100, 1, 1200);
    EXPECT_EQ(rate_check(3, slow, 9).verdict, Verdict::Pass) << rate_check(3, slow, 9).note;
}

TEST(CheckRate, FailsEachFault)
{
    struct Case {
        const char* what;
        std::vector<Sample> s;
    };
    auto missing = stream(0, 100, 200);
    missing.erase(missing.begin() + 50);
    auto late = stream(0, 100, 200, 100, 1, 300);  // the record after the first comes 3 periods on
    const Case cases[] = {
        {"one millisecond too long", stream(0, 110, 200)},
        {"a record missing", missing},
        {"too few records", stream(0, 100, 100)},
        {"a catch-up longer than a period", late},
    };
    for (const auto& c : cases) {
        auto row = rate_check(100, c.s, 150);
        EXPECT_EQ(row.verdict, Verdict::Fail) << c.what << ": " << row.measured;
        EXPECT_FALSE(row.note.empty()) << c.what;
    }
}

TEST(CheckTable, FindsTheFrequencyAndTheSpan)
{
    TablePlan plan{1, 500, 10001, 30000};
    auto good = table_stream(table_frequency_hz(1), 20, 4.2);
    auto row = table_check(plan, good);
    EXPECT_EQ(row.verdict, Verdict::Pass) << row.measured << " / " << row.note;
    // An "fper=" waits for the end of the table period under way: the settling second may
    // still run at the old frequency.
    auto settling = table_stream(table_frequency_hz(10), 20, 1.0);
    for (auto& s : table_stream(table_frequency_hz(1), 20, 4.2)) {
        if (s.ticks >= 10000) {
            settling.push_back(s);
        }
    }
    EXPECT_EQ(table_check(plan, settling).verdict, Verdict::Pass) << table_check(plan, settling).note;

    auto twice = table_stream(2 * table_frequency_hz(1), 20, 4.2);
    EXPECT_EQ(table_check(plan, twice).verdict, Verdict::Fail);
    auto off = table_stream(table_frequency_hz(1) * 1.01, 20, 4.2);
    EXPECT_EQ(table_check(plan, off).verdict, Verdict::Fail);
    auto clipped = good;
    for (auto& s : clipped) {
        s.value = std::clamp(s.value, -4000, 4000);
    }
    EXPECT_EQ(table_check(plan, clipped).verdict, Verdict::Fail) << "peaks";
    EXPECT_EQ(table_check(plan, table_stream(table_frequency_hz(1), 20, 2.0)).verdict, Verdict::Fail) << "too short";
}

TEST(CheckTable, TenHertzAtFiveHundredPerSecond)
{
    TablePlan plan{10, 500, 10001, 15000};
    EXPECT_EQ(table_check(plan, table_stream(table_frequency_hz(10), 20, 2.6)).verdict, Verdict::Pass);
    EXPECT_NEAR(table_frequency_hz(10), 9.99680, 1e-5);
    EXPECT_NEAR(table_frequency_hz(1), 0.99994, 1e-5);
}

TEST(CheckTimestamp, TimRstStepsBackToNearZero)
{
    auto s = stream(20000, 100, 10);
    auto after = stream(43, 100, 10);
    s.insert(s.end(), after.begin(), after.end());
    EXPECT_EQ(tim_rst_check(100, s).verdict, Verdict::Pass) << tim_rst_check(100, s).note;

    EXPECT_EQ(tim_rst_check(100, stream(20000, 100, 30)).verdict, Verdict::Fail) << "no reset";
    auto far = stream(20000, 100, 10);
    auto back = stream(5000, 100, 10);
    far.insert(far.end(), back.begin(), back.end());
    EXPECT_EQ(tim_rst_check(100, far).verdict, Verdict::Fail) << "a step back, but not to 0";
    // The 3600 s wrap is no reset.
    auto wrap = stream(kWrapTicks - 300, 100, 10);
    for (auto& x : wrap) {
        x.ticks %= kWrapTicks;
    }
    EXPECT_FALSE(find_reset(wrap, 100).has_value());
}

TEST(CheckTimestamp, StopHoldsTheCount)
{
    const auto after = stream(50060, 100, 12, 0, 1, 40);
    EXPECT_EQ(stop_hold_check(100, 50000, after).verdict, Verdict::Pass) << stop_hold_check(100, 50000, after).note;
    EXPECT_EQ(stop_hold_check(100, 40000, after).verdict, Verdict::Fail) << "counted on while stopped";
    EXPECT_EQ(stop_hold_check(100, 50100, after).verdict, Verdict::Fail) << "went back";
    EXPECT_EQ(stop_hold_check(100, std::nullopt, after).verdict, Verdict::Fail);
    EXPECT_EQ(stop_hold_check(100, 50000, stream(50060, 130, 12)).verdict, Verdict::Fail) << "another pace after start";
}

TEST(CheckTimestamp, SilenceAfterStop)
{
    StopObservation o{true, 5, 0.3, 3, 0, 1};
    EXPECT_EQ(stop_silence_check(o).verdict, Verdict::Pass);
    o.late_bytes = 17;
    EXPECT_EQ(stop_silence_check(o).verdict, Verdict::Fail);
    o = StopObservation{false, 5, 0.3, 500, 0, 1};
    EXPECT_EQ(stop_silence_check(o).verdict, Verdict::Fail);
}

TEST(CheckRateChange, FindsTheSwitchPastItsTransitionRecord)
{
    // 10 ms, a command 4 ms after a record, the next trigger 1 ms later, then 20 ms.
    std::vector<std::int64_t> t{0, 100, 200, 300, 350, 550, 750, 950};
    EXPECT_EQ(find_rate_change(t, 0, 100, 200), 4u);
    EXPECT_EQ(find_rate_change(t, 0, 100, 50), t.size());
}

TEST(CheckAdc, RangeAndMean)
{
    auto s = stream(0, 100, 50, 2048);
    EXPECT_EQ(adc_check(s, std::nullopt).verdict, Verdict::Pass);
    EXPECT_EQ(adc_check(s, AdcExpect{1.65, 0.01}).verdict, Verdict::Pass);
    EXPECT_EQ(adc_check(s, AdcExpect{1.0, 0.1}).verdict, Verdict::Fail);
    s[3].value = 5000;
    EXPECT_EQ(adc_check(s, std::nullopt).verdict, Verdict::Fail);
    EXPECT_EQ(adc_check({}, std::nullopt).verdict, Verdict::Fail);
}

TEST(CheckAdc, ExpectOption)
{
    auto e = parse_adc_expect("1.65");
    EXPECT_DOUBLE_EQ(e.volts, 1.65);
    EXPECT_DOUBLE_EQ(e.tolerance, kDefaultAdcTolerance);
    e = parse_adc_expect("0:0.02");
    EXPECT_DOUBLE_EQ(e.volts, 0);
    EXPECT_DOUBLE_EQ(e.tolerance, 0.02);
    for (const char* bad : {"", "abc", "3.4", "-0.1", "1.2:", "1.2:0", "1.2:-1", "1.2:x", "nan"}) {
        EXPECT_THROW(parse_adc_expect(bad), std::invalid_argument) << bad;
    }
}

namespace {

// The table at 10 Hz through a run of phases of 0.3 s at the given rates, with a transition
// record at each switch; `hz_from` switches the signal's frequency from that phase on.
RobustnessObservation robust_stream(const std::vector<int>& rates, std::size_t hz_from = 99, double hz2 = 11,
                                    std::int64_t extra = 0, std::int64_t first = 0)
{
    RobustnessObservation o;
    o.rates = rates;
    o.junk = {"overlong line", "line noise", "unknown commands"};
    std::int64_t t = 0;
    const double hz = table_frequency_hz(10);
    for (std::size_t k = 0; k < rates.size(); ++k) {
        const std::int64_t p = sample_period_ticks(rates[k]) + extra;
        const std::int64_t n = 3000 / p;  // 0.3 s, as the run waits for
        for (std::int64_t i = 0; i < n; ++i) {
            o.stream.push_back({t, table_value(t / 10000.0, k >= hz_from ? hz2 : hz)});
            t += i == n - 1                         ? 7
                 : (k == 0 && i == 0 && first != 0) ? first
                                                    : p;  // the switch: the next trigger within a millisecond
        }
        if (k == 0) {
            o.reference_end = 30;
        }
    }
    return o;
}

}  // namespace

TEST(CheckRobustness, PhasesKeepTheirSettings)
{
    auto good = robust_stream({100, 200, 500, 100});
    auto row = robustness_check(good);
    EXPECT_EQ(row.verdict, Verdict::Pass) << row.measured << " / " << row.note;

    // A board whose every period is 1 ms long fails the rate checks, not this one, however
    // the first record after the start falls.
    auto slow = robust_stream({100, 200, 500, 100}, 99, 11, 10, 107);
    EXPECT_EQ(robustness_check(slow).verdict, Verdict::Pass) << robustness_check(slow).note;

    auto freq = robust_stream({100, 200, 500, 100}, 2);
    EXPECT_EQ(robustness_check(freq).verdict, Verdict::Fail) << "the table frequency changed";

    auto no_marker = robust_stream({100, 200, 200, 100});
    no_marker.rates = {100, 200, 500, 100};
    EXPECT_EQ(robustness_check(no_marker).verdict, Verdict::Fail) << "a marker never showed";

    auto stray = good;
    stray.unreadable = 2;
    EXPECT_EQ(robustness_check(stray).verdict, Verdict::Fail);

    auto jump = good;
    jump.stream[50].ticks += 30;  // a record late in a phase: the period is not steady
    for (std::size_t i = 51; i < jump.stream.size(); ++i) {
        jump.stream[i].ticks += 30;
    }
    EXPECT_EQ(robustness_check(jump).verdict, Verdict::Fail);
}

TEST(CheckRobustness, JunkIsJunk)
{
    for (const auto& line : unknown_commands()) {
        EXPECT_NE(ignored_reason(line), "") << "'" << line << "' would have an effect";
    }
    auto noise = noise_lines();
    ASSERT_FALSE(noise.empty());
    for (const auto& line : noise) {
        EXPECT_LE(line.size(), kMaxCommandChars);
        EXPECT_GE(static_cast<unsigned char>(line[0]), 0x80);
        EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos);
    }
}

TEST(CheckBackToBack, EachPairTakesEffect)
{
    BackToBackObservation o;
    o.old_rate = 500;
    o.first = table_stream(table_frequency_hz(10), 100, 0.3);
    o.second = table_stream(table_frequency_hz(10), 100, 0.3);
    std::int64_t t = o.second.back().ticks + 8;
    for (int i = 0; i < 20; ++i, t += 200) {
        o.second.push_back({t, 2048});
    }
    o.stopped = true;
    o.third = stream(0, 500, 12, 2048);
    EXPECT_EQ(back_to_back_check(o).verdict, Verdict::Pass) << back_to_back_check(o).note;

    auto lost = o;
    lost.second = table_stream(table_frequency_hz(10), 100, 0.6);  // the burst did nothing
    EXPECT_EQ(back_to_back_check(lost).verdict, Verdict::Fail);
    auto not_adc = o;
    for (auto& s : not_adc.second) {
        s.value = -s.value - 1;
    }
    EXPECT_EQ(back_to_back_check(not_adc).verdict, Verdict::Fail);
    auto old_rate = o;
    old_rate.first = table_stream(table_frequency_hz(10), 20, 0.3);
    EXPECT_EQ(back_to_back_check(old_rate).verdict, Verdict::Fail);
    auto running = o;
    running.stopped = false;
    EXPECT_EQ(back_to_back_check(running).verdict, Verdict::Fail);
}

namespace {

// The board's side of the link, as a script of byte chunks.
class ScriptedLink : public Link {
public:
    std::deque<std::string> chunks;
    std::string written;
    std::size_t read(char* buf, std::size_t cap, std::chrono::milliseconds) override
    {
        if (chunks.empty()) {
            return 0;
        }
        std::string c = chunks.front();
        chunks.pop_front();
        std::size_t n = std::min(cap, c.size());
        std::copy_n(c.data(), n, buf);
        return n;
    }
    void write(std::string_view b) override { written += b; }
    void drain(std::chrono::milliseconds) override {}
};

}  // namespace

TEST(CheckSession, JudgesEveryLineAndHandsOnTheRecords)
{
    ScriptedLink link;
    CheckStream s(link, std::chrono::steady_clock::now());
    link.chunks = {"   1.0000, 5;\n   1", ".0001, -5;\ngarbage\n 1.0002, 7;\n   1.0003, 9999;\n   1.0004, 6;\n"};
    s.judge_as(ValueRange::Adc);
    std::vector<Sample> got;
    ASSERT_TRUE(s.collect(
        got, [](const auto& v) { return v.size() >= 5; }, std::chrono::seconds(2)));
    EXPECT_EQ(got.size(), 5u);  // every line a record when read loosely, garbage aside
    EXPECT_EQ(got[1].value, -5);
    EXPECT_EQ(got[2].ticks, 10002);
    const auto& g = s.grammar();
    EXPECT_EQ(g.lines, 6u);
    EXPECT_EQ(g.malformed, 2u);     // "garbage", the three-column seconds
    EXPECT_EQ(g.out_of_range, 2u);  // -5 in ADC mode, 9999
    EXPECT_EQ(s.unreadable(), 1u);
    EXPECT_EQ(g.examples.size(), 3u);

    s.send("tim_rst");
    s.send_burst("fvz=100\rstart\r");
    EXPECT_EQ(link.written, "tim_rst\rfvz=100\rstart\r");
}

TEST(CheckSession, LinesBeforeJudgingAreNotCounted)
{
    ScriptedLink link;
    CheckStream s(link, std::chrono::steady_clock::now());
    link.chunks = {"5, 1234;\n   0.0001, 3;\n"};  // joined mid-line
    EXPECT_TRUE(s.drain_until_quiet(nullptr, std::chrono::milliseconds(20), std::chrono::seconds(1)));
    EXPECT_EQ(s.grammar().lines, 0u);
}

TEST(CheckReport, HoldsThePortTheTimeAndAPlaceForTheBuild)
{
    RunInfo info;
    info.port = "tcp:127.0.0.1:5555";
    info.started_utc = "2026-12-25T01:00:00Z";
    info.board_seconds = 31.25;
    info.board_limit_seconds = 60;
    CheckRow pass{"rate.100", "rate fvz=100", Verdict::Pass, "10.0 ms", "10.0 ms", "", {}};
    pass.figure("period_ms_min", 10.0);
    CheckRow fail{"grammar", "record grammar", Verdict::Fail, "1 malformed", "0", "for example 'x'", {}};
    auto j = nlohmann::json::parse(report_json(info, {pass, fail}));
    EXPECT_EQ(j["port"], "tcp:127.0.0.1:5555");
    EXPECT_EQ(j["host_time_utc"], "2026-12-25T01:00:00Z");
    EXPECT_TRUE(j["firmware_build"].is_null());
    EXPECT_FALSE(j["firmware_build_note"].get<std::string>().empty());
    EXPECT_EQ(j["result"], "fail");
    ASSERT_EQ(j["checks"].size(), 2u);
    EXPECT_EQ(j["checks"][0]["id"], "rate.100");
    EXPECT_EQ(j["checks"][0]["figures"]["period_ms_min"], 10.0);
    EXPECT_EQ(j["checks"][1]["result"], "fail");
    EXPECT_EQ(nlohmann::json::parse(report_json(info, {pass}))["result"], "pass");

    CheckRow clock{"clock", "board clock vs host clock", Verdict::Info, "+0.02 % over 4.0 s", "±1 %", "", {}};
    auto table = format_table({pass, fail, clock});
    EXPECT_NE(table.find("board clock vs host clock (information, not judged): +0.02 % over 4.0 s"), std::string::npos)
        << table;
    EXPECT_EQ(table.find("info\n"), std::string::npos) << "no table row for it";
    EXPECT_NE(table.find("rate fvz=100"), std::string::npos);
    EXPECT_NE(table.find("FAIL"), std::string::npos);
    EXPECT_NE(table.find("record grammar: for example 'x'"), std::string::npos);
    EXPECT_NE(report_path_problem("/nonexistent-folder/r.json"), "");
    EXPECT_NE(report_path_problem("/tmp"), "");
    EXPECT_EQ(report_path_problem("/tmp/r.json"), "");
}

TEST(CheckReport, AFailedWriteLeavesNoPartialAndTheEarlierReport)
{
    namespace fs = std::filesystem;
    fs::path dir = fs::temp_directory_path() / ("f401daq-report-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    const std::string text(64 * 1024, 'x');
    struct Case {
        const char* what;
        bool file_too_big;  // the file size limit stands for a full disk
        bool target_is_folder;
    };
    const Case cases[] = {{"the disk fills", true, false}, {"the rename fails", false, true}};
    for (const auto& c : cases) {
        fs::path report = dir / (std::string(c.what) + ".json");
        if (c.target_is_folder) {
            fs::create_directories(report / "inside");
        } else {
            std::ofstream(report) << "earlier\n";
        }
        rlimit old{};
        ::getrlimit(RLIMIT_FSIZE, &old);
        auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
        if (c.file_too_big) {
            rlimit small = old;
            small.rlim_cur = 4096;
            ::setrlimit(RLIMIT_FSIZE, &small);
        }
        bool threw = false;
        try {
            write_report(report.string(), text);
        } catch (const std::exception& e) {
            threw = true;
        }
        ::setrlimit(RLIMIT_FSIZE, &old);
        std::signal(SIGXFSZ, old_handler);
        EXPECT_TRUE(threw) << c.what;
        EXPECT_FALSE(fs::exists(report.string() + ".partial")) << c.what;
        if (!c.target_is_folder) {
            std::ifstream in(report);
            std::string earlier;
            std::getline(in, earlier);
            EXPECT_EQ(earlier, "earlier") << c.what;
        }
    }
    // And a write that works replaces the earlier report.
    fs::path ok = dir / "ok.json";
    std::ofstream(ok) << "earlier\n";
    write_report(ok.string(), "{}\n");
    EXPECT_EQ(fs::file_size(ok), 3u);
    EXPECT_FALSE(fs::exists(ok.string() + ".partial"));
    fs::remove_all(dir);
}

TEST(CheckOptions, TheCommandLine)
{
    auto parse = [](std::vector<const char*> args, Command& cmd) {
        args.insert(args.begin(), "f401daq");
        testing::internal::CaptureStderr();
        int code = parse_command_line(static_cast<int>(args.size()), args.data(), cmd);
        testing::internal::GetCapturedStderr();
        return code;
    };
    Command c;
    ASSERT_EQ(parse({"check", "--port", "tcp:5555", "--quick", "--report", "r.json", "--adc-expect", "1.2:0.05"}, c),
              -1);
    EXPECT_EQ(c.which, Command::Which::Check);
    EXPECT_EQ(c.check.port, "tcp:5555");
    EXPECT_TRUE(c.check.quick);
    EXPECT_EQ(c.check.report, "r.json");
    ASSERT_TRUE(c.check.adc_expect.has_value());
    EXPECT_DOUBLE_EQ(c.check.adc_expect->tolerance, 0.05);
    Command d;
    ASSERT_EQ(parse({"check", "--port", "/dev/ttyACM0"}, d), -1);
    EXPECT_FALSE(d.check.quick);
    EXPECT_FALSE(d.check.adc_expect.has_value());
    for (std::vector<const char*> bad : {std::vector<const char*>{"check"},
                                         {"check", "--port", "x", "--adc-expect", "4"},
                                         {"check", "--port", "x", "--quick=maybe"},
                                         {"check", "--port", "x", "--rate", "10"}}) {
        Command e;
        EXPECT_EQ(parse(bad, e), 2) << bad.size();
    }
}

// Figures and verdicts on made-up runs: each target holds at its limit and fails just past it,
// CPU share is held to its target only at 500 records per second, and what went wrong in a
// stream shows up as a note.
#include "report.h"

#include <gtest/gtest.h>

#include <sstream>

namespace f401bench {
namespace {

constexpr Cycle kFrame = 1390;

// A run of `n` records of 17 characters, one per 2 ms period, each with the given reaction,
// byte gap and slack; the CPU idle for `idle_percent` of the window.
TimingRun make_run(unsigned rate, Cycle reaction, Cycle gap, double idle_percent, unsigned n = 5)
{
    TimingRun run;
    run.mode = Mode::Table;
    run.rate = rate;
    run.period = 16'000'000 / rate;
    run.window = n * run.period;
    run.samples = n;
    run.idle_cycles = static_cast<Cycle>(static_cast<double>(run.window) * idle_percent / 100.0);
    run.instructions = 1000;
    run.exceptions = {{54, "USART2", run.window / 50, 17 * n}, {15, "SysTick", run.window / 1000, 2 * n}};
    run.profile = {{"USART2_IRQHandler", 600},
                   {"_Z12formatRecordPVcml", 300},
                   {"_ZN12_GLOBAL__N_110sendRecordE8states_e", 200},
                   {"main", 100}};
    for (unsigned i = 0; i < n; ++i) {
        RecordTiming r;
        r.sample_ready = i * run.period;
        r.first_write = *r.sample_ready + reaction;
        r.bytes = 17;
        r.byte_gaps.assign(16, gap);
        r.last_frame_end = r.first_write + 17 * kFrame + 16 * gap;
        r.next_sample = *r.sample_ready + run.period;
        run.records.push_back(r);
    }
    return run;
}

const Figure& figure(const Block& b, const std::string& name)
{
    for (const auto& f : b.figures) {
        if (f.name == name) {
            return f;
        }
    }
    ADD_FAILURE() << "no figure named \"" << name << "\" in " << b.title;
    static const Figure none;
    return none;
}

TEST(Report, TimingTargetsHoldAtTheirLimitAndFailJustPast)
{
    // 25 us = 400 cycles, 6 us = 96 cycles.
    const Block at_limit = timing_block(make_run(500, 400, 96, 95));
    EXPECT_TRUE(figure(at_limit, "reaction").met());
    EXPECT_DOUBLE_EQ(figure(at_limit, "reaction").checked, 25.0);
    EXPECT_TRUE(figure(at_limit, "byte gap").met());
    EXPECT_DOUBLE_EQ(figure(at_limit, "byte gap").checked, 6.0);

    const Block past = timing_block(make_run(500, 401, 97, 95));
    EXPECT_FALSE(figure(past, "reaction").met());
    EXPECT_FALSE(figure(past, "byte gap").met());
}

TEST(Report, LineTimeIsHeldToEightPercentAboveTheIdeal)
{
    // 16 gaps of g cycles on 17 frames of 1390: g = 0.08 * 17 * 1390 / 16 = 118.15 cycles.
    const Block ok = timing_block(make_run(500, 100, 118, 95));
    const Figure& above = figure(ok, "  above n x 86.875 us");
    EXPECT_TRUE(above.met());
    EXPECT_NEAR(above.checked, 100.0 * 16 * 118 / (17 * 1390), 1e-9);
    EXPECT_FALSE(figure(timing_block(make_run(500, 100, 119, 95)), "  above n x 86.875 us").met());
}

TEST(Report, SlackBelowZeroMeansTheNextSampleCameTooEarly)
{
    TimingRun run = make_run(500, 100, 20, 95);
    EXPECT_TRUE(figure(timing_block(run), "slack before next sample").met());
    run.records[2].next_sample = run.records[2].last_frame_end - 16;
    const Block late = timing_block(run);
    const Figure& slack = figure(late, "slack before next sample");
    EXPECT_FALSE(slack.met());
    EXPECT_DOUBLE_EQ(slack.checked, -1.0);
}

TEST(Report, CpuShareHasATargetOnlyAtTheHighestRate)
{
    const Block fast_ok = timing_block(make_run(500, 100, 20, 92));
    EXPECT_TRUE(figure(fast_ok, "CPU busy (outside idle poll)").met());
    EXPECT_NEAR(figure(fast_ok, "CPU busy (outside idle poll)").checked, 8.0, 1e-6);
    EXPECT_FALSE(figure(timing_block(make_run(500, 100, 20, 91)), "CPU busy (outside idle poll)").met());
    // At 10 records per second the share is printed but not judged.
    EXPECT_FALSE(figure(timing_block(make_run(10, 100, 20, 50)), "CPU busy (outside idle poll)").target);

    const Block b = timing_block(make_run(500, 100, 20, 95));
    EXPECT_NE(figure(b, "  in USART2 handler").value.find("2.00 %"), std::string::npos)
        << figure(b, "  in USART2 handler").value;
    EXPECT_NE(figure(b, "  in SysTick handler").value.find("0.10 %"), std::string::npos);
    // Busy 5 %, handlers 2.1 %: the loop's own work is the rest.
    EXPECT_NE(figure(b, "  main loop work").value.find("2.90 %"), std::string::npos)
        << figure(b, "  main loop work").value;
}

TEST(Report, StreamFaultsBecomeNotes)
{
    TimingRun run = make_run(500, 100, 20, 95);
    run.faults.samples_while_sending = 3;
    run.faults.samples_overwritten = 1;
    run.samples = 6;
    run.idle_cycles = 0;
    const Block b = timing_block(run);
    std::string notes;
    for (const auto& n : b.notes) {
        notes += n + "\n";
    }
    EXPECT_NE(notes.find("3 samples fell due while the previous record was still on the line"), std::string::npos)
        << notes;
    EXPECT_NE(notes.find("1 samples were lost"), std::string::npos) << notes;
    EXPECT_NE(notes.find("5 of 6"), std::string::npos) << notes;
    EXPECT_NE(notes.find("no idle poll"), std::string::npos) << notes;
}

TEST(Report, SizeStackAndSpeedTargets)
{
    ImageSize s;
    s.vectors = 404;
    s.text = budget::kFlashBytes - 404 - 100;
    s.data = 100;
    s.bss = budget::kRamBytes - 100;
    const Block at = size_block(s);
    EXPECT_TRUE(figure(at, "flash").met());
    EXPECT_TRUE(figure(at, "RAM").met());
    s.rodata = 1;
    s.bss += 1;
    const Block over = size_block(s);
    EXPECT_FALSE(figure(over, "flash").met());
    EXPECT_FALSE(figure(over, "RAM").met());

    EXPECT_TRUE(figure(stack_block(0x20018000, 1024, 0x20018000 - 512), "stack high-water").met());
    const Block deep_block = stack_block(0x20018000, 1024, 0x20018000 - 513);
    const Figure& deep = figure(deep_block, "stack high-water");
    EXPECT_FALSE(deep.met());
    EXPECT_NE(deep.value.find("513 B of the 1024 B reservation"), std::string::npos) << deep.value;

    SpeedRun idle{"idle", 0, 60, 0.05, 0, 0};            // 1200 x
    SpeedRun slow_idle{"idle", 0, 60, 0.0625, 0, 0};     // 960 x
    SpeedRun stream{"stream", 500, 60, 0.4, 500000, 0};  // exactly 150 x
    SpeedRun debug_idle = slow_idle;                     // 960 x: enough for the -O0 image
    debug_idle.debug_image = true;
    SpeedRun debug_stream{"stream", 500, 60, 1.25, 500000, 0};  // 48 x
    debug_stream.debug_image = true;
    const Block speed = speed_block({idle, stream, debug_idle, debug_stream});
    EXPECT_TRUE(figure(speed, "idle").met());
    EXPECT_TRUE(figure(speed, "500 records/s").met());
    EXPECT_DOUBLE_EQ(figure(speed, "500 records/s").checked, 150.0);
    EXPECT_FALSE(figure(speed_block({slow_idle}), "idle").met());
    EXPECT_TRUE(figure(speed, "idle, -O0 image").met());
    EXPECT_FALSE(figure(speed, "500 records/s, -O0 image").met());
}

TEST(Report, TextAndClosingListCarryEveryVerdict)
{
    const std::vector<Block> blocks = {timing_block(make_run(500, 401, 20, 95)),
                                       stack_block(0x20018000, 1024, 0x20018000 - 200)};
    std::ostringstream text;
    for (const auto& b : blocks) {
        print_block(text, b);
    }
    print_verdicts(text, blocks);
    const std::string out = text.str();
    EXPECT_NE(out.find("<= 25 us    NOT met"), std::string::npos) << out;
    EXPECT_NE(out.find("NOT met  table mode, 500/s: reaction 25.06 us (<= 25 us)"), std::string::npos) << out;
    EXPECT_NE(out.find("met      stack high-water 200 B (<= 512 B)"), std::string::npos) << out;
    // reaction, byte gap, line excess, slack, CPU share and the stack.
    EXPECT_NE(out.find("5 of 6 targets met, 1 NOT met"), std::string::npos) << out;
}

TEST(Report, JsonKeepsTheNumbersAndTheVerdicts)
{
    const auto j = to_json({timing_block(make_run(500, 401, 20, 95)), profile_block(make_run(500, 1, 1, 95), 3)});
    ASSERT_EQ(j.size(), 2u);
    const auto& reaction = j[0]["figures"][0];
    EXPECT_EQ(reaction["name"], "reaction");
    EXPECT_EQ(reaction["data"]["max"], 401.0);
    EXPECT_EQ(reaction["data"]["count"], 5);
    EXPECT_EQ(reaction["target"]["limit"], 25.0);
    EXPECT_EQ(reaction["target"]["met"], false);
    // The profile keeps its order and its cut.
    ASSERT_EQ(j[1]["figures"].size(), 3u);
    EXPECT_EQ(j[1]["figures"][0]["data"]["function"], "USART2_IRQHandler");
    EXPECT_EQ(j[1]["figures"][1]["data"]["instructions"], 300);
    // C++ names are shown demangled, without their parameter lists.
    EXPECT_EQ(j[1]["figures"][1]["name"], "formatRecord");
    EXPECT_EQ(j[1]["figures"][1]["data"]["symbol"], "_Z12formatRecordPVcml");
    // A function with internal linkage shows its own name too.
    EXPECT_EQ(j[1]["figures"][2]["name"], "sendRecord");
}

}  // namespace
}  // namespace f401bench

// The real image on the board with a trace: what the dump shows agrees with what the
// benchmark measures from the board's own events in the same run.
#include "memory_sink.h"
#include "vcd_reader.h"

#include "board/board.h"
#include "clock.h"
#include "record_timeline.h"
#include "trace/board_trace.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

namespace f401trace {
namespace {

using f401emu::BoardTrace;
using f401emu::Cycle;
using f401emu::TraceEvent;

constexpr Cycle kMs = f401emu::from_ms(1);
// The benchmark's record timeline counts 16 MHz cycles.
constexpr double kNsPerCycle = 62.5;

std::string image_path()
{
    const char* env = std::getenv("F401_FIRMWARE_ELF");
    return env != nullptr && *env != '\0' ? env : F401_FIRMWARE_ELF;
}

struct TracedRun {
    MemorySinkState sink;
    f401bench::RecordTimeline timeline;
    std::uint64_t systick_entries = 0;
    VcdDump dump;
};

// fvz=500, 0.4 s of ADC records, then 0.4 s of table records.
void run_image(TracedRun& r, const std::string& signals)
{
    f401emu::Board board;
    board.load_elf(image_path());
    f401emu::VcdWriter writer(memory_sink(r.sink), "1 ns");
    BoardTrace trace(writer, f401emu::parse_signal_list(signals), board.now());
    board.set_trace([&](TraceEvent ev, Cycle when, std::uint32_t arg) {
        trace.on_event(ev, when, arg);
        r.timeline.on_event(ev, f401bench::cycles_of(when), arg);
        if (ev == TraceEvent::ExceptionEntry && arg == 15) {
            ++r.systick_entries;
        }
    });
    board.queue_rx_at(100 * kMs, "fvz=500\r");
    board.queue_rx_at(200 * kMs, "adc\r");
    board.queue_rx_at(600 * kMs, "start\r");
    ASSERT_EQ(board.run_until(1000 * kMs), f401emu::StopReason::Deadline) << board.failure();
    ASSERT_TRUE(trace.finish(board.now()));
    r.dump = parse_vcd(r.sink.bytes);
}

class TracedImage : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!std::filesystem::exists(image_path())) {
            GTEST_FAIL() << "no firmware image at " << image_path() << " (F401_FIRMWARE_ELF; scripts/build makes it)";
        }
    }
};

// The frames on a line, decoded from the dump: start time and byte of each.
struct Frame {
    std::uint64_t start;
    std::uint8_t byte;
};
std::vector<Frame> frames_of(const VcdDump& d, const std::string& line, double bit_ns)
{
    const std::vector<VcdChange>& ch = d.changes.at(line);
    const auto level = [&](double t) {
        const auto it = std::upper_bound(ch.begin(), ch.end(), static_cast<std::uint64_t>(t),
                                         [](std::uint64_t x, const VcdChange& c) { return x < c.t; });
        return it == ch.begin() ? d.initial.at(line) : std::prev(it)->value;
    };
    std::vector<Frame> out;
    double after = 0;  // no start bit before the last frame's stop bit
    for (const VcdChange& c : ch) {
        if (c.value != 0 || static_cast<double>(c.t) < after) {
            continue;
        }
        std::uint8_t byte = 0;
        for (int i = 0; i < 8; ++i) {
            byte = static_cast<std::uint8_t>(byte | level(static_cast<double>(c.t) + (1.5 + i) * bit_ns) << i);
        }
        out.push_back({c.t, byte});
        after = static_cast<double>(c.t) + 9.5 * bit_ns;
    }
    return out;
}

// From the dump alone: the first start bit of each record (the first frame after a line
// feed), and the last rise of the sample-ready flag before it, the one the record answers.
// The benchmark's reaction is the time from that transfer-complete event to the record's
// first write into USART2->DR, which starts the frame on the line.
TEST_F(TracedImage, EachRecordsFirstStartBitFollowsTheFlagByTheBenchmarksReaction)
{
    TracedRun r;
    run_image(r, "all");
    const std::vector<std::uint64_t> rises = r.dump.edges("DMA2_S0_TCIF", 1);
    const std::vector<Frame> frames = frames_of(r.dump, "PA2_USART2_TX", 139 * kNsPerCycle);
    std::vector<double> from_dump;  // in cycles
    bool first_of_record = true;
    for (const Frame& f : frames) {
        if (first_of_record) {
            const auto rise = std::upper_bound(rises.begin(), rises.end(), f.start);
            ASSERT_NE(rise, rises.begin()) << "a record with no sample before it at " << f.start << " ns";
            from_dump.push_back(static_cast<double>(f.start - *std::prev(rise)) / kNsPerCycle);
        }
        first_of_record = f.byte == '\n';
    }
    std::vector<double> from_bench;
    for (const f401bench::RecordTiming& rec : r.timeline.records()) {
        ASSERT_TRUE(rec.sample_ready.has_value());
        from_bench.push_back(static_cast<double>(rec.first_write - *rec.sample_ready));
    }
    // A record still on the line at the end is in the dump, not among the benchmark's records.
    ASSERT_GT(from_bench.size(), 300u);
    ASSERT_EQ(from_dump.size(), from_bench.size() + (r.timeline.sending() ? 1 : 0));
    for (std::size_t i = 0; i < from_bench.size(); ++i) {
        EXPECT_NEAR(from_dump[i], from_bench[i], 3.0) << "record " << i;
    }
    const auto [lo, hi] = std::minmax_element(from_bench.begin(), from_bench.end());
    RecordProperty("reaction_cycles_min", static_cast<int>(*lo));
    RecordProperty("reaction_cycles_max", static_cast<int>(*hi));
}

// Nothing is lost in the spans the idle fast-forward skips: every SysTick is in the dump and
// the idle spans cover most of the time.
TEST_F(TracedImage, FastForwardedSpansLoseNoChange)
{
    TracedRun r;
    run_image(r, "IRQ_SYSTICK,CPU_IDLE,DMA2_S0_TCIF");
    EXPECT_GE(r.systick_entries, 999u);
    EXPECT_EQ(r.dump.edges("IRQ_SYSTICK", 1).size(), r.systick_entries);
    EXPECT_EQ(r.dump.edges("IRQ_SYSTICK", 0).size(), r.systick_entries);
    const std::vector<std::uint64_t> up = r.dump.edges("CPU_IDLE", 1);
    const std::vector<std::uint64_t> down = r.dump.edges("CPU_IDLE", 0);
    ASSERT_FALSE(up.empty());
    ASSERT_GE(down.size() + 1, up.size());
    std::uint64_t idle_ns = 0;
    for (std::size_t i = 0; i < up.size(); ++i) {
        ASSERT_TRUE(i >= down.size() || down[i] > up[i]);
        idle_ns += (i < down.size() ? down[i] : r.dump.end) - up[i];
    }
    EXPECT_GT(static_cast<double>(idle_ns) / static_cast<double>(r.dump.end), 0.5);
    // Every sample-ready rise after the command answered by a clear before the next rise.
    EXPECT_GE(r.dump.edges("DMA2_S0_TCIF", 1).size(), 390u);
}

}  // namespace
}  // namespace f401trace

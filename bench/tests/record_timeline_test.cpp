// The record timeline on made-up traces shaped like the board's: a sample-ready event, the
// first character written, and for every frame its end, the transmission-complete event and
// the handler's write of the next character.
#include "record_timeline.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace f401bench {
namespace {

using f401emu::TraceEvent;
constexpr Cycle kFrame = 1390;

struct Trace {
    RecordTimeline tl;
    bool tc_before_frame = false;  // the order of the two events at one frame end

    void sample(Cycle t) { tl.on_event(TraceEvent::DmaTcif0Set, t, 1234); }

    // Sends `text` starting at `first`, each later character `gap` cycles after the previous
    // frame's TC event. Returns the end of the last frame.
    Cycle record(Cycle first, const std::string& text, Cycle gap)
    {
        Cycle t = first;
        for (std::size_t i = 0; i < text.size(); ++i) {
            tl.on_event(TraceEvent::UsartDrWrite, t, static_cast<unsigned char>(text[i]));
            const Cycle end = t + kFrame;
            frame_end(end, static_cast<unsigned char>(text[i]));
            t = end + gap;
        }
        return t - gap;
    }

    void frame_end(Cycle end, std::uint8_t byte)
    {
        // Events the analysis must pass over sit between the ones it reads.
        tl.on_event(TraceEvent::ExceptionEntry, end, 54);
        if (tc_before_frame) {
            tl.on_event(TraceEvent::UsartTcSet, end, 0);
            tl.on_event(TraceEvent::UsartTxFrame, end, byte);
        } else {
            tl.on_event(TraceEvent::UsartTxFrame, end, byte);
            tl.on_event(TraceEvent::UsartTcSet, end, 0);
        }
    }
};

const std::string kRecord = "  12.3456, 2048;\n";  // 17 characters

TEST(RecordTimeline, MeasuresOneRecordWhicheverOrderTheFrameEventsCome)
{
    for (bool tc_first : {false, true}) {
        Trace tr;
        tr.tc_before_frame = tc_first;
        tr.sample(1000);
        const Cycle last = tr.record(1000 + 150, kRecord, 40);
        tr.sample(1000 + 32000);

        const auto recs = tr.tl.records();
        ASSERT_EQ(recs.size(), 1u) << "tc first " << tc_first;
        const auto& r = recs[0];
        EXPECT_EQ(r.sample_ready, 1000u);
        EXPECT_EQ(r.first_write, 1150u);
        EXPECT_EQ(r.bytes, 17u);
        EXPECT_EQ(r.last_frame_end, last);
        EXPECT_EQ(r.last_frame_end - r.first_write, 17 * kFrame + 16 * 40);
        // One gap per character after the first; the TC after the line feed ends the record.
        EXPECT_EQ(r.byte_gaps, std::vector<Cycle>(16, 40));
        EXPECT_EQ(r.next_sample, 33000u);
        EXPECT_FALSE(tr.tl.sending());
        const auto& f = tr.tl.faults();
        EXPECT_EQ(f.samples_overwritten + f.samples_while_sending + f.unsolicited_records + f.frame_mismatches, 0u);
    }
}

TEST(RecordTimeline, TheNextRecordsFirstWriteIsAReactionNotAGap)
{
    Trace tr;
    tr.sample(0);
    const Cycle end1 = tr.record(200, "   0.0005, 25;\n", 30);
    tr.sample(end1 + 5000);
    tr.record(end1 + 5000 + 180, "   0.0025, 4095;\n", 30);

    const auto recs = tr.tl.records();
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[0].byte_gaps.size(), 14u);
    EXPECT_EQ(recs[1].byte_gaps.size(), 16u);
    EXPECT_EQ(recs[1].first_write - *recs[1].sample_ready, 180u);
    EXPECT_EQ(*recs[0].next_sample - recs[0].last_frame_end, 5000u);
    EXPECT_FALSE(recs[1].next_sample.has_value()) << "no sample followed the last record";
}

TEST(RecordTimeline, UnevenGapsAreKeptOneByOne)
{
    Trace tr;
    tr.sample(0);
    RecordTimeline& tl = tr.tl;
    const Cycle gaps[] = {20, 95, 33};
    Cycle t = 100;
    const std::string text = "ab;\n";
    for (std::size_t i = 0; i < text.size(); ++i) {
        tl.on_event(TraceEvent::UsartDrWrite, t, static_cast<unsigned char>(text[i]));
        t += kFrame;
        tr.frame_end(t, static_cast<unsigned char>(text[i]));
        if (i < 3) {
            t += gaps[i];
        }
    }
    ASSERT_EQ(tl.completed(), 1u);
    EXPECT_EQ(tl.records()[0].byte_gaps, (std::vector<Cycle>{20, 95, 33}));
}

TEST(RecordTimeline, CountsSamplesThatTheStreamCouldNotKeepUpWith)
{
    Trace tr;
    tr.sample(0);
    // The record takes longer than the period: the next sample falls due while it is on the
    // line, and one more comes before the firmware answers, so one sample is lost.
    tr.tl.on_event(TraceEvent::UsartDrWrite, 100, 'x');
    tr.sample(500);
    tr.sample(900);
    tr.frame_end(100 + kFrame, 'x');
    tr.tl.on_event(TraceEvent::UsartDrWrite, 100 + kFrame + 30, '\n');
    tr.frame_end(100 + 2 * kFrame + 30, '\n');
    tr.record(4000, "y;\n", 20);
    tr.record(20000, "z\n", 20);  // no sample pending for this one

    const auto& f = tr.tl.faults();
    EXPECT_EQ(f.samples_while_sending, 2u);
    EXPECT_EQ(f.samples_overwritten, 1u);
    EXPECT_EQ(f.unsolicited_records, 1u);
    const auto recs = tr.tl.records();
    ASSERT_EQ(recs.size(), 3u);
    // The flag has been set since the earlier of the two samples; the answer is measured from it.
    EXPECT_EQ(recs[1].sample_ready, 500u);
    EXPECT_EQ(recs[0].next_sample, 500u);
    EXPECT_LT(static_cast<std::int64_t>(*recs[0].next_sample) - static_cast<std::int64_t>(recs[0].last_frame_end), 0);
    EXPECT_FALSE(recs[2].sample_ready.has_value());
    EXPECT_EQ(tr.tl.sample_events(), (std::vector<Cycle>{0, 500, 900}));
}

TEST(RecordTimeline, FramesThatDoNotMatchTheWritesAreCounted)
{
    Trace tr;
    tr.tl.on_event(TraceEvent::UsartTxFrame, 10, 'q');  // a frame with nothing written
    tr.sample(100);
    tr.tl.on_event(TraceEvent::UsartDrWrite, 200, 'a');
    tr.tl.on_event(TraceEvent::UsartDrWrite, 300, '\n');  // written before the first frame ended
    tr.tl.on_event(TraceEvent::UsartTxFrame, 200 + kFrame, '\n');
    EXPECT_EQ(tr.tl.faults().frame_mismatches, 2u);
    EXPECT_EQ(tr.tl.completed(), 1u);
}

TEST(RecordTimeline, ARecordStillOnTheLineIsNotReported)
{
    Trace tr;
    tr.sample(0);
    tr.tl.on_event(TraceEvent::UsartDrWrite, 100, 'a');
    tr.frame_end(100 + kFrame, 'a');
    EXPECT_TRUE(tr.tl.sending());
    EXPECT_TRUE(tr.tl.records().empty());
}

}  // namespace
}  // namespace f401bench

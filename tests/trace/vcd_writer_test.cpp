#include "memory_sink.h"
#include "vcd_reader.h"

#include "trace/vcd_writer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>

namespace f401trace {
namespace {

using f401emu::VcdWriter;

TEST(VcdWriter, WritesHeaderStartValuesAndOnlyTheNetChangeOfEachStep)
{
    MemorySinkState s;
    {
        VcdWriter w(memory_sink(s), "1 ns");
        const int a = w.add("A", 1, 1);
        const int v = w.add("V", 12, 5);
        w.start("board", "test", 0);
        w.change(0, a, 0);  // at the start time: part of the start values
        w.change(10, a, 1);
        w.change(10, v, 0x800);
        w.change(20, a, 0);  // up and down in one step: nothing
        w.change(20, a, 1);
        w.change(30, v, 0);
        w.change(25, a, 0);  // late: counts as the step at 30
        ASSERT_TRUE(w.finish(100));
        EXPECT_EQ(w.complete_until(), 100u);
        EXPECT_EQ(w.bytes_written(), s.bytes.size());
    }
    EXPECT_EQ(s.bytes,
              "$version f401emu signal trace $end\n"
              "$comment test $end\n"
              "$timescale 1 ns $end\n"
              "$scope module board $end\n"
              "$var wire 1 ! A $end\n"
              "$var wire 12 \" V [11:0] $end\n"
              "$upscope $end\n"
              "$enddefinitions $end\n"
              "#0\n$dumpvars\n0!\nb101 \"\n$end\n"
              "#10\n1!\nb100000000000 \"\n"
              "#30\nb0 \"\n0!\n"
              "#100\n");
}

TEST(VcdWriter, ThirtyTwoBitVectorsAndManyVariablesGetDistinctCodes)
{
    MemorySinkState s;
    VcdWriter w(memory_sink(s), "1 ns");
    std::vector<int> vars;
    for (int i = 0; i < 200; ++i) {
        vars.push_back(w.add("S" + std::to_string(i), i == 0 ? 32 : 1, 0));
    }
    w.start("board", "", 5);
    w.change(7, vars[0], 0xFFFFFFFFu);
    w.change(7, vars[199], 1);
    ASSERT_TRUE(w.finish(7));
    const VcdDump d = parse_vcd(s.bytes);
    EXPECT_EQ(d.widths.size(), 200u);
    ASSERT_EQ(d.changes.at("S0").size(), 1u);
    EXPECT_EQ(d.changes.at("S0")[0].value, 0xFFFFFFFFu);
    EXPECT_EQ(d.changes.at("S199")[0].t, 7u);
    EXPECT_EQ(d.end, 7u);
}

// A sink that fills up at every possible point: the writer stops, says why, and leaves a dump
// that parses, ends at a complete step and holds every step up to complete_until().
// Forty steps of one wire, each handed to the sink on its own.
int write_steps(VcdWriter& w)
{
    const int a = w.add("A", 1, 0);
    w.start("board", "", 0);
    for (int t = 1; t <= 40; ++t) {
        w.change(static_cast<std::uint64_t>(t) * 10, a, static_cast<std::uint32_t>(t & 1));
    }
    return a;
}

TEST(VcdWriter, AFullSinkIsCutBackToTheLastCompleteStep)
{
    MemorySinkState full;
    {
        VcdWriter w(memory_sink(full), "1 ns", 1);
        write_steps(w);
        ASSERT_TRUE(w.finish(1000));
    }
    for (std::size_t limit = 0; limit < full.bytes.size(); limit += 7) {
        SCOPED_TRACE("limit " + std::to_string(limit));
        MemorySinkState s;
        s.limit = limit;
        VcdWriter w(memory_sink(s), "1 ns", 1);
        const int a = write_steps(w);
        EXPECT_FALSE(w.finish(1000));
        EXPECT_TRUE(w.failed());
        EXPECT_EQ(w.error(), "No space left on device");
        EXPECT_EQ(s.bytes.size(), w.bytes_written());
        EXPECT_EQ(full.bytes.compare(0, s.bytes.size(), s.bytes), 0);
        const int writes = s.writes;
        w.change(2000, a, 1);  // after the error nothing more is written
        EXPECT_FALSE(w.flush());
        EXPECT_EQ(s.writes, writes);
        if (s.bytes.empty()) {
            continue;  // the header itself did not fit
        }
        VcdDump d = parse_vcd(s.bytes);
        EXPECT_EQ(d.end, w.complete_until());
        const auto& changes = d.changes["A"];
        for (std::size_t i = 0; i < changes.size(); ++i) {
            EXPECT_EQ(changes[i].t, (i + 1) * 10);
        }
    }
}

TEST(VcdWriter, DevFullFailsWithTheSystemsReason)
{
    VcdWriter w(f401emu::open_vcd_file("/dev/full"), "1 ns");
    const int a = w.add("A", 1, 0);
    w.start("board", "", 0);
    w.change(5, a, 1);
    EXPECT_FALSE(w.finish(10));
    EXPECT_NE(w.error().find("No space left on device"), std::string::npos) << w.error();
}

TEST(VcdWriter, AFileThatCannotBeCreatedIsNamed)
{
    try {
        f401emu::open_vcd_file("/nonexistent-dir/t.vcd");
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("'/nonexistent-dir/t.vcd'"), std::string::npos) << e.what();
    }
}

}  // namespace
}  // namespace f401trace

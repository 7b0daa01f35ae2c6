#include "protocol/line_splitter.h"
#include "capture/monitor.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

using namespace f401daq;

namespace {
using Lines = std::vector<std::pair<std::string, bool>>;

Lines split_in_pieces(LineSplitter& s, const std::vector<std::string>& pieces)
{
    Lines out;
    for (const auto& p : pieces) {
        s.feed(p, [&](std::string_view line, bool overlong) { out.emplace_back(std::string(line), overlong); });
    }
    return out;
}
}  // namespace

TEST(LineSplitter, LinesSplitAcrossReadsComeOutWhole)
{
    LineSplitter s(64);
    auto lines = split_in_pieces(s, {"   0.0", "005, 25;\n   0.01", "00, 26;\n\n  1"});
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], std::make_pair(std::string("   0.0005, 25;"), false));
    EXPECT_EQ(lines[1], std::make_pair(std::string("   0.0100, 26;"), false));
    EXPECT_EQ(lines[2], std::make_pair(std::string(""), false));
    EXPECT_TRUE(s.has_partial());
    s.reset();
    EXPECT_FALSE(s.has_partial());
}

TEST(LineSplitter, GarbageWithoutLineFeedIsOneOverlongLine)
{
    LineSplitter s(20);
    auto lines = split_in_pieces(s, {std::string(1000, 'x'), "\n   0.0005, 25;\n"});
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(lines[0].second);
    EXPECT_EQ(lines[0].first.size(), 20u);
    EXPECT_EQ(lines[1], std::make_pair(std::string("   0.0005, 25;"), false));
}

TEST(RecordStats, MinMaxMeanAndRateFromDeviceTime)
{
    RecordStats st;
    EXPECT_EQ(st.rate(), 0);
    for (int i = 0; i < 100; ++i) {
        st.add(i * 100, i % 2 == 0 ? -10 : 30);  // 10 ms apart: 100 per second
    }
    EXPECT_EQ(st.count(), 100);
    EXPECT_EQ(st.min(), -10);
    EXPECT_EQ(st.max(), 30);
    EXPECT_DOUBLE_EQ(st.mean(), 10.0);
    // 0.99 s of records: too little for a rate.
    EXPECT_FALSE(st.rate_known());
    EXPECT_EQ(st.rate(), 0);
    for (int i = 100; i < 150; ++i) {
        st.add(i * 100, 10);
    }
    ASSERT_TRUE(st.rate_known());
    EXPECT_NEAR(st.rate(), 100.0, 1e-9);
    for (int i = 150; i < 190; ++i) {
        st.add(14900 + (i - 149) * 1000, 0);  // slowed to 10 per second: the window follows
    }
    EXPECT_NEAR(st.rate(), 10.0, 1e-9);
}

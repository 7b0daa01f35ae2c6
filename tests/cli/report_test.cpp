#include "report.h"

#include "temp_file.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <stdexcept>

namespace f401emu {
namespace {

RunSummary sample()
{
    RunSummary s;
    s.image = "dir \"with\" quotes\\and\ttab\n\x01.elf";
    s.end = RunEnd::StrictViolation;
    s.failure = "unclaimed read at 0x40000000";
    s.cycles = 24'000'000;
    s.instructions = 123456789;
    s.pc = 0x08000abc;
    s.symbol = "not utf-8: \xff\xfe";
    s.symbol_offset = 12;
    s.primask = true;
    s.ipsr = 3;
    s.bytes_sent = 17;
    s.bytes_received = 4;
    s.unclaimed = {{0x40000000, 0x08000ab0, 4, false, 0, 100, 7, false},
                   {0x40021004, 0x08000ab4, 2, true, 0xbeef, 200, 1, true}};
    s.unclocked = {{0x40004400, 0x08000200, 4, true, 0x0c, 300, 2, false}};
    s.unmodelled = {{"ADC1", "scan \"mode\"", 0x08000300, 400}};
    s.wall_seconds = 0.5;
    s.hclk_hz = 84'000'000;
    s.sysclk_source = 2;
    s.flash_wait_states = 2;
    s.flash_prefetch = true;
    return s;
}

TEST(Report, IsValidJsonWithEveryField)
{
    const auto j = nlohmann::json::parse(report_json(sample()));
    EXPECT_EQ(j["image"], "dir \"with\" quotes\\and\ttab\n\x01.elf");  // control characters escaped
    EXPECT_EQ(j["stop_reason"], "strict-violation");
    EXPECT_EQ(j["failure"], "unclaimed read at 0x40000000");
    EXPECT_DOUBLE_EQ(j["simulated_seconds"].get<double>(), 1.5);
    EXPECT_EQ(j["simulated_cycles"], 24'000'000u);
    EXPECT_EQ(j["instructions"], 123456789u);
    EXPECT_EQ(j["pc"], "0x08000abc");
    EXPECT_EQ(j["symbol"], "not utf-8: \xEF\xBF\xBD\xEF\xBF\xBD");  // replaced, not an invalid file
    EXPECT_EQ(j["symbol_offset"], 12);
    EXPECT_EQ(j["primask"], 1);
    EXPECT_EQ(j["ipsr"], 3);
    EXPECT_EQ(j["bytes_sent"], 17);
    EXPECT_EQ(j["bytes_received"], 4);
    EXPECT_EQ(j["unclaimed_count"], 2);
    ASSERT_EQ(j["unclaimed"].size(), 2u);
    EXPECT_EQ(j["unclaimed"][0]["address"], "0x40000000");
    EXPECT_EQ(j["unclaimed"][0]["access"], "read");
    EXPECT_EQ(j["unclaimed"][1]["pc"], "0x08000ab4");
    EXPECT_EQ(j["unclaimed"][1]["size"], 2);
    EXPECT_EQ(j["unclaimed"][1]["access"], "write");
    EXPECT_EQ(j["unclaimed"][1]["value"], "0x0000beef");
    EXPECT_EQ(j["unclaimed"][1]["cycle"], 200);
    EXPECT_EQ(j["unclaimed"][0]["count"], 7);
    EXPECT_EQ(j["unclaimed"][0]["by_dma"], false);
    EXPECT_EQ(j["unclaimed"][1]["by_dma"], true);
    EXPECT_EQ(j["unclocked_count"], 1);
    EXPECT_EQ(j["unclocked"][0]["address"], "0x40004400");
    EXPECT_EQ(j["unclocked"][0]["count"], 2);
    EXPECT_EQ(j["unmodelled_count"], 1);
    EXPECT_EQ(j["unmodelled"][0]["peripheral"], "ADC1");
    EXPECT_EQ(j["unmodelled"][0]["feature"], "scan \"mode\"");
    EXPECT_EQ(j["unmodelled"][0]["pc"], "0x08000300");
    EXPECT_EQ(j["unmodelled"][0]["cycle"], 400);
    EXPECT_DOUBLE_EQ(j["wall_seconds"].get<double>(), 0.5);
    EXPECT_DOUBLE_EQ(j["simulated_seconds_per_wall_second"].get<double>(), 3.0);
    EXPECT_EQ(j["clocks"]["hclk_hz"], 84'000'000u);
    EXPECT_EQ(j["clocks"]["sysclk_source"], "PLL");
    EXPECT_EQ(j["clocks"]["flash_wait_states"], 2);
    EXPECT_EQ(j["clocks"]["flash_prefetch"], true);
    EXPECT_EQ(j["clocks"]["flash_icache"], false);
    EXPECT_NE(j["clocks"]["flash_fetch_timing"].get<std::string>().find("not charged"), std::string::npos);
}

TEST(Report, NoSymbolNoWallTimeAndALongUnclaimedList)
{
    RunSummary s;
    s.unclaimed.assign(kReportedUnclaimedLimit + 5, UnclaimedAccess{1, 2, 1, false, 0, 0, 1, false});
    const auto j = nlohmann::json::parse(report_json(s));
    EXPECT_TRUE(j["symbol"].is_null());
    EXPECT_TRUE(j["simulated_seconds_per_wall_second"].is_null());
    EXPECT_EQ(j["stop_reason"], "stop-after");
    EXPECT_EQ(j["unclaimed_count"], kReportedUnclaimedLimit + 5);
    EXPECT_EQ(j["unclaimed"].size(), kReportedUnclaimedLimit);
    EXPECT_TRUE(j["unclocked"].empty());
    EXPECT_TRUE(j["unmodelled"].empty());
}

TEST(Report, WritesTheFileOrSaysWhyNot)
{
    TempDir dir;
    const std::string path = dir.file("r.json");
    write_report(path, sample());
    std::ifstream in(path);
    EXPECT_EQ(nlohmann::json::parse(in)["pc"], "0x08000abc");

    try {
        write_report(dir.file("no/such/dir/r.json"), sample());
        ADD_FAILURE() << "wrote into a missing directory";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("cannot write the report"), std::string::npos);
        EXPECT_NE(std::string(e.what()).find("no/such/dir/r.json"), std::string::npos);
    }
}

}  // namespace
}  // namespace f401emu

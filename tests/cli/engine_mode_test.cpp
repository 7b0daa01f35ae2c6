// The CPU engine's two modes: with the engine patches and with its public API alone. The same
// image and input give the same record stream, the same signal trace and the same instruction
// and cycle counts in both; the mode is said in --version, in the report and at start.
#include "subprocess.h"
#include "temp_file.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace f401emu {
namespace {

using namespace std::chrono_literals;

std::string slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

struct ModeRun {
    RunResult result;
    std::string vcd;
    nlohmann::json report;
};

ModeRun run_in_mode(const TempDir& dir, const std::string& mode, const std::string& image,
                    const std::string& stop_after)
{
    const std::string vcd = dir.file(mode + ".vcd");
    const std::string report = dir.file(mode + ".json");
    ModeRun r;
    r.result =
        run_to_end({F401EMU_BINARY, "--engine-patches", mode, "--speed", "max", "--stop-after", stop_after, "--script",
                    dir.file("script.txt"), "--vcd", vcd, "--vcd-signals", "all", "--report", report, image},
                   120s);
    r.vcd = slurp(vcd);
    const std::string text = slurp(report);
    r.report = nlohmann::json::parse(text.empty() ? "{}" : text);
    return r;
}

// Commands that move every interrupt source the image uses around: the rate, the table
// frequency, stop and start, a timestamp reset, and a burst of lines back to back.
constexpr const char* kScript =
    "0.05 fvz=500\\r\n"
    "0.10 start\\r\n"
    "0.40 fper=7\\r\n"
    "0.55 stop\\rtim_rst\\rfvz=333\\radc\\r\n"
    "0.80 fvz=17\\r\n"
    "0.90 start\\r\n"
    "1.10 fper=1\\rfvz=500\\r\n"
    "2.50 fper=10\\r\n";

class EngineModes : public ::testing::TestWithParam<const char*> {};

TEST_P(EngineModes, TheSameImageAndInputGiveTheSameRecordsTraceAndCountsInBothModes)
{
    const std::string image = GetParam();
    if (image.empty() || !std::filesystem::exists(image)) {
        GTEST_SKIP() << "this image is not part of the build";
    }
    // The suite's coverage is the size-optimised image's: these runs (one of them of another
    // image) leave none.
    ::unsetenv("F401_COVERAGE_DIR");
    TempDir dir;
    std::ofstream(dir.file("script.txt")) << kScript;
    const ModeRun on = run_in_mode(dir, "on", image, "3s");
    const ModeRun off = run_in_mode(dir, "off", image, "3s");
    ASSERT_EQ(on.result.status, 0) << on.result.err;
    ASSERT_EQ(off.result.status, 0) << off.result.err;
    EXPECT_EQ(off.report["engine"]["mode"], "public-api");
    if (on.report["engine"]["mode"] != "patched") {
        GTEST_SKIP() << "the patches are not usable with this engine ("
                     << on.report["engine"]["why_not"].get<std::string>() << "): nothing to compare with";
    }
    ASSERT_GT(on.result.out.size(), 10000u) << "too few records to compare";
    EXPECT_TRUE(on.result.out == off.result.out) << "the record streams differ";
    ASSERT_GT(on.vcd.size(), 100000u);
    EXPECT_TRUE(on.vcd == off.vcd) << "the traces differ";
    for (const char* key : {"simulated_cycles", "instructions", "idle_cycles", "pc", "bytes_sent", "bytes_received"}) {
        EXPECT_EQ(on.report[key], off.report[key]) << key;
    }
}

INSTANTIATE_TEST_SUITE_P(Images, EngineModes, ::testing::Values(F401_FIRMWARE_ELF, F401_FIRMWARE_DEBUG_ELF),
                         [](const auto& info) { return info.index == 0 ? "SizeOptimised" : "Debug"; });

// An engine whose CPU object is not what the patches expect, found during the run (by the check
// at the first translation, or by a block limit that does not take): the run says so, goes
// over to the public paths before anything of the block runs, and stays exact.
class EngineLayoutFault : public ::testing::TestWithParam<const char*> {};

TEST_P(EngineLayoutFault, IsSaidOnceAndTheRunStaysExact)
{
    TempDir dir;
    std::ofstream(dir.file("script.txt")) << kScript;
    const ModeRun on = run_in_mode(dir, "on", F401_FIRMWARE_ELF, "2s");
    ASSERT_EQ(on.result.status, 0) << on.result.err;
    if (on.report["engine"]["mode"] != "patched") {
        GTEST_SKIP() << "the patches are not in use with this engine: nothing to refuse";
    }
    ::setenv("F401EMU_ENGINE_FAULT", GetParam(), 1);
    const ModeRun faulty = run_in_mode(dir, "on", F401_FIRMWARE_ELF, "2s");
    ::unsetenv("F401EMU_ENGINE_FAULT");
    ASSERT_EQ(faulty.result.status, 0) << faulty.result.err;
    const std::string said = "f401emu: engine patches stopped: ";
    const auto at = faulty.result.err.find(said);
    EXPECT_NE(at, std::string::npos) << faulty.result.err;
    EXPECT_EQ(faulty.result.err.find(said, at + 1), std::string::npos) << "said more than once";
    EXPECT_EQ(faulty.report["engine"]["mode"], "public-api");
    EXPECT_NE(faulty.report["engine"]["why_not"].get<std::string>().find("not laid out"), std::string::npos);
    EXPECT_TRUE(on.result.out == faulty.result.out) << "the record streams differ";
    EXPECT_TRUE(on.vcd == faulty.vcd) << "the traces differ";
    EXPECT_EQ(on.report["instructions"], faulty.report["instructions"]);
    EXPECT_EQ(on.report["simulated_cycles"], faulty.report["simulated_cycles"]);
}

INSTANTIATE_TEST_SUITE_P(Faults, EngineLayoutFault, ::testing::Values("layout", "limit"));

TEST(EngineMode, TheModeIsSaidInTheVersionTheReportAndAtStart)
{
    const RunResult version = run_to_end({F401EMU_BINARY, "--version"}, 30s);
    ASSERT_EQ(version.status, 0);
    EXPECT_NE(version.out.find("Unicorn "), std::string::npos) << version.out;
    EXPECT_NE(version.out.find("engine patches"), std::string::npos) << version.out;
    const RunResult version_off = run_to_end({F401EMU_BINARY, "--engine-patches", "off", "--version"}, 30s);
    ASSERT_EQ(version_off.status, 0);
    EXPECT_NE(version_off.out.find("engine patches not in use: switched off"), std::string::npos) << version_off.out;

    TempDir dir;
    const std::string report = dir.file("r.json");
    const RunResult off = run_to_end({F401EMU_BINARY, "--engine-patches", "off", "--speed", "max", "--stop-after",
                                      "10ms", "--report", report, F401_FIRMWARE_ELF},
                                     60s);
    ASSERT_EQ(off.status, 0) << off.err;
    EXPECT_NE(off.err.find("engine patches not in use: switched off"), std::string::npos) << off.err;
    const auto j = nlohmann::json::parse(slurp(report));
    EXPECT_EQ(j["engine"]["mode"], "public-api");
    EXPECT_NE(j["engine"]["why_not"].get<std::string>().find("switched off"), std::string::npos);
    EXPECT_FALSE(j["engine"]["version"].get<std::string>().empty());

    const RunResult on = run_to_end({F401EMU_BINARY, "--engine-patches", "on", "--speed", "max", "--stop-after", "10ms",
                                     "--report", report, F401_FIRMWARE_ELF},
                                    60s);
    ASSERT_EQ(on.status, 0) << on.err;
    const auto k = nlohmann::json::parse(slurp(report));
    // In use, nothing is said at start; not in use (another engine version), the reason is.
    if (k["engine"]["mode"] == "patched") {
        EXPECT_EQ(on.err.find("engine patches"), std::string::npos) << on.err;
        EXPECT_EQ(k["engine"]["why_not"], "");
    } else {
        EXPECT_NE(on.err.find("engine patches not in use: "), std::string::npos) << on.err;
    }
}

TEST(EngineMode, AnUnknownSwitchValueIsAUsageError)
{
    const RunResult r = run_to_end({F401EMU_BINARY, "--engine-patches", "maybe", F401_FIRMWARE_ELF}, 30s);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("--engine-patches"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace f401emu

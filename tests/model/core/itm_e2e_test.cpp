// f401emu --itm and --itm-text as a user runs them, on the itm probe image: the SWO stream
// decoded packet by packet holds what the image sent, the text file port 0's bytes; a file
// that cannot be written fails the run and leaves the earlier file as it was.
#include "subprocess.h"
#include "swo_decode.h"
#include "temp_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <tuple>

namespace coretest {
namespace {

using namespace std::chrono_literals;
using f401emu::run_to_end;
using f401emu::TempDir;

const std::string kImage = std::string(CORE_TEST_IMAGES) + "/itm.elf";

std::string slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(ItmOutput, TheStreamAndThePortZeroTextHoldWhatTheImageSent)
{
    TempDir dir;
    const std::string swo = dir.file("itm.swo");
    const std::string text = dir.file("port0.txt");
    const auto r = run_to_end(
        {F401EMU_BINARY, "--speed", "max", "--stop-after", "0.01", "--itm", swo, "--itm-text", text, "-q", kImage},
        60s);
    ASSERT_EQ(r.status, 0) << r.err;
    const auto got = decode(slurp(swo));
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got[0].kind, SwoPacket::Sync);
    std::vector<std::tuple<unsigned, unsigned, std::uint32_t>> seen;
    for (std::size_t k = 1; k < got.size(); ++k) {
        ASSERT_EQ(got[k].kind, SwoPacket::Instrumentation) << "packet " << k;
        seen.emplace_back(got[k].port, got[k].size, got[k].value);
    }
    const std::vector<std::tuple<unsigned, unsigned, std::uint32_t>> expected = {
        {0, 1, 'H'}, {0, 1, 'i'}, {0, 1, '\n'}, {1, 2, 0x1234}, {8, 4, 0xDEADBEEF}, {0, 1, 'u'}};
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(slurp(text), "Hi\nu");
}

TEST(ItmOutput, AFileThatCannotBeWrittenFailsTheRunBeforeItStarts)
{
    TempDir dir;
    const auto r = run_to_end({F401EMU_BINARY, "--speed", "max", "--stop-after", "0.01", "--itm",
                               dir.file("no/such/folder/itm.swo"), "-q", kImage},
                              60s);
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("the ITM stream"), std::string::npos) << r.err;
}

TEST(ItmOutput, AnEarlierFileIsReplacedWhole)
{
    TempDir dir;
    const std::string text = dir.file("port0.txt");
    std::ofstream(text) << "an earlier run's text, longer than this one's";
    const auto r =
        run_to_end({F401EMU_BINARY, "--speed", "max", "--stop-after", "0.01", "--itm-text", text, "-q", kImage}, 60s);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(slurp(text), "Hi\nu");
    EXPECT_FALSE(std::filesystem::exists(text + ".partial"));
}

}  // namespace
}  // namespace coretest

// The command line: defaults, each option, and the errors a user can make.
#include "options.h"

#include <gtest/gtest.h>

#include <sstream>

namespace f401bench {
namespace {

struct Result {
    ParsedOptions parsed;
    std::string out, err;
};

Result parse(std::vector<std::string> args)
{
    std::ostringstream out, err;
    Result r{parse_options(args, out, err), {}, {}};
    r.out = out.str();
    r.err = err.str();
    return r;
}

// Any file that exists stands in for an image here.
const std::string kImage = "/proc/self/exe";

TEST(Options, Defaults)
{
    const Result r = parse({kImage});
    ASSERT_FALSE(r.parsed.exit_code) << r.err;
    const Options& o = r.parsed.options;
    EXPECT_EQ(o.image, kImage);
    EXPECT_EQ(o.records, 1000u);
    EXPECT_EQ(o.speed_seconds, 60.0);
    EXPECT_TRUE(o.json.empty());
    EXPECT_EQ(o.top, 10u);
    EXPECT_TRUE(o.progress);
}

TEST(Options, EveryOption)
{
    const Result r = parse(
        {"--records", "20", "--speed-seconds", "0.5", "--json", "out.json", "--top", "3", "--no-progress", kImage});
    ASSERT_FALSE(r.parsed.exit_code) << r.err;
    const Options& o = r.parsed.options;
    EXPECT_EQ(o.records, 20u);
    EXPECT_EQ(o.speed_seconds, 0.5);
    EXPECT_EQ(o.json, "out.json");
    EXPECT_EQ(o.top, 3u);
    EXPECT_FALSE(o.progress);
}

TEST(Options, HelpEndsWithSuccess)
{
    const Result r = parse({"--help"});
    EXPECT_EQ(r.parsed.exit_code, kExitOk);
    EXPECT_NE(r.out.find("--records"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Exit status"), std::string::npos) << r.out;
}

TEST(Options, UsageErrorsSayWhatWasWrong)
{
    const struct {
        std::vector<std::string> args;
        const char* mentions;
    } cases[] = {
        {{}, "IMAGE.elf"},
        {{"/nonexistent/fw.elf"}, "/nonexistent/fw.elf"},
        {{"--records", "0", kImage}, "--records"},
        {{"--records", "many", kImage}, "--records"},
        {{"--speed-seconds", "-1", kImage}, "--speed-seconds"},
        {{"--top", "0", kImage}, "--top"},
        {{"--frobnicate", kImage}, "--frobnicate"},
    };
    for (const auto& c : cases) {
        const Result r = parse(c.args);
        EXPECT_EQ(r.parsed.exit_code, kExitUsage) << c.mentions;
        EXPECT_NE(r.err.find(c.mentions), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("--help"), std::string::npos) << r.err;
    }
}

}  // namespace
}  // namespace f401bench

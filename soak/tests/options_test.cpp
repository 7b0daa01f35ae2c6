// The command line of f401soak: lengths, ranges, the mutually exclusive modes and help.
#include "options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace soak {
namespace {

struct Parsed {
    std::optional<Options> options;
    int exitCode = -1;
};

Parsed parse(std::vector<std::string> args)
{
    args.insert(args.begin(), "f401soak");
    std::vector<char*> argv;
    for (auto& a : args) {
        argv.push_back(a.data());
    }
    Parsed p;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    p.options = parseOptions(static_cast<int>(argv.size()), argv.data(), "default.elf", p.exitCode);
    testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    return p;
}

TEST(SoakOptions, LengthsRateAndImage)
{
    const Parsed byDefault = parse({});
    ASSERT_TRUE(byDefault.options);
    EXPECT_DOUBLE_EQ(byDefault.options->seconds, 600);
    EXPECT_EQ(byDefault.options->elf, "default.elf");

    const Parsed minutes = parse({"--minutes", "1.5", "--rate=10", "--seed", "7", "--elf", "x.elf", "--quiet"});
    ASSERT_TRUE(minutes.options);
    EXPECT_DOUBLE_EQ(minutes.options->seconds, 90);
    EXPECT_EQ(minutes.options->rate, 10u);
    EXPECT_EQ(minutes.options->seed, 7u);
    EXPECT_EQ(minutes.options->elf, "x.elf");
    EXPECT_TRUE(minutes.options->quiet);

    const Parsed back = parse({"--back-to-back", "1000"});
    ASSERT_TRUE(back.options);
    EXPECT_EQ(back.options->backToBack, 1000u);
}

TEST(SoakOptions, BadLinesAreUsageErrors)
{
    const std::vector<std::vector<std::string>> bad = {
        {"--minutes", "1", "--seconds", "5"},  // one length or the other
        {"--seconds", "0"},
        {"--seconds", "abc"},
        {"--rate", "0"},
        {"--rate", "501"},
        {"--back-to-back", "0"},
        {"--back-to-back", "5", "--seconds", "5"},
        {"--seed", "-1"},
        {"--elf"},
        {"--bogus"},
    };
    for (const auto& args : bad) {
        const Parsed p = parse(args);
        EXPECT_FALSE(p.options) << args[0];
        EXPECT_EQ(p.exitCode, 2) << args[0];
    }
}

TEST(SoakOptions, HelpExitsZero)
{
    const Parsed p = parse({"--help"});
    EXPECT_FALSE(p.options);
    EXPECT_EQ(p.exitCode, 0);
}

}  // namespace
}  // namespace soak

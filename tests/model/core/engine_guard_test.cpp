// The checks that stand between the engine patches and an engine they were not read from: the
// CPU object's layout, and the run-time switch.
#include "core/engine_patches.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

namespace ep = f401emu::engine_patches;

struct LayoutCase {
    const char* name;
    std::uint32_t cores, threads, limit;
    std::size_t size;
    bool accepted;
};

void PrintTo(const LayoutCase& c, std::ostream* os) { *os << c.name; }

class LayoutGuard : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(LayoutGuard, AcceptsOnlyTheLayoutThePatchesWereReadFrom)
{
    const LayoutCase& c = GetParam();
    std::vector<std::uint8_t> state(64, 0xA5);
    std::memcpy(state.data() + 0, &c.cores, 4);
    std::memcpy(state.data() + 4, &c.threads, 4);
    std::memcpy(state.data() + 24, &c.limit, 4);
    EXPECT_EQ(ep::cpu_state_layout_ok(state.data(), c.size), c.accepted);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LayoutGuard,
    ::testing::Values(LayoutCase{"Expected", 1, 1, 0xFFFFFFFFu, 64, true},
                      LayoutCase{"LimitAlreadySet", 1, 1, 5, 64, false},
                      LayoutCase{"LimitFieldMoved", 1, 1, 0, 64, false},
                      LayoutCase{"TwoCores", 2, 1, 0xFFFFFFFFu, 64, false},
                      LayoutCase{"CountsNotFirst", 0, 0, 0xFFFFFFFFu, 64, false},
                      LayoutCase{"ObjectTooSmall", 1, 1, 0xFFFFFFFFu, 24, false}),
    [](const auto& info) { return info.param.name; });

TEST(LayoutGuard, RefusesNoObject) { EXPECT_FALSE(ep::cpu_state_layout_ok(nullptr, 64)); }

TEST(EngineSwitch, OnOffAndUnsetAreUnderstoodAnythingElseIsAnError)
{
    struct Case {
        const char* value;
        bool wanted;
        bool error;
    };
    for (const Case c : {Case{nullptr, true, false}, Case{"", true, false}, Case{"on", true, false},
                         Case{"1", true, false}, Case{"off", false, false}, Case{"0", false, false},
                         Case{"OFF", false, true}, Case{"yes", false, true}}) {
        std::string error;
        const bool wanted = f401emu::engine_patches_wanted(c.value, error);
        const std::string shown = c.value ? c.value : "(unset)";
        EXPECT_EQ(wanted, c.wanted) << shown;
        EXPECT_EQ(!error.empty(), c.error) << shown << ": " << error;
    }
}

// The mode in effect for this test run (CI runs the suite a second time with the switch off).
TEST(EngineSwitch, TheModeFollowsTheSwitch)
{
    const f401emu::EngineMode m = f401emu::engine_mode();
    std::string error;
    const bool wanted = f401emu::engine_patches_wanted(std::getenv("F401EMU_ENGINE_PATCHES"), error);
    EXPECT_FALSE(m.engine_version.empty());
    if (!wanted) {
        EXPECT_FALSE(m.in_use);
        EXPECT_EQ(m.mode(), "public-api");
        EXPECT_NE(m.summary().find("not in use"), std::string::npos) << m.summary();
    }
    if (m.in_use) {
        EXPECT_TRUE(m.built);
        EXPECT_TRUE(m.why_not.empty());
    } else {
        EXPECT_FALSE(m.why_not.empty());
    }
}

}  // namespace

// The checks that stand between the engine patches and an engine they were not read from: the
// CPU object's layout, and the run-time switch.
#include "core/engine_patches.h"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>
#include <cstdlib>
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

INSTANTIATE_TEST_SUITE_P(Cases, LayoutGuard,
                         ::testing::Values(LayoutCase{"Expected", 1, 1, 0xFFFFFFFFu, 64, true},
                                           LayoutCase{"LimitAlreadySet", 1, 1, 5, 64, false},
                                           LayoutCase{"LimitFieldMoved", 1, 1, 0, 64, false},
                                           LayoutCase{"TwoCores", 2, 1, 0xFFFFFFFFu, 64, false},
                                           LayoutCase{"CountsNotFirst", 0, 0, 0xFFFFFFFFu, 64, false},
                                           LayoutCase{"ObjectTooSmall", 1, 1, 0xFFFFFFFFu, 24, false}),
                         [](const auto& info) { return info.param.name; });

TEST(LayoutGuard, RefusesNoObject) { EXPECT_FALSE(ep::cpu_state_layout_ok(nullptr, 64)); }

// An object that ends where the memory does: the page after it cannot be read, so a search
// that looks past the object's end takes a fault instead of reading another allocation.
struct GuardedObject {
    std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    std::size_t size;
    char* map = nullptr;
    std::uint32_t* words = nullptr;
    explicit GuardedObject(std::size_t bytes) : size(bytes)
    {
        const std::size_t pages = (bytes + page - 1) / page;
        void* m = ::mmap(nullptr, (pages + 1) * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (m == MAP_FAILED) {
            return;
        }
        map = static_cast<char*>(m);
        ::mprotect(map + pages * page, page, PROT_NONE);
        words = reinterpret_cast<std::uint32_t*>(map + pages * page - bytes);
        std::memset(words, 0, bytes);
    }
    ~GuardedObject()
    {
        if (map != nullptr) {
            ::munmap(map, ((size + page - 1) / page + 1) * page);
        }
    }
};

// The engine's CPU object is searched for the fields the patches use; the words past its end
// belong to other allocations (or to nothing: a crash when the object lay at the top of the
// heap), so the searches read only the object, whatever they find.
TEST(CpuObjectSearch, ReadsNothingPastTheObject)
{
    constexpr std::size_t kBytes = 43816;  // the engine's ARM CPU object, as allocated
    GuardedObject obj(kBytes);
    ASSERT_NE(obj.words, nullptr);
    const std::uint32_t marks[3] = {0x5A3C0000u, 0x5A3C1111u, 0x5A3C2222u};
    const std::size_t count = kBytes / 4;

    EXPECT_EQ(ep::find_words(obj.words, kBytes, marks, 3), nullptr) << "not there: the whole object, no more";
    std::memcpy(obj.words + count - 3, marks, sizeof marks);  // in the object's last words
    EXPECT_EQ(ep::find_words(obj.words, kBytes, marks, 3), obj.words + count - 3);
    EXPECT_EQ(ep::find_words(obj.words, kBytes - 4, marks, 3), nullptr) << "ends past the size given";
    obj.words[100] = marks[0];
    obj.words[101] = marks[1];
    obj.words[102] = marks[2];
    EXPECT_EQ(ep::find_words(obj.words, kBytes, marks, 3), obj.words + 100) << "the first place";
    EXPECT_EQ(ep::find_words(obj.words, 8, marks, 3), nullptr) << "an object smaller than the marks";

    std::memset(obj.words, 0, kBytes);
    std::vector<std::uint32_t> before(obj.words, obj.words + count);
    obj.words[count - 1] = 7;  // the one word that changed, the object's last
    EXPECT_EQ(ep::the_changed_word(before.data(), obj.words, count, 0, 7), static_cast<std::ptrdiff_t>(count - 1));
    obj.words[5] = 7;
    EXPECT_EQ(ep::the_changed_word(before.data(), obj.words, count, 0, 7), -1) << "two candidates: none";
    EXPECT_EQ(ep::the_changed_word(before.data(), obj.words, count, 0, 9), -1) << "no candidate";
}

// The engine allocates its CPU object with the C library's allocator; the object's extent is
// what the allocator gave, at least what was asked for and not a page more.
TEST(CpuObjectSearch, TheObjectsExtentIsWhatTheAllocatorGave)
{
    for (const std::size_t bytes : {std::size_t{28}, std::size_t{43816}, std::size_t{300000}}) {
        void* p = std::calloc(1, bytes);
        ASSERT_NE(p, nullptr);
        const std::size_t got = ep::allocated_size(p);
        EXPECT_GE(got, bytes);
        EXPECT_LT(got, bytes + 4096);
        std::free(p);
    }
    EXPECT_EQ(ep::allocated_size(nullptr), 0u);
}

TEST(EngineSwitch, OnOffAndUnsetAreUnderstoodAnythingElseIsAnError)
{
    struct Case {
        const char* value;
        bool wanted;
        bool error;
    };
    for (const Case c :
         {Case{nullptr, true, false}, Case{"", true, false}, Case{"on", true, false}, Case{"1", true, false},
          Case{"off", false, false}, Case{"0", false, false}, Case{"OFF", false, true}, Case{"yes", false, true}}) {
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

// A second opinion on the core-only probes: each scenario runs on this core and on QEMU's
// netduinoplus2 machine (another Cortex-M4F, modelled independently), and what the probe
// recorded in RAM must agree. Only architectural results are compared: no timing, no
// peripheral, no count that depends on how long either ran. Skipped when qemu-system-arm is
// not installed (scripts/deps installs it).
#include "core_fixture.h"

#include <cstdio>
#include <cstdlib>
#include <regex>
#include <sstream>

namespace coretest {
namespace {

using f401emu::StopReason;

constexpr std::uint32_t kRamDumpBase = 0x20000000;
constexpr unsigned kRamDumpWords = 64;

bool have_qemu() { return std::system("command -v qemu-system-arm >/dev/null 2>&1") == 0; }

// Boots the image on QEMU with the given words written into RAM at reset (the generic
// loader device), lets it run half a second, stops it and reads RAM through the monitor.
std::map<std::uint32_t, std::uint32_t> run_qemu(const std::string& elf,
                                                const std::vector<std::pair<std::uint32_t, std::uint32_t>>& pokes)
{
    std::ostringstream cmd;
    cmd << "(sleep 0.5; printf 'stop\\nxp /" << kRamDumpWords << "wx 0x" << std::hex << kRamDumpBase
        << "\\nquit\\n') | timeout 30 qemu-system-arm -M netduinoplus2 -display none -serial null -monitor stdio"
        << " -kernel '" << elf << "'";
    for (const auto& [addr, value] : pokes) {
        cmd << " -device loader,addr=0x" << std::hex << addr << ",data=0x" << value << ",data-len=4";
    }
    cmd << " 2>&1";
    std::map<std::uint32_t, std::uint32_t> ram;
    FILE* p = popen(cmd.str().c_str(), "r");
    if (p == nullptr) {
        ADD_FAILURE() << "cannot start: " << cmd.str();
        return ram;
    }
    std::string out;
    char buf[4096];
    std::size_t n = 0;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) {
        out.append(buf, n);
    }
    pclose(p);
    const std::regex line("([0-9a-f]{16}):((?: 0x[0-9a-f]{8})+)");
    for (auto it = std::sregex_iterator(out.begin(), out.end(), line); it != std::sregex_iterator(); ++it) {
        std::uint32_t addr = static_cast<std::uint32_t>(std::stoull((*it)[1].str(), nullptr, 16));
        std::istringstream words((*it)[2].str());
        std::string w;
        while (words >> w) {
            ram[addr] = static_cast<std::uint32_t>(std::stoul(w, nullptr, 16));
            addr += 4;
        }
    }
    if (ram.size() < kRamDumpWords) {
        ADD_FAILURE() << "QEMU gave no RAM dump; its output was:\n" << out;
    }
    return ram;
}

struct OracleCase {
    std::string name;
    const char* image;
    std::vector<std::pair<const char*, std::uint32_t>> pokes;  // symbol, value
    Cycle cycles;
    std::vector<const char*> same;     // must be equal on both
    std::vector<const char*> nonzero;  // must be non-zero on both (counts)
};
void PrintTo(const OracleCase& c, std::ostream* os) { *os << c.name; }

class Oracle : public CoreTest, public ::testing::WithParamInterface<OracleCase> {};

TEST_P(Oracle, AgreesWithQemu)
{
    if (!have_qemu()) {
        GTEST_SKIP() << "qemu-system-arm is not installed (scripts/deps host installs it)";
    }
    const OracleCase& c = GetParam();
    load(c.image);
    std::vector<std::pair<std::uint32_t, std::uint32_t>> pokes;
    for (const auto& [name, value] : c.pokes) {
        poke(name, value);
        pokes.emplace_back(sym(name), value);
    }
    ASSERT_EQ(run_to(c.cycles), StopReason::Deadline) << cpu.failure();
    const auto qemu = run_qemu(std::string(CORE_TEST_IMAGES) + "/" + c.image + ".elf", pokes);
    const auto theirs = [&](const char* name) -> std::uint32_t {
        const std::uint32_t a = sym(name);
        const auto it = qemu.find(a);
        if (it == qemu.end()) {
            ADD_FAILURE() << name << " lies outside the RAM read from QEMU";
            return 0;
        }
        return it->second;
    };
    for (const char* name : c.same) {
        EXPECT_EQ(peek(name), theirs(name)) << name << " (ours, then QEMU's)";
    }
    for (const char* name : c.nonzero) {
        EXPECT_NE(peek(name), 0u) << name << " here";
        EXPECT_NE(theirs(name), 0u) << name << " on QEMU";
    }
}

std::vector<OracleCase> cases()
{
    const std::vector<const char*> hf = {"hf_entries", "hf_cfsr", "hf_hfsr", "hf_lr"};
    const std::vector<const char*> fault = {"f_entries", "f_exc", "f_cfsr", "f_hfsr", "f_pc", "f_bfar", "result"};
    std::vector<OracleCase> out = {
        {"ProcessStackThread",
         "stacks",
         {{"scenario", 1}},
         20'000,
         {"done", "svc_lr", "svc_sp", "svc_psp", "svc_control", "thread_sp", "thread_control", "control_after"},
         {}},
        {"TwoThreadScheduler",
         "stacks",
         {{"scenario", 2}},
         200'000,
         {"errors", "pendsv_lr", "pendsv_msp"},
         {"count_a", "count_b", "switches"}},
        {"UnprivilegedThread",
         "stacks",
         {{"scenario", 3}},
         20'000,
         {"done", "primask_seen", "thread_control", "control_after", "svc_primask"},
         {}},
        {"ReservedExcReturn", "stacks", {{"scenario", 4}}, 20'000, hf, {}},
        {"ThreadReturnWhileNested", "stacks", {{"scenario", 5}}, 20'000, hf, {}},
        {"StackingError", "stacks", {{"scenario", 6}}, 20'000, hf, {}},
        {"SevThenWfe", "sleep", {{"scenario", 1}}, 20'000, {"after_wfe"}, {}},
        {"WfeOverTicks", "sleep", {{"scenario", 2}}, 20'000, {"woke", "woke2", "woke3"}, {"ticks"}},
        {"CpsieF", "sleep", {{"scenario", 9}}, 20'000, {"irqs_at_wake", "woke2", "irqs"}, {}},
        {"CpsieFAfterTheInterruptRan",
         "masks",
         {{"scenario", 1}},
         20'000,
         {"done", "mask_set", "mask_clear", "held1", "held2", "end1", "end2", "after2", "irqs"},
         {}},
        {"CpsieIAfterTheInterruptRan",
         "masks",
         {{"scenario", 2}},
         20'000,
         {"done", "mask_set", "mask_clear", "held1", "held2", "end1", "end2", "after2", "irqs"},
         {}},
    };
    const char* names[] = {nullptr,
                           "BxToEven",
                           "ExecuteNever",
                           "DivideByZeroTrapped",
                           "DivideByZero",
                           "UnalignedTrapped",
                           "Unaligned",
                           "Ldrd",
                           "Strd",
                           "Ldm",
                           "Stm",
                           "Ldrex",
                           "LoadFromNoMemory",
                           "FetchFromNoMemory",
                           "Undefined"};
    for (std::uint32_t s = 1; s <= 14; ++s) {
        out.push_back({names[s], "traps", {{"scenario", s}}, 20'000, fault, {}});
        if (s != 4 && s != 6) {
            out.push_back(
                {std::string(names[s]) + "Escalated", "traps", {{"scenario", s}, {"escalate", 1}}, 20'000, fault, {}});
        }
    }
    return out;
}

INSTANTIATE_TEST_SUITE_P(Core, Oracle, ::testing::ValuesIn(cases()), [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace coretest

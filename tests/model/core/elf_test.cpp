// Loading images: clear errors for files that cannot be booted, the segments placed by load
// address, the symbol table, and the reset state taken from the image's vector table.
#include "core/elf_image.h"
#include "core_fixture.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace coretest {
namespace {

using f401emu::StopReason;

std::string temp_file(const std::string& name, const std::vector<std::uint8_t>& bytes)
{
    const std::string path = ::testing::TempDir() + "/" + name;
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return path;
}

void put32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i) {
        b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
    }
}
void put16(std::vector<std::uint8_t>& b, std::size_t at, std::uint16_t v)
{
    b[at] = static_cast<std::uint8_t>(v);
    b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}

// A minimal ELF32 executable: one loadable segment of `payload` at `paddr`.
std::vector<std::uint8_t> make_elf(std::uint16_t machine, std::uint32_t paddr, std::vector<std::uint8_t> payload)
{
    std::vector<std::uint8_t> b(52 + 32, 0);
    b[0] = 0x7F;
    b[1] = 'E';
    b[2] = 'L';
    b[3] = 'F';
    b[4] = 1;  // 32-bit
    b[5] = 1;  // little-endian
    b[6] = 1;
    put16(b, 0x10, 2);  // executable
    put16(b, 0x12, machine);
    put32(b, 0x14, 1);
    put32(b, 0x18, paddr | 1);
    put32(b, 0x1C, 52);  // program headers
    put16(b, 0x28, 52);
    put16(b, 0x2A, 32);
    put16(b, 0x2C, 1);
    put16(b, 0x2E, 40);
    put32(b, 52 + 0, 1);  // PT_LOAD
    put32(b, 52 + 4, 84);
    put32(b, 52 + 8, paddr);
    put32(b, 52 + 12, paddr);
    put32(b, 52 + 16, static_cast<std::uint32_t>(payload.size()));
    put32(b, 52 + 20, static_cast<std::uint32_t>(payload.size()));
    b.resize(84 + payload.size());
    std::copy(payload.begin(), payload.end(), b.begin() + 84);
    return b;
}

std::string load_error(const std::string& path)
{
    f401emu::Scheduler sched;
    FakePeripheral fake(sched);
    f401emu::Cpu cpu(sched, fake);
    try {
        cpu.load_elf(path);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

TEST(ElfErrors, NameTheFileAndTheProblem)
{
    const std::vector<std::uint8_t> vectors = {0x00, 0x80, 0x01, 0x20, 0x09, 0x00, 0x00, 0x08};
    auto truncated = make_elf(40, 0x08000000, vectors);
    truncated.resize(60);
    struct Case {
        std::string path;
        std::string says;
    };
    const Case cases[] = {
        {::testing::TempDir() + "/no-such-image.elf", "cannot open"},
        {temp_file("text.elf", {'h', 'e', 'l', 'l', 'o', '\n'}), "not an ELF file"},
        {temp_file("x86.elf", make_elf(3, 0x08000000, vectors)), "machine 3, not ARM"},
        {temp_file("outside.elf", make_elf(40, 0x30000000, vectors)), "outside flash"},
        {temp_file("too-big.elf", make_elf(40, 0x0807FFFC, vectors)), "outside flash"},
        {temp_file("cut.elf", truncated), "cut short"},
        {::testing::TempDir(), "is a directory"},
    };
    for (const Case& c : cases) {
        const std::string err = load_error(c.path);
        EXPECT_NE(err.find(c.path + ": "), std::string::npos) << "names the file: " << err;
        EXPECT_NE(err.find(c.says), std::string::npos) << c.path << ": " << err;
    }
}

TEST(ElfErrors, A64BitFileIsRefused)
{
    auto elf = make_elf(40, 0x08000000, {0, 0, 0, 0});
    elf[4] = 2;
    const std::string err = load_error(temp_file("elf64.elf", elf));
    EXPECT_NE(err.find("not a 32-bit ELF"), std::string::npos) << err;
}

TEST(ElfErrors, AFailedLoadKeepsTheImageBefore)
{
    f401emu::Scheduler sched;
    FakePeripheral fake(sched);
    f401emu::Cpu cpu(sched, fake);
    cpu.load_elf(std::string(CORE_TEST_IMAGES) + "/cycles.elf");
    std::uint32_t before = 0;
    ASSERT_TRUE(cpu.read_mem(0x08000004, &before, 4));
    EXPECT_THROW(cpu.load_elf(temp_file("outside2.elf", make_elf(40, 0x30000000, {1, 2, 3, 4}))), std::runtime_error);
    std::uint32_t after = 0;
    ASSERT_TRUE(cpu.read_mem(0x08000004, &after, 4));
    EXPECT_EQ(after, before);
}

// The reader gives the ARM mapping symbols apart from the program's symbols, by address:
// the vector table is data, the handlers are Thumb code.
TEST(ElfImage, MappingSymbolsMarkCodeAndDataApartFromTheSymbols)
{
    const f401emu::ElfImage img = f401emu::read_elf(std::string(CORE_TEST_IMAGES) + "/cycles.elf");
    ASSERT_FALSE(img.mapping.empty());
    EXPECT_TRUE(std::is_sorted(img.mapping.begin(), img.mapping.end(),
                               [](const auto& a, const auto& b) { return a.addr < b.addr; }));
    EXPECT_EQ(img.mapping.front().addr, 0x08000000u);
    EXPECT_TRUE(img.mapping.front().data);
    const f401emu::Symbol* handler = img.symbol("Default_Handler");
    ASSERT_NE(handler, nullptr);
    const auto at =
        std::find_if(img.mapping.begin(), img.mapping.end(), [&](const auto& m) { return m.addr == handler->addr; });
    ASSERT_NE(at, img.mapping.end());
    EXPECT_FALSE(at->data);
    for (const f401emu::Symbol& sym : img.symbols) {
        EXPECT_NE(sym.name.front(), '$') << sym.name;
    }
}

class Image : public CoreTest {};

TEST_F(Image, ResetTakesStackAndEntryFromTheVectorTableAtZero)
{
    load("exceptions");
    std::uint32_t sp0 = 0;
    std::uint32_t pc0 = 0;
    ASSERT_TRUE(cpu.read_mem(0, &sp0, 4));
    ASSERT_TRUE(cpu.read_mem(4, &pc0, 4));
    EXPECT_EQ(sp0, 0x20018000u);
    EXPECT_EQ(pc0, sym("Reset_Handler") | 1);
    EXPECT_EQ(cpu.sp(), sp0);
    EXPECT_EQ(cpu.pc(), sym("Reset_Handler"));
    EXPECT_EQ(cpu.ipsr(), 0u);
    EXPECT_FALSE(cpu.primask());
    EXPECT_EQ(cpu.xpsr(), 0x01000000u);
    std::vector<std::uint8_t> flash(404), alias(404);
    ASSERT_TRUE(cpu.read_mem(0x08000000, flash.data(), flash.size()));
    ASSERT_TRUE(cpu.read_mem(0, alias.data(), alias.size()));
    EXPECT_EQ(flash, alias);
    std::uint32_t erased = 0;
    ASSERT_TRUE(cpu.read_mem(0x0807FFFC, &erased, 4));
    EXPECT_EQ(erased, 0xFFFFFFFFu) << "flash the image does not fill reads as erased";
}

TEST_F(Image, ResetZeroesRamAndRestarts)
{
    load("exceptions");
    ASSERT_EQ(run_to(3500), StopReason::Deadline);
    ASSERT_GT(peek("ticks"), 0u);
    cpu.reset();
    EXPECT_EQ(peek("ticks"), 0u);
    EXPECT_EQ(cpu.pc(), sym("Reset_Handler"));
    EXPECT_EQ(cpu.stats().instructions, 0u);
    const Cycle t = now();
    ASSERT_EQ(run_to(t + 2500), StopReason::Deadline);
    EXPECT_EQ(peek("ticks"), 2u) << "the tick runs again from its reset state";
}

TEST_F(Image, SymbolsCarryKindAndSize)
{
    load("exceptions");
    const auto handler = cpu.symbol("SysTick_Handler");
    ASSERT_TRUE(handler);
    EXPECT_TRUE(handler->is_function);
    EXPECT_EQ(handler->addr % 2, 0u) << "Thumb bit cleared";
    EXPECT_GT(handler->size, 40u);
    const auto inside = cpu.symbol_at(handler->addr + handler->size - 2);
    ASSERT_TRUE(inside);
    EXPECT_EQ(inside->name, "SysTick_Handler");
    const auto ticks = cpu.symbol("ticks");
    ASSERT_TRUE(ticks);
    EXPECT_FALSE(ticks->is_function);
    EXPECT_EQ(ticks->size, 4u);
    EXPECT_EQ(ticks->addr, 0x20000000u);
    EXPECT_EQ(cpu.symbol_at(ticks->addr + 2)->name, "ticks");
    EXPECT_FALSE(cpu.symbol("no_such_symbol"));
    EXPECT_EQ(cpu.symbol("_estack")->addr, 0x20018000u);
}

TEST_F(Image, LoadingAnotherImageRunsTheNewCode)
{
    load("cycles");
    ASSERT_EQ(run_to(2000), StopReason::Deadline);
    ASSERT_FALSE(fake.log.empty());
    load("exceptions");
    fake.log.clear();
    const Cycle t = now();
    ASSERT_EQ(run_to(t + 2500), StopReason::Deadline);
    EXPECT_EQ(peek("ticks"), 2u);
    ASSERT_EQ(fake.log.size(), 1u) << "only the marker store of the new image";
}

TEST_F(Image, ProfileCountsInstructionsPerFunction)
{
    load("exceptions");
    cpu.count_block_runs(true);
    ASSERT_EQ(run_to(5500), StopReason::Deadline);
    std::uint64_t in_handler = 0;
    for (const auto& [name, count] : cpu.profile()) {
        if (name == "SysTick_Handler") {
            in_handler = count;
        }
    }
    EXPECT_EQ(in_handler, 5u * 27u) << "27 instructions per tick";
}

}  // namespace
}  // namespace coretest

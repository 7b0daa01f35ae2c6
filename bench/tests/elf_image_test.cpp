// The emulator's ELF reader as the bench uses it (sections and symbols) and the size budget
// arithmetic, on small ELF images built byte by byte here, so each figure is known in advance.
#include "core/elf_image.h"
#include "image_size.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace f401bench {
namespace {

constexpr std::uint32_t kProgbits = 1, kSymtab = 2, kStrtab = 3, kNobits = 8;
constexpr std::uint32_t kAlloc = 2, kWrite = 1, kExec = 4;

struct Sec {
    std::string name;
    std::uint32_t type, flags, addr, size;
};

class ElfBuilder {
public:
    void section(std::string name, std::uint32_t type, std::uint32_t flags, std::uint32_t addr, std::uint32_t size)
    {
        secs_.push_back({std::move(name), type, flags, addr, size});
    }
    void symbol(std::string name, std::uint32_t value) { syms_.emplace_back(std::move(name), value); }
    std::uint16_t machine = 40;

    std::vector<std::uint8_t> build() const
    {
        // The header, then one loadable segment over the start of flash (a linked image has
        // one; its bytes do not matter here).
        std::vector<std::uint8_t> f(52 + 32, 0);
        put32(f, 52, 1);  // PT_LOAD
        put32(f, 52 + 8, 0x08000000);
        put32(f, 52 + 12, 0x08000000);
        put32(f, 52 + 20, 4);  // memsz
        // Contents: string tables and the symbol table; other sections get no bytes in the file
        // (the reader only needs their headers).
        std::string shstr(1, '\0'), str(1, '\0');
        std::vector<std::uint32_t> name_off;
        auto add_name = [&](const std::string& n) {
            name_off.push_back(static_cast<std::uint32_t>(shstr.size()));
            shstr += n + '\0';
        };
        for (const auto& s : secs_) {
            add_name(s.name);
        }
        add_name(".symtab");
        add_name(".strtab");
        add_name(".shstrtab");

        std::vector<std::uint8_t> symtab(16, 0);
        for (const auto& [n, v] : syms_) {
            std::vector<std::uint8_t> e(16, 0);
            put32(e, 0, static_cast<std::uint32_t>(str.size()));
            put32(e, 4, v);
            put16(e, 14, 0xFFF1);  // SHN_ABS: defined, at an absolute value
            str += n + '\0';
            symtab.insert(symtab.end(), e.begin(), e.end());
        }
        const std::uint32_t symtab_off = static_cast<std::uint32_t>(f.size());
        f.insert(f.end(), symtab.begin(), symtab.end());
        const std::uint32_t str_off = static_cast<std::uint32_t>(f.size());
        f.insert(f.end(), str.begin(), str.end());
        const std::uint32_t shstr_off = static_cast<std::uint32_t>(f.size());
        f.insert(f.end(), shstr.begin(), shstr.end());
        while (f.size() % 4) {
            f.push_back(0);
        }

        const std::uint32_t shoff = static_cast<std::uint32_t>(f.size());
        const std::size_t n = secs_.size();
        const std::uint32_t shnum = static_cast<std::uint32_t>(n + 4);
        f.resize(f.size() + 40 * shnum, 0);
        auto header = [&](std::size_t i, std::uint32_t name, std::uint32_t type, std::uint32_t flags,
                          std::uint32_t addr, std::uint32_t off, std::uint32_t size, std::uint32_t link) {
            const std::size_t h = shoff + 40 * i;
            put32(f, h, name);
            put32(f, h + 4, type);
            put32(f, h + 8, flags);
            put32(f, h + 12, addr);
            put32(f, h + 16, off);
            put32(f, h + 20, size);
            put32(f, h + 24, link);
        };
        for (std::size_t i = 0; i < n; ++i) {
            const auto& s = secs_[i];
            header(i + 1, name_off[i], s.type, s.flags, s.addr, 0, s.size, 0);
        }
        header(n + 1, name_off[n], kSymtab, 0, 0, symtab_off, static_cast<std::uint32_t>(symtab.size()),
               static_cast<std::uint32_t>(n + 2));
        put32(f, shoff + 40 * (n + 1) + 36, 16);  // symbol table entry size
        header(n + 2, name_off[n + 1], kStrtab, 0, 0, str_off, static_cast<std::uint32_t>(str.size()), 0);
        header(n + 3, name_off[n + 2], kStrtab, 0, 0, shstr_off, static_cast<std::uint32_t>(shstr.size()), 0);

        f[0] = 0x7f, f[1] = 'E', f[2] = 'L', f[3] = 'F', f[4] = 1, f[5] = 1, f[6] = 1;
        put16(f, 16, 2);
        put16(f, 18, machine);
        put32(f, 28, 52);  // program headers
        put32(f, 32, shoff);
        put16(f, 40, 52);
        put16(f, 42, 32);
        put16(f, 44, 1);
        put16(f, 46, 40);
        put16(f, 48, static_cast<std::uint16_t>(shnum));
        put16(f, 50, static_cast<std::uint16_t>(n + 3));
        return f;
    }

private:
    static void put32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v)
    {
        for (int i = 0; i < 4; ++i) {
            b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
        }
    }
    static void put16(std::vector<std::uint8_t>& b, std::size_t at, std::uint16_t v)
    {
        b[at] = static_cast<std::uint8_t>(v);
        b[at + 1] = static_cast<std::uint8_t>(v >> 8);
    }
    std::vector<Sec> secs_;
    std::vector<std::pair<std::string, std::uint32_t>> syms_;
};

// Laid out like the firmware's image: vectors, code and constants in flash, the data's load
// image behind them, zeroed data and the heap and stack reservation in RAM, debug sections
// that take no memory.
ElfBuilder firmware_like()
{
    ElfBuilder b;
    b.section(".isr_vector", kProgbits, kAlloc, 0x08000000, 0x194);
    b.section(".text", kProgbits, kAlloc | kExec, 0x08000194, 0xb1c);
    b.section(".rodata", kProgbits, kAlloc, 0x08000cb0, 0x34);
    b.section(".ARM", kProgbits, kAlloc, 0x08000ce4, 8);
    b.section(".init_array", kProgbits, kAlloc | kWrite, 0x08000cec, 4);
    b.section(".data", kProgbits, kAlloc | kWrite, 0x20000000, 0x1010);
    b.section(".bss", kNobits, kAlloc | kWrite, 0x20001010, 0x94);
    b.section("._user_heap_stack", kNobits, kAlloc | kWrite, 0x200010a8, 0x600);
    b.section(".empty", kProgbits, kAlloc, 0x08000cf0, 0);
    b.section(".debug_info", kProgbits, 0, 0, 0x240);
    b.section(".ARM.attributes", 0x70000003, 0, 0, 0x34);
    b.symbol("Reset_Handler", 0x08000a01);
    b.symbol("_estack", 0x20018000);
    b.symbol("_Min_Stack_Size", 0x400);
    return b;
}

TEST(ImageSize, SplitsFlashAndRamLikeTheLinkerPlacesThem)
{
    const ImageSize s = measure_image(f401emu::parse_elf(firmware_like().build(), "fixture"), "fixture");
    EXPECT_EQ(s.vectors, 0x194u);
    EXPECT_EQ(s.text, 0xb1cu);
    EXPECT_EQ(s.rodata, 0x34u);
    EXPECT_EQ(s.other_flash, 12u);  // .ARM and .init_array
    EXPECT_EQ(s.data, 0x1010u);
    EXPECT_EQ(s.bss, 0x94u);
    EXPECT_EQ(s.reserved, 0x600u);
    // Flash holds the data's load image as well; debug and attribute sections take nothing.
    EXPECT_EQ(s.flash(), 0x194u + 0xb1cu + 0x34u + 12u + 0x1010u);
    EXPECT_EQ(s.ram(), 0x1010u + 0x94u);
    EXPECT_EQ(s.stack_top, 0x20018000u);
    EXPECT_EQ(s.stack_size, 0x400u);
}

TEST(ElfImage, ReadsSectionsAndSymbols)
{
    const f401emu::ElfImage img = f401emu::parse_elf(firmware_like().build(), "fixture");
    ASSERT_NE(img.section(".bss"), nullptr);
    EXPECT_TRUE(img.section(".bss")->nobits);
    EXPECT_TRUE(img.section(".bss")->alloc);
    EXPECT_FALSE(img.section(".debug_info")->alloc);
    EXPECT_EQ(img.section(".text")->addr, 0x08000194u);
    EXPECT_EQ(img.section(".text")->size, 0xb1cu);
    EXPECT_EQ(img.section(".nothing"), nullptr);
    ASSERT_NE(img.symbol("Reset_Handler"), nullptr);
    EXPECT_EQ(img.symbol("Reset_Handler")->addr, 0x08000a01u);
    ASSERT_NE(img.symbol("_estack"), nullptr);
    EXPECT_EQ(img.symbol("_estack")->addr, 0x20018000u);
    EXPECT_EQ(img.symbol("main"), nullptr);
}

TEST(ElfImage, ImageWithoutStackTopLeavesItZero)
{
    ElfBuilder b;
    b.section(".text", kProgbits, kAlloc | kExec, 0x08000000, 64);
    EXPECT_EQ(measure_image(f401emu::parse_elf(b.build(), "fixture"), "fixture").stack_top, 0u);
}

std::string parse_error(const std::vector<std::uint8_t>& bytes)
{
    try {
        measure_image(f401emu::parse_elf(bytes, "img.elf"), "img.elf");
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "(accepted)";
}

TEST(ElfImage, RefusesWhatItCannotMeasureAndSaysWhy)
{
    auto good = firmware_like().build();

    ElfBuilder x86 = firmware_like();
    x86.machine = 62;
    auto bad_magic = good;
    bad_magic[1] = 'X';
    auto big_endian = good;
    big_endian[5] = 2;
    auto cut = good;
    cut.resize(cut.size() - 10);
    auto no_sections = good;
    no_sections[48] = no_sections[49] = 0;
    ElfBuilder ram_only;
    ram_only.section(".data", kProgbits, kAlloc | kWrite, 0x20000000, 16);

    const struct {
        const char* what;
        std::vector<std::uint8_t> bytes;
        const char* message;
    } cases[] = {
        {"empty file", {}, "not an ELF file"},
        {"no signature", bad_magic, "not an ELF file"},
        {"big-endian", big_endian, "not a little-endian"},
        {"another machine", x86.build(), "not ARM"},
        {"cut short", cut, "cut short"},
        {"stripped of section headers", no_sections, "no section headers"},
        {"nothing in flash", ram_only.build(), "nothing in flash"},
    };
    for (const auto& c : cases) {
        const std::string msg = parse_error(c.bytes);
        EXPECT_NE(msg.find(c.message), std::string::npos) << c.what << ": " << msg;
        EXPECT_NE(msg.find("img.elf"), std::string::npos) << c.what << " names the file: " << msg;
    }
}

TEST(ElfImage, MissingFileIsNamed)
{
    try {
        f401emu::read_elf("/nonexistent/firmware.elf");
        FAIL() << "a missing file was read";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("/nonexistent/firmware.elf"), std::string::npos) << e.what();
    }
}

}  // namespace
}  // namespace f401bench

/*
 * Parses a 32-bit little-endian ARM ELF image into a list of sections and a list of named symbols,
 * which callers then search by name. The data goes from the file into a byte vector, and parse
 * walks it through a bounds-checked Reader: file header first, then the section names, the section
 * headers and last the symbol table. Each step relies on offsets checked by the one before, so the
 * order matters. A malformed image ends in a std::runtime_error that carries the caller's name for
 * it.
 */
#include "elf_image.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace f401bench {
namespace {

constexpr std::uint32_t kShtSymtab = 2;
constexpr std::uint32_t kShtNobits = 8;
constexpr std::uint32_t kShfAlloc = 0x2;
constexpr std::size_t kSectionHeaderSize = 40;
constexpr std::size_t kSymbolSize = 16;

// Holds references only, so the byte vector and the name must outlive the Reader; parse keeps both
// for its whole run.
class Reader {
public:
    Reader(const std::vector<std::uint8_t>& b, const std::string& what) : b_(b), what_(what) {}

    // Builds the value byte by byte, so the host's byte order does not matter: 78 56 34 12 gives
    // 0x12345678. The casts come before the shifts because a byte promotes to int, where a top
    // byte of 0x80 or more would not fit after << 24.
    std::uint32_t u32(std::size_t at) const
    {
        need(at, 4);
        return static_cast<std::uint32_t>(b_[at]) | (static_cast<std::uint32_t>(b_[at + 1]) << 8) |
               (static_cast<std::uint32_t>(b_[at + 2]) << 16) | (static_cast<std::uint32_t>(b_[at + 3]) << 24);
    }
    std::uint16_t u16(std::size_t at) const
    {
        need(at, 2);
        return static_cast<std::uint16_t>(b_[at] | (b_[at + 1] << 8));
    }
    // The name must end with a zero byte inside its own table, not merely inside the file.
    std::string str(std::size_t table, std::size_t table_size, std::size_t at) const
    {
        if (at >= table_size) {
            fail("a name lies outside its string table");
        }
        std::string s;
        for (std::size_t i = table + at; i < table + table_size; ++i) {
            need(i, 1);
            if (b_[i] == 0) {
                return s;
            }
            s.push_back(static_cast<char>(b_[i]));
        }
        fail("a name runs past the end of its string table");
    }
    void need(std::size_t at, std::size_t n) const
    {
        // Written as a subtraction so that at + n cannot wrap in the test. With 100 bytes, at = 98
        // and n = 4, 4 > 2 fails and the message says byte 102 of 100.
        if (at > b_.size() || n > b_.size() - at) {
            fail("truncated (needs byte " + std::to_string(at + n) + " of " + std::to_string(b_.size()) + ")");
        }
    }
    // The noreturn mark is what lets str end in a call to fail without a return value.
    [[noreturn]] void fail(const std::string& why) const
    {
        throw std::runtime_error(what_ + ": not a usable ARM ELF image: " + why);
    }

private:
    const std::vector<std::uint8_t>& b_;
    const std::string& what_;
};

}  // namespace

ElfImage ElfImage::read(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error(path + ": cannot open the image (" + std::strerror(errno) + ")");
    }
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return parse(bytes, path);
}

ElfImage ElfImage::parse(const std::vector<std::uint8_t>& b, const std::string& what)
{
    const Reader r(b, what);
    // 52 bytes is the whole ELF32 file header, so the fixed offsets read below are covered by this
    // one check.
    r.need(0, 52);
    // The literal is split because E is a hex digit and would otherwise be taken into the \x7f
    // escape.
    if (std::memcmp(b.data(), "\x7f" "ELF", 4) != 0) {
        r.fail("no ELF signature");
    }
    if (b[4] != 1 || b[5] != 1) {
        r.fail("not a 32-bit little-endian file");
    }
    if (r.u16(18) != 40) {
        r.fail("machine " + std::to_string(r.u16(18)) + " is not ARM (40)");
    }
    const std::uint32_t shoff = r.u32(32);
    const std::uint16_t shentsize = r.u16(46);
    const std::uint16_t shnum = r.u16(48);
    const std::uint16_t shstrndx = r.u16(50);
    if (shnum == 0 || shentsize < kSectionHeaderSize || shstrndx >= shnum) {
        r.fail("no section headers (a stripped image cannot be measured)");
    }
    // Steps by the entry size the file states, which may be larger than the 40 bytes read here.
    auto header = [&](std::size_t i) { return static_cast<std::size_t>(shoff) + i * shentsize; };
    // Checking the last header is enough, as the earlier ones lie before it.
    r.need(header(shnum - 1), kSectionHeaderSize);

    const std::size_t names = r.u32(header(shstrndx) + 16);
    const std::size_t names_size = r.u32(header(shstrndx) + 20);
    r.need(names, names_size);

    ElfImage img;
    std::size_t symtab = 0;
    // Entry 0 is the reserved null section. Skipping it also lets symtab == 0 mean that no symbol
    // table was found.
    for (std::size_t i = 1; i < shnum; ++i) {
        const std::size_t h = header(i);
        Section s;
        s.name = r.str(names, names_size, r.u32(h));
        const std::uint32_t type = r.u32(h + 4);
        s.alloc = (r.u32(h + 8) & kShfAlloc) != 0;
        s.nobits = type == kShtNobits;
        s.addr = r.u32(h + 12);
        s.size = r.u32(h + 20);
        if (type == kShtSymtab) {
            symtab = i;
        }
        img.sections_.push_back(std::move(s));
    }

    if (symtab != 0) {
        const std::size_t h = header(symtab);
        const std::size_t off = r.u32(h + 16);
        const std::size_t size = r.u32(h + 20);
        const std::uint32_t link = r.u32(h + 24);
        if (link >= shnum) {
            r.fail("the symbol table names no string table");
        }
        const std::size_t strs = r.u32(header(link) + 16);
        const std::size_t strs_size = r.u32(header(link) + 20);
        r.need(off, size);
        r.need(strs, strs_size);
        // Starts one entry in, past the reserved null symbol. A table of 48 bytes yields the
        // entries at 16 and 32; a tail shorter than 16 bytes is ignored.
        for (std::size_t at = off + kSymbolSize; at + kSymbolSize <= off + size; at += kSymbolSize) {
            std::string name = r.str(strs, strs_size, r.u32(at));
            if (!name.empty()) {
                img.symbols_.emplace_back(std::move(name), r.u32(at + 4));
            }
        }
    }
    return img;
}

// Returns the first match as a pointer into this image, so it must not be used after the image is
// gone. Null means no such section.
const Section* ElfImage::section(std::string_view name) const
{
    for (const auto& s : sections_) {
        if (s.name == name) {
            return &s;
        }
    }
    return nullptr;
}

// An empty result keeps an absent symbol apart from one whose value is 0. The first entry with the
// name wins.
std::optional<std::uint32_t> ElfImage::symbol(std::string_view name) const
{
    for (const auto& [n, v] : symbols_) {
        if (n == name) {
            return v;
        }
    }
    return std::nullopt;
}

}  // namespace f401bench

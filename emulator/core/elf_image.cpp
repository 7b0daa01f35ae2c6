/*
 * Turns the bytes of an ARM ELF32 file into an ElfImage. read_elf loads the file and hands it to
 * parse_elf, which checks the identification bytes and the machine, then collects the loadable
 * segments, the sections and the symbols in that order. File reads past the identification bytes
 * go through Reader, whose bounds check turns a truncated file into an exception naming the image.
 * A missing section table only leaves sections and symbols empty, while an image without a
 * loadable segment is refused.
 */
#include "elf_image.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace f401emu {
namespace {

// ELF32 layout (System V ABI), little-endian fields read by offset.
constexpr std::uint16_t kMachineArm = 40;
constexpr std::uint32_t kPtLoad = 1;
constexpr std::uint32_t kShtSymtab = 2;
constexpr std::uint32_t kShtNobits = 8;
constexpr std::uint32_t kShfAlloc = 0x2;
constexpr std::uint8_t kSttFunc = 2;
constexpr std::uint8_t kSttSection = 3;
constexpr std::uint8_t kSttFile = 4;
constexpr std::uint16_t kShnUndef = 0;

// Bounds-checked little-endian access to the file bytes. It keeps references to the buffer and the
// name, so both must outlive it.
class Reader {
public:
    Reader(const std::vector<std::uint8_t>& f, const std::string& name) : f_(f), name_(name) {}

    std::uint32_t u32(std::uint64_t off) const
    {
        need(off, 4);
        // The top byte is widened before its shift because a value of 0x80 or more would not fit a
        // signed int. Bytes 78 56 34 12 give 0x12345678.
        return f_[off] | (f_[off + 1] << 8) | (f_[off + 2] << 16) | (std::uint32_t{f_[off + 3]} << 24);
    }
    std::uint16_t u16(std::uint64_t off) const
    {
        need(off, 2);
        return static_cast<std::uint16_t>(f_[off] | (f_[off + 1] << 8));
    }
    std::uint8_t u8(std::uint64_t off) const
    {
        need(off, 1);
        return f_[off];
    }
    void need(std::uint64_t off, std::uint64_t len) const
    {
        // Offsets are 64-bit, so a 32-bit file offset plus a 32-bit length cannot wrap round and
        // pass the check.
        if (off + len > f_.size()) {
            fail("file is cut short (needs " + std::to_string(off + len) + " bytes, has " +
                 std::to_string(f_.size()) + ")");
        }
    }
    // Stops at the NUL, at `end` or at the end of the file, whichever comes first, so an
    // unterminated name is cut there instead of raising an error.
    std::string str(std::uint64_t off, std::uint64_t end) const
    {
        std::string s;
        while (off < end && off < f_.size() && f_[off] != 0) {
            s.push_back(static_cast<char>(f_[off++]));
        }
        return s;
    }
    [[noreturn]] void fail(const std::string& what) const { throw std::runtime_error(name_ + ": " + what); }

private:
    const std::vector<std::uint8_t>& f_;
    const std::string& name_;
};

// Lists the sections in header order, without the null section. An absent table gives an empty
// list; a malformed one throws.
std::vector<Section> read_sections(const Reader& r)
{
    std::vector<Section> out;
    const std::uint32_t shoff = r.u32(0x20);
    const std::uint16_t shentsize = r.u16(0x2E);
    const std::uint16_t shnum = r.u16(0x30);
    const std::uint16_t shstrndx = r.u16(0x32);
    if (shoff == 0 || shnum == 0) {
        return out;
    }
    if (shentsize < 40) {
        r.fail("section header entries are too small");
    }
    // Widened first, since the product of two 16-bit values can exceed a signed int.
    r.need(shoff, std::uint64_t{shnum} * shentsize);
    if (shstrndx >= shnum) {
        r.fail("the section names lie in no section");
    }
    const std::uint64_t names_sh = shoff + std::uint64_t{shstrndx} * shentsize;
    const std::uint32_t names = r.u32(names_sh + 16);
    const std::uint32_t names_size = r.u32(names_sh + 20);
    r.need(names, names_size);
    for (std::uint16_t i = 1; i < shnum; ++i) {  // section 0 is the null section
        const std::uint64_t sh = shoff + std::uint64_t{i} * shentsize;
        const std::uint32_t name = r.u32(sh);
        // An empty name table fails here for the first section, as no offset is below 0.
        if (name >= names_size) {
            r.fail("a section name lies outside the section name table");
        }
        Section s;
        s.name = r.str(std::uint64_t{names} + name, std::uint64_t{names} + names_size);
        s.nobits = r.u32(sh + 4) == kShtNobits;
        s.alloc = (r.u32(sh + 8) & kShfAlloc) != 0;
        s.addr = r.u32(sh + 12);
        s.size = r.u32(sh + 20);
        out.push_back(std::move(s));
    }
    return out;
}

// Gathers the named, defined symbols of every symbol table section, in file order and without
// removing duplicates.
std::vector<Symbol> read_symbols(const Reader& r)
{
    std::vector<Symbol> out;
    const std::uint32_t shoff = r.u32(0x20);
    const std::uint16_t shentsize = r.u16(0x2E);
    const std::uint16_t shnum = r.u16(0x30);
    if (shoff == 0 || shnum == 0) {
        return out;  // stripped image: no symbols, still bootable
    }
    if (shentsize < 40) {
        r.fail("section header entries are too small");
    }
    for (std::uint16_t i = 0; i < shnum; ++i) {
        const std::uint64_t sh = shoff + std::uint64_t{i} * shentsize;
        if (r.u32(sh + 4) != kShtSymtab) {
            continue;
        }
        const std::uint32_t off = r.u32(sh + 16);
        const std::uint32_t size = r.u32(sh + 20);
        const std::uint32_t link = r.u32(sh + 24);
        const std::uint32_t entsize = r.u32(sh + 36);
        // An ELF32 symbol takes 16 bytes. The lower bound also keeps the loop below advancing,
        // which an entry size of 0 would not.
        if (entsize < 16 || link >= shnum) {
            r.fail("malformed symbol table");
        }
        // The table's link field is the index of the section holding its strings.
        const std::uint64_t strsh = shoff + std::uint64_t{link} * shentsize;
        const std::uint32_t stroff = r.u32(strsh + 16);
        const std::uint32_t strsize = r.u32(strsh + 20);
        r.need(off, size);
        r.need(stroff, strsize);
        for (std::uint32_t e = entsize; e < size; e += entsize) {  // entry 0 is the null symbol
            const std::uint64_t s = off + e;
            const std::uint32_t name = r.u32(s);
            const std::uint32_t value = r.u32(s + 4);
            const std::uint32_t ssize = r.u32(s + 8);
            // The low four bits are the type; the upper four hold the binding, which is dropped,
            // so local and global symbols are both kept.
            const std::uint8_t type = r.u8(s + 12) & 0xF;
            const std::uint16_t shndx = r.u16(s + 14);
            // A bad name offset only drops this symbol, whereas read_sections rejects the whole
            // file for one.
            if (type == kSttSection || type == kSttFile || shndx == kShnUndef || name >= strsize) {
                continue;
            }
            std::string n = r.str(stroff + name, std::uint64_t{stroff} + strsize);
            // "$t", "$d", "$a" mark code and data spans, not program objects.
            if (n.empty() || n[0] == '$') {
                continue;
            }
            const bool fn = type == kSttFunc;
            // Bit 0 of a function's value marks Thumb code and is not part of the address:
            // 0x08000199 becomes 0x08000198. Data symbols may lie at odd addresses and keep their
            // value.
            out.push_back(Symbol{std::move(n), fn ? (value & ~1u) : value, ssize, fn});
        }
    }
    return out;
}

}  // namespace

ElfImage parse_elf(const std::vector<std::uint8_t>& file, const std::string& name)
{
    const Reader r(file, name);
    // The literal is split because E is a hex digit and would otherwise be taken into the \x
    // escape. The size test must come first, as memcmp reads four bytes.
    if (file.size() < 4 || std::memcmp(file.data(), "\x7f" "ELF", 4) != 0) {
        r.fail("not an ELF file");
    }
    // The ELF32 header is 52 bytes long; this check also covers the direct indexing of file[4] and
    // file[5] below.
    r.need(0, 52);
    if (file[4] != 1) {
        r.fail("not a 32-bit ELF file");
    }
    if (file[5] != 1) {
        r.fail("not a little-endian ELF file");
    }
    const std::uint16_t machine = r.u16(0x12);
    if (machine != kMachineArm) {
        r.fail("built for machine " + std::to_string(machine) + ", not ARM (" + std::to_string(kMachineArm) +
               "); build it with arm-none-eabi-gcc");
    }
    ElfImage img;
    img.entry = r.u32(0x18);
    const std::uint32_t phoff = r.u32(0x1C);
    const std::uint16_t phentsize = r.u16(0x2A);
    const std::uint16_t phnum = r.u16(0x2C);
    if (phnum == 0) {
        r.fail("has no program headers (an object file, not a linked image?)");
    }
    if (phentsize < 32) {
        r.fail("program header entries are too small");
    }
    for (std::uint16_t i = 0; i < phnum; ++i) {
        const std::uint64_t ph = phoff + std::uint64_t{i} * phentsize;
        if (r.u32(ph) != kPtLoad) {
            continue;
        }
        const std::uint32_t offset = r.u32(ph + 4);
        const std::uint32_t paddr = r.u32(ph + 12);
        const std::uint32_t filesz = r.u32(ph + 16);
        const std::uint32_t memsz = r.u32(ph + 20);
        // Skipped segments do not count as loadable, so a file holding only empty ones fails after
        // the loop.
        if (memsz == 0) {
            continue;
        }
        if (filesz > memsz) {
            r.fail("a segment holds more file bytes than memory bytes");
        }
        // Must precede the copy, whose iterators are not checked.
        r.need(offset, filesz);
        LoadSegment seg;
        seg.paddr = paddr;
        seg.memsz = memsz;
        // Only the file bytes are stored: with filesz 0x100 and memsz 0x300, bytes holds 0x100 and
        // the other 0x200 are implied by memsz.
        seg.bytes.assign(file.begin() + offset, file.begin() + offset + filesz);
        img.segments.push_back(std::move(seg));
    }
    if (img.segments.empty()) {
        r.fail("has no loadable segment");
    }
    img.sections = read_sections(r);
    img.symbols = read_symbols(r);
    return img;
}

// Linear search returning the first match, or nullptr. The pointer refers into the vector and is
// invalidated when that reallocates or the image is destroyed.
const Section* ElfImage::section(std::string_view name) const
{
    for (const Section& s : sections) {
        if (s.name == name) {
            return &s;
        }
    }
    return nullptr;
}

// When several symbols share a name, as local ones may, the first in table order wins.
const Symbol* ElfImage::symbol(std::string_view name) const
{
    for (const Symbol& s : symbols) {
        if (s.name == name) {
            return &s;
        }
    }
    return nullptr;
}

ElfImage read_elf(const std::string& path)
{
    std::error_code ec;
    // Tested first because opening a directory as a stream can succeed on some platforms. With the
    // error code the call does not throw, and a missing path falls through to the open error
    // below.
    if (std::filesystem::is_directory(path, ec)) {
        throw std::runtime_error(path + ": is a directory, not an ELF image");
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error(path + ": cannot open: " + std::strerror(errno));
    }
    // The extra parentheses keep this from being parsed as a function declaration.
    std::vector<std::uint8_t> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) {
        throw std::runtime_error(path + ": cannot read: " + std::strerror(errno));
    }
    return parse_elf(file, path);
}

}  // namespace f401emu

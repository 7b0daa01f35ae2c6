// The one ELF reader of the emulator, on elfutils' libelf (through gelf): the image's
// loadable segments, section headers, symbols and ARM mapping symbols, for booting an image,
// measuring it and placing its code and data for coverage.
#include "elf_image.h"

#include <gelf.h>
#include <libelf.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>

namespace f401emu {
namespace {

[[noreturn]] void fail(const std::string& name, const std::string& what)
{
    throw std::runtime_error(name + ": " + what);
}

void need(const std::string& name, std::uint64_t off, std::uint64_t len, std::size_t size)
{
    if (off + len > size) {
        fail(name,
             "file is cut short (needs " + std::to_string(off + len) + " bytes, has " + std::to_string(size) + ")");
    }
}

struct ElfCloser {
    void operator()(Elf* e) const { elf_end(e); }
};

std::vector<Section> read_sections(Elf* elf, const std::string& name, std::size_t size)
{
    std::vector<Section> out;
    std::size_t shnum = 0;
    if (elf_getshdrnum(elf, &shnum) != 0) {
        fail(name, "file is cut short (its section headers lie past its end)");
    }
    if (shnum == 0) {
        return out;  // stripped of its section headers: still bootable
    }
    std::size_t names = 0;
    if (elf_getshdrstrndx(elf, &names) != 0 || names >= shnum) {
        fail(name, "the section names lie in no section");
    }
    GElf_Shdr names_sh;
    if (elf_getscn(elf, names) == nullptr || gelf_getshdr(elf_getscn(elf, names), &names_sh) == nullptr) {
        fail(name, "the section names lie in no section");
    }
    need(name, names_sh.sh_offset, names_sh.sh_size, size);
    for (Elf_Scn* scn = elf_nextscn(elf, nullptr); scn != nullptr; scn = elf_nextscn(elf, scn)) {
        GElf_Shdr sh;
        if (gelf_getshdr(scn, &sh) == nullptr) {
            fail(name, "file is cut short (a section header lies past its end)");
        }
        if (sh.sh_name >= names_sh.sh_size) {
            fail(name, "a section name lies outside the section name table");
        }
        const char* n = elf_strptr(elf, names, sh.sh_name);
        Section s;
        s.name = n != nullptr ? n : "";
        s.nobits = sh.sh_type == SHT_NOBITS;
        s.alloc = (sh.sh_flags & SHF_ALLOC) != 0;
        s.addr = static_cast<std::uint32_t>(sh.sh_addr);
        s.size = static_cast<std::uint32_t>(sh.sh_size);
        out.push_back(std::move(s));
    }
    return out;
}

void read_symbols(Elf* elf, const std::string& name, std::size_t size, ElfImage& img)
{
    for (Elf_Scn* scn = elf_nextscn(elf, nullptr); scn != nullptr; scn = elf_nextscn(elf, scn)) {
        GElf_Shdr sh;
        if (gelf_getshdr(scn, &sh) == nullptr || sh.sh_type != SHT_SYMTAB) {
            continue;
        }
        if (sh.sh_entsize < sizeof(Elf32_Sym) || elf_getscn(elf, sh.sh_link) == nullptr) {
            fail(name, "malformed symbol table");
        }
        GElf_Shdr strsh;
        if (gelf_getshdr(elf_getscn(elf, sh.sh_link), &strsh) == nullptr) {
            fail(name, "malformed symbol table");
        }
        need(name, sh.sh_offset, sh.sh_size, size);
        need(name, strsh.sh_offset, strsh.sh_size, size);
        Elf_Data* data = elf_getdata(scn, nullptr);
        if (data == nullptr) {
            fail(name, "malformed symbol table");
        }
        const std::size_t count = sh.sh_size / sh.sh_entsize;
        for (std::size_t i = 1; i < count; ++i) {  // entry 0 is the null symbol
            GElf_Sym sym;
            if (gelf_getsym(data, static_cast<int>(i), &sym) == nullptr) {
                fail(name, "malformed symbol table");
            }
            const int type = GELF_ST_TYPE(sym.st_info);
            if (type == STT_SECTION || type == STT_FILE || sym.st_shndx == SHN_UNDEF || sym.st_name >= strsh.sh_size) {
                continue;
            }
            const char* n = elf_strptr(elf, sh.sh_link, sym.st_name);
            if (n == nullptr || *n == 0) {
                continue;
            }
            const auto value = static_cast<std::uint32_t>(sym.st_value);
            // "$t", "$d", "$a" (or "$t.name"...) mark code and data spans, not program objects.
            if (n[0] == '$') {
                if ((n[1] == 'd' || n[1] == 't' || n[1] == 'a') && (n[2] == '\0' || n[2] == '.')) {
                    img.mapping.push_back(MappingSymbol{value, n[1] == 'd'});
                }
                continue;
            }
            const bool fn = type == STT_FUNC;
            img.symbols.push_back(Symbol{n, fn ? (value & ~1u) : value, static_cast<std::uint32_t>(sym.st_size), fn});
        }
    }
}

}  // namespace

ElfImage parse_elf(const std::vector<std::uint8_t>& file, const std::string& name)
{
    if (file.size() < 4 || std::memcmp(file.data(),
                                       "\x7f"
                                       "ELF",
                                       4) != 0) {
        fail(name, "not an ELF file");
    }
    need(name, 0, EI_NIDENT, file.size());
    if (file[EI_CLASS] != ELFCLASS32) {
        fail(name, "not a 32-bit ELF file");
    }
    if (file[EI_DATA] != ELFDATA2LSB) {
        fail(name, "not a little-endian ELF file");
    }
    need(name, 0, sizeof(Elf32_Ehdr), file.size());
    if (elf_version(EV_CURRENT) == EV_NONE) {
        fail(name, std::string("the ELF library cannot start: ") + elf_errmsg(-1));
    }
    // Read from memory: libelf neither writes nor keeps the bytes past elf_end().
    const std::unique_ptr<Elf, ElfCloser> elf(
        elf_memory(const_cast<char*>(reinterpret_cast<const char*>(file.data())), file.size()));
    if (!elf || elf_kind(elf.get()) != ELF_K_ELF) {
        fail(name, "not an ELF file");
    }
    GElf_Ehdr eh;
    if (gelf_getehdr(elf.get(), &eh) == nullptr) {
        fail(name, std::string("unreadable ELF header: ") + elf_errmsg(-1));
    }
    if (eh.e_machine != EM_ARM) {
        fail(name, "built for machine " + std::to_string(eh.e_machine) + ", not ARM (" + std::to_string(EM_ARM) +
                       "); build it with arm-none-eabi-gcc");
    }
    ElfImage img;
    img.entry = static_cast<std::uint32_t>(eh.e_entry);
    // The header tables must lie in the file; libelf reads a table cut short as none.
    if (eh.e_phnum == 0) {
        fail(name, "has no program headers (an object file, not a linked image?)");
    }
    if (eh.e_phentsize < sizeof(Elf32_Phdr)) {
        fail(name, "program header entries are too small");
    }
    need(name, eh.e_phoff, std::uint64_t{eh.e_phnum} * eh.e_phentsize, file.size());
    if (eh.e_shoff != 0 && eh.e_shnum != 0) {
        if (eh.e_shentsize < sizeof(Elf32_Shdr)) {
            fail(name, "section header entries are too small");
        }
        need(name, eh.e_shoff, std::uint64_t{eh.e_shnum} * eh.e_shentsize, file.size());
    }
    std::size_t phnum = 0;
    if (elf_getphdrnum(elf.get(), &phnum) != 0 || phnum == 0) {
        fail(name, "has no program headers (an object file, not a linked image?)");
    }
    for (std::size_t i = 0; i < phnum; ++i) {
        GElf_Phdr ph;
        if (gelf_getphdr(elf.get(), static_cast<int>(i), &ph) == nullptr) {
            fail(name, "file is cut short (a program header lies past its end)");
        }
        if (ph.p_type != PT_LOAD || ph.p_memsz == 0) {
            continue;
        }
        if (ph.p_filesz > ph.p_memsz) {
            fail(name, "a segment holds more file bytes than memory bytes");
        }
        need(name, ph.p_offset, ph.p_filesz, file.size());
        LoadSegment seg;
        seg.paddr = static_cast<std::uint32_t>(ph.p_paddr);
        seg.memsz = static_cast<std::uint32_t>(ph.p_memsz);
        seg.bytes.assign(file.begin() + static_cast<std::ptrdiff_t>(ph.p_offset),
                         file.begin() + static_cast<std::ptrdiff_t>(ph.p_offset + ph.p_filesz));
        img.segments.push_back(std::move(seg));
    }
    if (img.segments.empty()) {
        fail(name, "has no loadable segment");
    }
    img.sections = read_sections(elf.get(), name, file.size());
    read_symbols(elf.get(), name, file.size(), img);
    std::sort(img.mapping.begin(), img.mapping.end(),
              [](const MappingSymbol& a, const MappingSymbol& b) { return a.addr < b.addr; });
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

// Reading an ARM ELF32 executable (with elfutils' libelf): its loadable segments (by
// physical, i.e. load, address), its section headers, its symbol table and its ARM mapping
// symbols. What booting an image, measuring it and its coverage need; no relocation, no
// dynamic linking. The emulator's one ELF reader.
#pragma once

#include "symbols.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace f401emu {

struct LoadSegment {
    std::uint32_t paddr = 0;          // load address: where the bytes lie at reset
    std::uint32_t memsz = 0;          // bytes past the file contents are zero
    std::vector<std::uint8_t> bytes;  // the file contents (filesz bytes)
};

struct Section {
    std::string name;
    std::uint32_t addr = 0;
    std::uint32_t size = 0;
    bool alloc = false;   // occupies memory on the device
    bool nobits = false;  // no contents in the file (zeroed data, reservations)
};

// An ARM mapping symbol: code ($t Thumb, $a ARM) or data ($d) starts at addr.
struct MappingSymbol {
    std::uint32_t addr = 0;
    bool data = false;
};

struct ElfImage {
    std::uint32_t entry = 0;
    std::vector<LoadSegment> segments;
    std::vector<Section> sections;  // empty for an image stripped of its section headers
    std::vector<Symbol> symbols;
    std::vector<MappingSymbol> mapping;  // by address

    const Section* section(std::string_view name) const;
    const Symbol* symbol(std::string_view name) const;
};

// Throws std::runtime_error "<name>: <problem>" for anything that is not a little-endian
// 32-bit ARM executable or is cut short.
ElfImage parse_elf(const std::vector<std::uint8_t>& file, const std::string& name);
ElfImage read_elf(const std::string& path);

}  // namespace f401emu

// Reading an ARM ELF32 executable: its loadable segments (by physical, i.e. load, address)
// and its symbol table. Only what booting an image needs; no relocation, no dynamic linking.
#pragma once

#include "symbols.h"

#include <cstdint>
#include <string>
#include <vector>

namespace f401emu {

struct LoadSegment {
    std::uint32_t paddr = 0;          // load address: where the bytes lie at reset
    std::uint32_t memsz = 0;          // bytes past the file contents are zero
    std::vector<std::uint8_t> bytes;  // the file contents (filesz bytes)
};

struct ElfImage {
    std::uint32_t entry = 0;
    std::vector<LoadSegment> segments;
    std::vector<Symbol> symbols;
};

// Throws std::runtime_error "<name>: <problem>" for anything that is not a little-endian
// 32-bit ARM executable or is cut short.
ElfImage parse_elf(const std::vector<std::uint8_t>& file, const std::string& name);
ElfImage read_elf(const std::string& path);

}  // namespace f401emu

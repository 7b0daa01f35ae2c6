// The image's code as its debug information describes it: for each code address the source
// file and line it was compiled from and the copy of that code it belongs to (a function, or
// one place where a function was inlined), and the functions with their declared lines.
// Read with elfutils' libdw from the ELF's DWARF line table and its scope tree.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace f401emu::insight {

inline constexpr std::uint32_t kNoFile = 0xFFFFFFFF;

struct SourceSpot {
    std::uint32_t file = kNoFile;  // index into SourceMap::files()
    std::uint32_t line = 0;
    std::uint64_t copy = 0;  // the DWARF scope (function or inlined instance) holding it
};

struct SourceFunction {
    std::string name;  // demangled
    std::uint32_t file = kNoFile;
    std::uint32_t line = 0;   // where it is declared
    std::uint32_t entry = 0;  // address of its first instruction
};

class SourceMap {
public:
    SourceMap() = default;
    // Throws std::runtime_error naming the file when it cannot be read as an ELF with DWARF.
    static SourceMap load(const std::string& elf_path);

    // The source spot of the instruction at `addr` (line 0 when the line table has none).
    SourceSpot at(std::uint32_t addr) const;
    const std::vector<std::string>& files() const { return files_; }
    // Functions as declared (name: the linker's, not demangled).
    const std::vector<SourceFunction>& functions() const { return functions_; }
    // The file's name, or "???" where none is known.
    const std::string& file_name(std::uint32_t file) const;

    struct Range {
        std::uint32_t begin = 0;
        std::uint32_t end = 0;
        SourceSpot spot;
    };
    // The line table as address ranges: sorted by address, not overlapping.
    const std::vector<Range>& ranges() const { return ranges_; }
    // Data placed among the code (literal pools, jump tables), as the ELF's mapping symbols
    // mark it.
    bool is_data(std::uint32_t addr) const;

private:
    std::vector<Range> ranges_;
    std::vector<std::pair<std::uint32_t, bool>> mapping_;  // address, data from there on
    std::vector<std::string> files_;
    std::vector<SourceFunction> functions_;
};

// The readable form of a linker symbol (C++ names demangled); other names as they are.
std::string demangle(const std::string& name);

}  // namespace f401emu::insight

// The parts of a 32-bit little-endian ARM ELF image that the size budget and the stack figure
// need: the section headers (name, address, size, kind) and the symbol table.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace f401bench {

struct Section {
    std::string name;
    std::uint32_t addr = 0;
    std::uint32_t size = 0;
    bool alloc = false;   // occupies memory on the device
    bool nobits = false;  // no contents in the file (zeroed data, reservations)
};

class ElfImage {
public:
    // Throws std::runtime_error naming the file and what is wrong with it.
    static ElfImage read(const std::string& path);
    static ElfImage parse(const std::vector<std::uint8_t>& bytes, const std::string& what);

    const std::vector<Section>& sections() const { return sections_; }
    const Section* section(std::string_view name) const;
    std::optional<std::uint32_t> symbol(std::string_view name) const;

private:
    std::vector<Section> sections_;
    std::vector<std::pair<std::string, std::uint32_t>> symbols_;
};

}  // namespace f401bench

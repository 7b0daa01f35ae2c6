// The image's symbol table: functions and data objects with their sizes, as the ELF's .symtab
// gives them, looked up by name or by an address inside them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace f401emu {

struct Symbol {
    std::string name;
    std::uint32_t addr = 0;  // Thumb bit cleared for functions
    std::uint32_t size = 0;
    bool is_function = false;
};

class SymbolTable {
public:
    SymbolTable() = default;
    explicit SymbolTable(std::vector<Symbol> symbols);

    std::optional<Symbol> find(std::string_view name) const;
    // The function or object whose [addr, addr + size) holds `addr`; a sized symbol wins over
    // a label without size, which only matches its own address.
    std::optional<Symbol> holding(std::uint32_t addr) const;
    const std::vector<Symbol>& all() const { return symbols_; }

private:
    std::vector<Symbol> symbols_;       // in file order
    std::vector<std::size_t> by_addr_;  // indices sorted by address
    std::vector<std::uint64_t> reach_;  // highest end among by_addr_[0..k]
    std::unordered_map<std::string, std::size_t> by_name_;
};

}  // namespace f401emu

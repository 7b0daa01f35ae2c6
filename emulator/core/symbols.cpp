#include "symbols.h"

#include <algorithm>

namespace f401emu {

SymbolTable::SymbolTable(std::vector<Symbol> symbols) : symbols_(std::move(symbols))
{
    by_addr_.resize(symbols_.size());
    for (std::size_t i = 0; i < symbols_.size(); ++i) {
        by_addr_[i] = i;
        by_name_.emplace(symbols_[i].name, i);  // the first definition of a name wins
    }
    std::stable_sort(by_addr_.begin(), by_addr_.end(),
                     [this](std::size_t a, std::size_t b) { return symbols_[a].addr < symbols_[b].addr; });
    reach_.resize(by_addr_.size());
    std::uint64_t reach = 0;
    for (std::size_t k = 0; k < by_addr_.size(); ++k) {
        const Symbol& s = symbols_[by_addr_[k]];
        reach = std::max<std::uint64_t>(reach, std::uint64_t{s.addr} + s.size);
        reach_[k] = reach;
    }
}

std::optional<Symbol> SymbolTable::find(std::string_view name) const
{
    const auto it = by_name_.find(std::string(name));
    if (it == by_name_.end()) {
        return std::nullopt;
    }
    return symbols_[it->second];
}

std::optional<Symbol> SymbolTable::holding(std::uint32_t addr) const
{
    // Walk back from the last symbol starting at or below addr while some earlier symbol may
    // still reach past addr (reach_ is the running maximum of the ends).
    auto it = std::upper_bound(by_addr_.begin(), by_addr_.end(), addr,
                               [this](std::uint32_t a, std::size_t i) { return a < symbols_[i].addr; });
    std::size_t k = static_cast<std::size_t>(it - by_addr_.begin());
    const Symbol* label = nullptr;
    while (k > 0) {
        --k;
        const Symbol& s = symbols_[by_addr_[k]];
        if (s.size > 0 && addr - s.addr < s.size) {
            return s;
        }
        if (s.size == 0 && s.addr == addr && label == nullptr) {
            label = &s;
        }
        if (reach_[k] <= addr && s.addr < addr) {
            break;
        }
    }
    if (label != nullptr) {
        return *label;
    }
    return std::nullopt;
}

}  // namespace f401emu

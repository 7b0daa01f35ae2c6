// Strict number parsing for option values and input files: the whole text must be one
// finite decimal number, so "1.5x", "", "nan" and "inf" are refused instead of half-read.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace f401emu {

std::optional<double> parse_real(std::string_view text);
std::optional<std::uint64_t> parse_unsigned(std::string_view text);

// Drops spaces and tabs at both ends.
std::string_view trim(std::string_view text);

}  // namespace f401emu

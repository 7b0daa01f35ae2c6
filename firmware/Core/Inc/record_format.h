#pragma once
// The record line: "%4d.%04d, %d;\n" of the timestamp count split into seconds and
// ten-thousandths, and the value.
#include <cstddef>
#include <cstdint>

// Room the longest record needs with its NUL: 6 seconds digits for a full 32-bit count,
// '.', 4 fraction digits, ", ", 11 characters of value, ";\n", NUL.
constexpr std::size_t kLongestRecord = 6 + 1 + 4 + 2 + 11 + 2 + 1;

// Writes the record of the count (0.1 ms units) and the value into out, ending with a NUL.
// Returns the number of characters before the NUL.
std::size_t formatRecord(volatile char* out, std::uint32_t count, std::int32_t value);

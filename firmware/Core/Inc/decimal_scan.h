#pragma once
// The argument reader of the "fvz=" and "fper=" commands. It reads what the standard
// formatted scan's %d reads: white space (space, \t, \n, \v, \f, \r) skipped, an optional
// sign, then the longest run of decimal digits; the first other character ends it.
// A number beyond 32 bits saturates to INT32_MAX or INT32_MIN instead of wrapping, so it
// can never land inside an accepted range.
#include <cstddef>
#include <cstdint>

// Reads from text, looking at no more than room characters and stopping at a NUL. Stores
// the number in value and returns true when at least one digit was read; otherwise leaves
// value alone and returns false.
bool scanDecimal(const volatile char* text, std::size_t room, std::int32_t& value);

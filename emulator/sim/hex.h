// Hex in the emulator's text: how it writes an address or a register value in its messages
// and reports ("0x" and eight lower-case digits, "0x0800012c", so that values line up and
// read alike wherever they appear), and how it reads one hex digit (scripts, the GDB packets).
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace f401emu {

inline std::string hex32(std::uint32_t v)
{
    char text[11];
    std::snprintf(text, sizeof text, "0x%08x", v);
    return text;
}

// The value of one hex digit of either case, -1 for any other character.
inline int hex_digit(char c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

}  // namespace f401emu

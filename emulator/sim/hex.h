// How the emulator writes an address or a register value in its messages and reports: "0x"
// and eight lower-case hex digits ("0x0800012c"), so that values line up and read alike
// wherever they appear.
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

}  // namespace f401emu

#pragma once
// On the device a register is a memory-mapped word: every access must reach the bus as a real
// load or store, so the cell types are plain volatile integers.
#include <cstdint>

using RegisterWord = volatile std::uint32_t;
using RegisterByte = volatile std::uint8_t;

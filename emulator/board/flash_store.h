// The board's flash kept across runs (--flash-store FILE): the contents of the sectors the
// firmware erased or programmed, as whole sectors. At the next run they go back into the
// flash, except the sectors the image itself occupies, which the image writes as a
// programming tool would. The file is written whole or not at all (a temporary file beside
// it, then renamed over it).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace f401emu {

using FlashSectors = std::map<unsigned, std::vector<std::uint8_t>>;  // by sector number

// Reads a store; a missing file is an empty store. Throws std::runtime_error naming the file
// and what is wrong (not a flash store, truncated, a sector of the wrong size).
FlashSectors load_flash_store(const std::string& path);
// Writes the store; throws std::runtime_error naming the file and the failure, leaving any
// earlier store as it was.
void save_flash_store_file(const std::string& path, const FlashSectors& sectors);

}  // namespace f401emu

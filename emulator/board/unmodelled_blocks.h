// The blocks of the STM32F401's memory map that the board has no model of, each with its
// registers' names, so that an access to one is refused naming the block and the register
// ("TIM1 (0x40010000): CR1") rather than a bare address. A block that gets a model goes into
// the address map (address_map.h), which is looked up first; its row here is then dead.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace f401emu {

struct RegisterName {
    std::uint32_t offset;
    const char* name;
};

struct UnmodelledBlock {
    const char* name;
    std::uint32_t base;
    std::uint32_t size;
    std::span<const RegisterName> registers;
    // The names of registers repeated per stream, channel or endpoint (empty: none there).
    std::string (*repeated)(std::uint32_t offset) = nullptr;
};

// The block of the chip's memory map without a model that holds addr, or nullptr.
const UnmodelledBlock* unmodelled_block_at(std::uint32_t addr);
// The name of the register at `offset` of the block ("CR1", "S3CR", "+0x05C" when none lies there).
std::string register_of(const UnmodelledBlock& b, std::uint32_t offset);
// "TIM1 (0x40010000): CR1" for addr in an unmodelled block.
std::string unmodelled_register_text(const UnmodelledBlock& b, std::uint32_t addr);

}  // namespace f401emu

// What the board records about accesses that the device would not answer as the program
// expects: addresses no register claims, registers of unclocked peripherals (also in the few
// bus cycles after their clock enable), accesses of a width the register does not take, and
// features of a peripheral that its model does not reproduce.
#pragma once

#include "sim/scheduler.h"

#include <cstdint>
#include <string>

namespace f401emu {

struct UnclaimedAccess {
    std::uint32_t addr;
    std::uint32_t pc;
    unsigned size;
    bool write;
    std::uint32_t value;      // written value, or 0 for reads
    Cycle when;               // the first time
    std::uint64_t count = 1;  // accesses alike in address, PC, size and direction
    bool by_dma = false;      // made by a DMA stream, not by an instruction
    std::string reg = {};     // the register, "USART2 SR", when one lies there
    std::string note = {};    // what was wrong beyond the kind of the list
};

struct UnmodelledUse {
    std::string peripheral;
    std::string feature;
    std::uint32_t pc;
    Cycle when;
};

}  // namespace f401emu

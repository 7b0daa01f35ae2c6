// A debugger's writes to the board, as the debug target applies them; a re-execution of the
// run applies the logged ones the same way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace f401emu {
class Board;
}

namespace f401emu::gdb {

// Register n in GDB's numbering (target_description.h); false for a number there is none for.
bool debug_write_register(Board& board, std::size_t n, std::uint64_t value);
// Flash (as a probe's flash loader writes it), its alias, SRAM, the core's registers and the
// peripheral registers; false when a byte lies outside all of them.
bool debug_write_memory(Board& board, std::uint32_t addr, std::string_view bytes);

}  // namespace f401emu::gdb

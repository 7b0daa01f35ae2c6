/*
 * Reads the linker symbols of the loaded image into one ImageLayout.
 */
#include "image_layout.h"

#include "board/board.h"

namespace soak {

ImageLayout readLayout(const f401emu::Board& board)
{
    ImageLayout l;
    l.sdata = board.symbol_addr("_sdata");
    l.edata = board.symbol_addr("_edata");
    l.sbss = board.symbol_addr("_sbss");
    l.ebss = board.symbol_addr("_ebss");
    l.end = board.symbol_addr("_end");
    l.estack = board.symbol_addr("_estack");
    // A size, not a place: the linker holds it as the symbol's address.
    l.stackReserve = board.symbol_addr("_Min_Stack_Size");
    return l;
}

}  // namespace soak

#pragma once
// The heap's growth rule, apart from the linker symbols it is applied to.
#include <cstddef>
#include <cstdint>

extern "C" std::uint8_t* __sbrk_heap_end;

// Grows the heap whose end is kept in heapEnd (null before first use: then it starts at
// heapStart) by incr bytes, never beyond heapLimit. Returns the old end, or nullptr when
// the growth does not fit; heapEnd then stays where it was.
std::uint8_t* growHeap(std::uint8_t*& heapEnd, std::ptrdiff_t incr, std::uint8_t* heapStart,
                       const std::uint8_t* heapLimit);

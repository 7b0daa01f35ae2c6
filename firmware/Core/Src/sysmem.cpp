// The heap hook of the C library. The firmware allocates nothing; the hook exists so that
// the library is complete, and keeps the heap below the reserved stack.
#include "sysmem.h"

#include <errno.h>

extern "C" {

// Layout symbols of the linker script: their addresses are the values.
extern std::uint8_t _end;
extern std::uint8_t _estack;
extern std::uint8_t _Min_Stack_Size;

std::uint8_t* __sbrk_heap_end = nullptr;

void* _sbrk(std::ptrdiff_t incr)
{
    const std::uintptr_t limit =
        reinterpret_cast<std::uintptr_t>(&_estack) - reinterpret_cast<std::uintptr_t>(&_Min_Stack_Size);
    std::uint8_t* const previous = growHeap(__sbrk_heap_end, incr, &_end, reinterpret_cast<const std::uint8_t*>(limit));
    if (previous == nullptr) {
        errno = ENOMEM;
        return reinterpret_cast<void*>(-1);
    }
    return previous;
}
}

std::uint8_t* growHeap(std::uint8_t*& heapEnd, std::ptrdiff_t incr, std::uint8_t* heapStart,
                       const std::uint8_t* heapLimit)
{
    if (heapEnd == nullptr) {
        heapEnd = heapStart;
    }
    const std::uintptr_t end = reinterpret_cast<std::uintptr_t>(heapEnd);
    const std::uintptr_t limit = reinterpret_cast<std::uintptr_t>(heapLimit);
    const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(heapStart);
    // Compared as addresses so that neither a large growth nor a large shrink can wrap.
    if (incr >= 0 ? static_cast<std::uintptr_t>(incr) > limit - end
                  : static_cast<std::uintptr_t>(-incr) > end - start) {
        return nullptr;
    }
    std::uint8_t* const previous = heapEnd;
    heapEnd = previous + incr;
    return previous;
}

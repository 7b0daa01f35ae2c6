// Flash and RAM taken by the image, from its section headers. Flash holds the vector table,
// the code, the constants and the load image of the initialised data; RAM holds the
// initialised and the zeroed data. The heap and stack reservation is shown apart: it is
// address space set aside, not data.
#pragma once

#include "core/elf_image.h"

#include <cstdint>
#include <string>

namespace f401bench {

struct ImageSize {
    std::uint32_t vectors = 0;      // .isr_vector
    std::uint32_t text = 0;         // .text
    std::uint32_t rodata = 0;       // .rodata
    std::uint32_t other_flash = 0;  // unwind tables, constructor arrays and the like
    std::uint32_t data = 0;         // initialised data: in RAM, and its image in flash
    std::uint32_t bss = 0;          // zeroed data
    std::uint32_t reserved = 0;     // heap and stack reservation
    std::uint32_t stack_top = 0;    // _estack, 0 when the image does not define it
    std::uint32_t stack_size = 0;   // _Min_Stack_Size, the stack's share of the reservation; 0 if not defined

    std::uint32_t flash() const { return vectors + text + rodata + other_flash + data; }
    std::uint32_t ram() const { return data + bss; }
};

// Throws std::runtime_error, naming the image, when it has no section headers or no allocated
// section in flash.
ImageSize measure_image(const f401emu::ElfImage& image, const std::string& name);

}  // namespace f401bench

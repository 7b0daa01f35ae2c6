/*
 * Sorts the allocated, non-empty sections into flash and RAM totals by their run address, and
 * looks up the two stack symbols. Initialised data runs in RAM, so it is added once to data, and
 * ImageSize counts that field in both its flash and RAM sums.
 */
#include "image_size.h"

#include <stdexcept>

namespace f401bench {
namespace {

constexpr std::uint32_t kFlashBase = 0x08000000;
constexpr std::uint32_t kFlashSize = 512 * 1024;
constexpr std::uint32_t kRamBase = 0x20000000;
constexpr std::uint32_t kRamSize = 96 * 1024;

// Subtracts only after addr >= base, so nothing wraps. The end is exclusive: 0x08080000 is 0x80000
// past the flash base, equal to the size, and so outside.
bool in(std::uint32_t addr, std::uint32_t base, std::uint32_t size) { return addr >= base && addr - base < size; }

}  // namespace

ImageSize measure_image(const f401emu::ElfImage& image, const std::string& name)
{
    if (image.sections.empty()) {
        throw std::runtime_error(name + ": no section headers (a stripped image cannot be measured)");
    }
    ImageSize s;
    bool any_flash = false;
    for (const auto& sec : image.sections) {
        if (!sec.alloc || sec.size == 0) {
            continue;
        }
        if (in(sec.addr, kFlashBase, kFlashSize)) {
            any_flash = true;
            if (sec.name == ".isr_vector") {
                s.vectors += sec.size;
            } else if (sec.name == ".text") {
                s.text += sec.size;
            } else if (sec.name == ".rodata") {
                s.rodata += sec.size;
            } else {
                s.other_flash += sec.size;
            }
        } else if (in(sec.addr, kRamBase, kRamSize)) {
            // A RAM section with contents in the file needs a load image in flash; one without is
            // either the reservation or zeroed data.
            if (!sec.nobits) {
                s.data += sec.size;
            } else if (sec.name == "._user_heap_stack") {
                s.reserved += sec.size;
            } else {
                s.bss += sec.size;
            }
        }
    }
    if (!any_flash) {
        throw std::runtime_error(name + ": the image places nothing in flash (0x08000000..0x0807ffff)");
    }
    const auto value = [&](std::string_view symbol) {
        const f401emu::Symbol* sym = image.symbol(symbol);
        return sym != nullptr ? sym->addr : 0;
    };
    s.stack_top = value("_estack");
    s.stack_size = value("_Min_Stack_Size");
    return s;
}

}  // namespace f401bench

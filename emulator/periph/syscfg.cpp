#include "syscfg.h"

namespace f401emu {

using S = Syscfg;

// The SYSCFG registers take words only. MEMRMP resets to the boot mode the BOOT pins select:
// main flash (BOOT0 low, as the Nucleo ties it).
const std::array<DeclaredRegister, 7> Syscfg::kRegisters{{
    {.offset = S::MEMRMP,
     .name = "MEMRMP",
     .writable = S::MEMRMP_::MEM_MODE,
     .widths = Widths::Word,
     .on_write = writes<&S::write_memrmp>},
    {.offset = S::PMC, .name = "PMC", .writable = S::PMC_::ADC1DC2, .widths = Widths::Word},
    {.offset = S::EXTICR1,
     .name = "EXTICR1",
     .writable = S::kExticrBits,
     .widths = Widths::Word,
     .on_write = writes<&S::write_exticr>},
    {.offset = S::EXTICR2,
     .name = "EXTICR2",
     .writable = S::kExticrBits,
     .widths = Widths::Word,
     .on_write = writes<&S::write_exticr>},
    {.offset = S::EXTICR3,
     .name = "EXTICR3",
     .writable = S::kExticrBits,
     .widths = Widths::Word,
     .on_write = writes<&S::write_exticr>},
    {.offset = S::EXTICR4,
     .name = "EXTICR4",
     .writable = S::kExticrBits,
     .widths = Widths::Word,
     .on_write = writes<&S::write_exticr>},
    {.offset = S::CMPCR,
     .name = "CMPCR",
     .writable = S::CMPCR_::CMP_PD,
     .widths = Widths::Word,
     .on_write = writes<&S::write_cmpcr>},
}};

Syscfg::Syscfg() : RegisterBlock("SYSCFG", kRegisters) { reset(); }

void Syscfg::reset()
{
    reset_registers();
    if (routing_changed_) {
        routing_changed_();
    }
}

int Syscfg::exti_port(unsigned line) const
{
    if (line >= 16) {
        return -1;
    }
    const unsigned code = exti_field(line).get(stored(EXTICR1 + 4 * (line / 4)));
    return code <= 4 || code == 7 ? static_cast<int>(code) : -1;
}

void Syscfg::write_memrmp(std::uint32_t value, std::uint32_t mask)
{
    const std::uint32_t mode = MEMRMP_::MEM_MODE.get(value & mask);
    if (mode != 0) {
        unmodelled(std::string("MEMRMP MEM_MODE = ") + std::to_string(mode) +
                   (mode == 1   ? " (system flash at 0)"
                    : mode == 3 ? " (SRAM at 0)"
                                : " (reserved)"));
        return;
    }
    store(declared(MEMRMP), value, mask);
}

void Syscfg::write_exticr(const DeclaredRegister& r, std::uint32_t value, std::uint32_t mask)
{
    store(r, value, mask);
    const unsigned first = 4 * ((r.offset - EXTICR1) / 4);
    for (unsigned line = first; line < first + 4; ++line) {
        const unsigned code = exti_field(line).get(stored(r.offset));
        if (!(code <= 4 || code == 7)) {
            unmodelled(std::string(r.name) + " EXTI" + std::to_string(line) + " = " + std::to_string(code) +
                       " (a reserved port code)");
        }
    }
    if (routing_changed_) {
        routing_changed_();
    }
}

void Syscfg::write_cmpcr(std::uint32_t value, std::uint32_t mask)
{
    std::uint32_t& v = stored(CMPCR);
    v = merge(v, value, mask, CMPCR_::CMP_PD);
    v = CMPCR_::READY.put(v, CMPCR_::CMP_PD.get(v));
}

}  // namespace f401emu

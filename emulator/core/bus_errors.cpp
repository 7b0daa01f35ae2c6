// Exceptions that reach the core from the system around it: a device answering a store with
// a bus error, and the NMI input.
#include "cpu_impl.h"
#include "sim/hex.h"

namespace f401emu {

// A store to the peripheral region (Device memory) goes through the processor's write
// buffer: the instruction completes before the bus answers, so an error response is an
// imprecise BusFault (BFSR.IMPRECISERR, BFAR not valid), pended as an asynchronous exception
// and taken once the execution priority allows it. With ACTLR.DISDEFWBUF set the store waits
// for its response and the BusFault is precise, which this core cannot raise from inside a
// device write.
void Cpu::Impl::device_write_error(std::uint32_t addr, unsigned size)
{
    if (scb.write_buffer_disabled()) {
        std::uint32_t v = 0;
        mmio.mmio_unmodelled(addr, size, true, v, "SCB",
                             "a precise BusFault for the bus error of a store to " + hex32(addr) +
                                 " with ACTLR DISDEFWBUF set (the write buffer off)");
        return;
    }
    nvic.set_pending(scb.record_imprecise_bus_error());
}

void Cpu::set_nmi_level(bool high) { impl_->nvic.set_nmi_level(high); }

}  // namespace f401emu

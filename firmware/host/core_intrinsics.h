#pragma once
// Host stand-ins for the Cortex-M4 interrupt mask instructions. They keep a PRIMASK flag
// (host::irqMasked) and tell the register bus's observer, which may deliver interrupts that
// were held off, or stop a test that reached a halt.

extern "C" {
void __disable_irq(void);
void __enable_irq(void);
}

#pragma once
// The host's view of the register blocks: an observer sees every access, the blocks can be
// put back to their reset values, and any cell can be named for messages.
#include <cstdint>
#include <string>

namespace host {

class RegisterObserver {
public:
    virtual ~RegisterObserver() = default;
    // Returns the value the firmware reads; stored is the cell's content.
    virtual std::uint32_t read(const void* cell, unsigned width, std::uint32_t stored)
    {
        (void)cell;
        (void)width;
        return stored;
    }
    // Returns the value the cell holds after the write.
    virtual std::uint32_t write(void* cell, unsigned width, std::uint32_t stored, std::uint32_t written)
    {
        (void)cell;
        (void)width;
        (void)stored;
        return written;
    }
    virtual void irqMaskChanged(bool masked) { (void)masked; }
};

// nullptr makes every register plain memory again.
void setObserver(RegisterObserver* observer);

// PRIMASK as the host stand-ins of __disable_irq and __enable_irq leave it.
bool irqMasked();

// Every block back to the device's reset values (zero where the firmware relies on none),
// PRIMASK clear. The observer is not told.
void resetRegisters();

// "TIM5->CNT", "GPIOA->AFR[0]", "SCB->SHP[11]"; a cell of no block gets its address.
std::string registerName(const void* cell);

}  // namespace host

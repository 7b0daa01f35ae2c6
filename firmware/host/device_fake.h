#pragma once
// A small model of the device behind the register blocks, enough to run the firmware logic
// on the host: it records every register access in order, and gives USART2, DMA2 and RCC
// the flag behaviour the firmware relies on (USART2: RXNE and TC cleared by a written 0,
// RXNE by a data read, the receive errors by a status read then a data read, TC by a status
// read then a data write, ORE when a byte completes over an unread one). Time does not pass
// by itself; a test moves it (a frame completes, a byte arrives, the tick advances per
// status poll). The unit tests and the fuzz target share it.
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "register_bus.h"

namespace host {

struct Access {
    const void* cell;
    bool write;
    std::uint32_t value;  // the value read, or the value written

    bool operator==(const Access&) const = default;
};

std::string describe(const Access& access);

// Thrown by the host __disable_irq when DeviceFake::haltOnIrqMask is set: the firmware has
// reached a halt that masks interrupts (Error_Handler).
struct Halted : std::runtime_error {
    Halted() : std::runtime_error("firmware masked interrupts to halt") {}
};

class DeviceFake : public RegisterObserver {
public:
    DeviceFake();  // installs itself on the register bus
    ~DeviceFake() override;
    DeviceFake(const DeviceFake&) = delete;
    DeviceFake& operator=(const DeviceFake&) = delete;

    // ---- record of accesses (off for a caller that checks each access as it comes)
    bool recordAccesses = true;
    std::vector<Access> trace;
    std::vector<Access> writes() const;
    std::vector<Access> writesTo(const void* cell) const;
    std::size_t readsOf(const void* cell) const;

    // ---- USART2
    std::vector<std::uint8_t> sent;  // bytes written to DR, in order
    int overlappedWrites = 0;        // DR writes while a frame was still in flight
    bool frameInFlight() const { return frameInFlight_; }
    // The frame in the shift register has left the line: TC and TXE set.
    void completeFrame();
    // A byte has been received: RXNE set (an unread byte before it is lost, ORE set).
    void receive(std::uint8_t byte);
    // True when the USART2 line is enabled in the NVIC, one of its enabled events is
    // pending (RXNEIE also covers ORE) and PRIMASK is clear.
    bool usartInterruptPending() const;
    // Runs USART2_IRQHandler while its interrupt is pending; returns the number of entries.
    // More than limit entries in a row mean a handler that never clears its cause: throws.
    int serviceUsart(int limit = 100);
    // Receives each byte and services the interrupt after each.
    void receiveLine(const std::string& bytes);
    // Completes frames and services interrupts until the transmitter goes quiet; returns
    // the number of handler entries.
    int drainTransmitter(int limit = 1000);

    // ---- RCC faults and simulated time
    bool hsiNeverReady = false;        // HSIRDY stays 0 whatever HSION says
    bool clockSwitchFails = false;     // SWS keeps its value whatever SW says
    std::uint32_t msPerClockPoll = 0;  // uwTick advance per read of RCC->CR or RCC->CFGR

    // ---- halts
    bool haltOnIrqMask = false;

    // ---- hooks that run after an access has taken effect
    std::function<void(const void* cell, std::uint32_t value)> afterWrite;
    std::function<void(const void* cell, std::uint32_t value)> afterRead;

    std::uint32_t read(const void* cell, unsigned width, std::uint32_t stored) override;
    std::uint32_t write(void* cell, unsigned width, std::uint32_t stored, std::uint32_t written) override;
    void irqMaskChanged(bool masked) override;

private:
    bool frameInFlight_ = false;
    std::uint32_t statusSeen_ = 0;  // the flags the last status read showed, until a data access uses them
    std::uint8_t received_ = 0;
    bool inHook_ = false;
};

// Puts every firmware and HAL variable back to its value after reset (the sine table is
// never written and stays), and every register block to its reset values.
void resetFirmwareState();

}  // namespace host

#pragma once
// The device as the firmware's main loop and USART2 handler see it on the host: the host
// test fake (USART2's status flags and clearing sequences, the DMA sample-ready flag and its
// clear register), watched access by access. Every register access of the firmware passes
// through here, so an access that the loop or the handler has no business making stops the
// run with its name.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "device_fake.h"

namespace fuzz {

enum class Context { Init, Loop, Handler };

class FuzzDevice : public host::DeviceFake {
public:
    FuzzDevice() { recordAccesses = false; }

    // Register blocks and flags to their reset values; the firmware's globals are the
    // caller's.
    void reset();

    // A frame completes at the receiver.
    void receiveByte(std::uint8_t byte) { receive(byte); }
    bool receiverFull() const;
    // The frame in the shift register has left the line: TC rises.
    void endFrame();
    // DMA2 stream 0 moves a conversion into ADC1_DMA_Result and raises TCIF0.
    void sampleReady(std::uint16_t value);
    bool sampleFlag() const;

    // Runs USART2_IRQHandler as the NVIC would while the line stays high and PRIMASK is clear.
    void serviceInterrupts();

    void setContext(Context c) { context_ = c; }
    Context context() const { return context_; }

    // TIM5 counts between passes while CEN is set; TIM2's index is whatever the test says.
    void advanceTimestamp(std::uint32_t counts);
    void setTableIndex(std::uint32_t index);
    bool timestampCounting() const;

    // What happened during the current pass; cleared by beginPass().
    struct PassLog {
        bool timestampZeroed = false;
        bool sampleCountZeroed = false;
        bool sampleArrWritten = false;
        bool flagCleared = false;
        bool timestampRead = false;
        bool timestampReadBeforeClear = false;
        bool recordStarted = false;
        std::uint32_t timestampValue = 0;
        std::uint32_t tableIndexValue = 0;
    };
    void beginPass() { pass_ = {}; }
    const PassLog& pass() const { return pass_; }

    std::function<void(std::uint8_t)> onTxFrame;  // a byte has left the line
    std::function<void()> afterLoopAccess;        // a chance to deliver an interrupt mid-pass
    std::function<void(bool masked)> onMask;

    std::uint32_t read(const void* cell, unsigned width, std::uint32_t stored) override;
    std::uint32_t write(void* cell, unsigned width, std::uint32_t stored, std::uint32_t written) override;
    void irqMaskChanged(bool masked) override;

private:
    [[noreturn]] void refuse(const void* cell, const char* what) const;

    Context context_ = Context::Init;
    PassLog pass_;
    int handlerDepth_ = 0;
};

// Stops the run: libFuzzer keeps the input that got here.
[[noreturn]] void failRun(const std::string& what);

}  // namespace fuzz

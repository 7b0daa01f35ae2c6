#include "device_fake.h"

#include <cstring>

#include "main.h"
#include "stm32f4xx_it.h"

namespace host {

namespace {

constexpr std::uint32_t kUsartWriteZeroToClear = USART_SR_CTS | USART_SR_LBD | USART_SR_TC | USART_SR_RXNE;
constexpr std::uint32_t kUsartReceiveErrors = USART_SR_PE | USART_SR_FE | USART_SR_NE | USART_SR_ORE;
constexpr std::uint32_t kStream0Flags =
    DMA_LISR_FEIF0 | DMA_LISR_DMEIF0 | DMA_LISR_TEIF0 | DMA_LISR_HTIF0 | DMA_LISR_TCIF0;

template <typename T>
bool is(const void* cell, const T& reg)
{
    return cell == static_cast<const void*>(&reg);
}

}  // namespace

std::string describe(const Access& access)
{
    char value[16];
    std::snprintf(value, sizeof value, "0x%08X", access.value);
    return (access.write ? "W " : "R ") + registerName(access.cell) + " " + value;
}

DeviceFake::DeviceFake() { setObserver(this); }

DeviceFake::~DeviceFake() { setObserver(nullptr); }

std::vector<Access> DeviceFake::writes() const
{
    std::vector<Access> result;
    for (const Access& a : trace) {
        if (a.write) {
            result.push_back(a);
        }
    }
    return result;
}

std::vector<Access> DeviceFake::writesTo(const void* cell) const
{
    std::vector<Access> result;
    for (const Access& a : trace) {
        if (a.write && a.cell == cell) {
            result.push_back(a);
        }
    }
    return result;
}

std::size_t DeviceFake::readsOf(const void* cell) const
{
    std::size_t n = 0;
    for (const Access& a : trace) {
        n += (!a.write && a.cell == cell) ? 1U : 0U;
    }
    return n;
}

void DeviceFake::completeFrame()
{
    frameInFlight_ = false;
    USART2->SR.stored = USART2->SR.stored | USART_SR_TC | USART_SR_TXE;
}

void DeviceFake::receive(std::uint8_t byte)
{
    if ((USART2->SR.stored & USART_SR_RXNE) != 0U) {
        USART2->SR.stored = USART2->SR.stored | USART_SR_ORE;
        return;
    }
    received_ = byte;
    USART2->DR.stored = byte;
    USART2->SR.stored = USART2->SR.stored | USART_SR_RXNE;
}

bool DeviceFake::usartInterruptPending() const
{
    const bool enabled = (NVIC->ISER[1].stored & (1U << (USART2_IRQn - 32))) != 0U;
    const std::uint32_t sr = USART2->SR.stored;
    const std::uint32_t cr1 = USART2->CR1.stored;
    const bool cause = ((cr1 & USART_CR1_RXNEIE) != 0U && (sr & (USART_SR_RXNE | USART_SR_ORE)) != 0U) ||
                       ((cr1 & USART_CR1_TCIE) != 0U && (sr & USART_SR_TC) != 0U) ||
                       ((cr1 & USART_CR1_TXEIE) != 0U && (sr & USART_SR_TXE) != 0U);
    return enabled && cause && !irqMasked() && (cr1 & USART_CR1_UE) != 0U;
}

int DeviceFake::serviceUsart(int limit)
{
    int entries = 0;
    while (usartInterruptPending()) {
        if (entries == limit) {
            throw std::runtime_error("USART2 interrupt stays pending: the handler does not clear its cause");
        }
        USART2_IRQHandler();
        ++entries;
    }
    return entries;
}

void DeviceFake::receiveLine(const std::string& bytes)
{
    for (char c : bytes) {
        receive(static_cast<std::uint8_t>(c));
        serviceUsart();
    }
}

int DeviceFake::drainTransmitter(int limit)
{
    int entries = serviceUsart();
    while (frameInFlight_) {
        if (entries >= limit) {
            throw std::runtime_error("the transmitter does not go quiet");
        }
        completeFrame();
        entries += serviceUsart();
    }
    return entries;
}

std::uint32_t DeviceFake::read(const void* cell, unsigned width, std::uint32_t stored)
{
    (void)width;
    std::uint32_t value = stored;
    if (is(cell, USART2->SR)) {
        statusSeen_ = value;
    } else if (is(cell, USART2->DR)) {
        value = received_;
        // A data read clears RXNE; after a status read also the receive errors that read showed.
        USART2->SR.stored = USART2->SR.stored & ~(USART_SR_RXNE | (statusSeen_ & kUsartReceiveErrors));
        statusSeen_ = statusSeen_ & ~kUsartReceiveErrors;
    } else if (is(cell, DMA2->LIFCR)) {
        value = 0;  // write-only
    } else if ((is(cell, RCC->CR) || is(cell, RCC->CFGR)) && msPerClockPoll != 0U) {
        uwTick = uwTick + msPerClockPoll;
    }
    if (recordAccesses) {
        trace.push_back({cell, false, value});
    }
    if (afterRead && !inHook_) {
        inHook_ = true;
        afterRead(cell, value);
        inHook_ = false;
    }
    return value;
}

std::uint32_t DeviceFake::write(void* cell, unsigned width, std::uint32_t stored, std::uint32_t written)
{
    (void)width;
    if (recordAccesses) {
        trace.push_back({cell, true, written});
    }
    std::uint32_t next = written;
    if (is(cell, USART2->SR)) {
        // Flags that are cleared by a written 0 and kept by a written 1; the rest is read-only.
        next = stored & ~(kUsartWriteZeroToClear & ~written);
    } else if (is(cell, USART2->DR)) {
        sent.push_back(static_cast<std::uint8_t>(written & 0xFFU));
        if (frameInFlight_) {
            ++overlappedWrites;
        }
        frameInFlight_ = true;
        // A status read that showed TC, then this data write, clear TC.
        if ((statusSeen_ & USART_SR_TC) != 0U) {
            USART2->SR.stored = USART2->SR.stored & ~USART_SR_TC;
        }
        statusSeen_ = statusSeen_ & ~USART_SR_TC;
        next = stored;  // DR reads return received data, not what was sent
    } else if (is(cell, DMA2->LIFCR)) {
        DMA2->LISR.stored = DMA2->LISR.stored & ~(written & kStream0Flags);
        next = 0;
    } else if (is(cell, RCC->CR)) {
        next = written & ~RCC_CR_HSIRDY;
        if ((written & RCC_CR_HSION) != 0U && !hsiNeverReady) {
            next = next | RCC_CR_HSIRDY;
        }
    } else if (is(cell, RCC->CFGR)) {
        next = written & ~RCC_CFGR_SWS;
        next = next | (clockSwitchFails ? (stored & RCC_CFGR_SWS) : ((written & RCC_CFGR_SW) << 2));
    } else if (is(cell, NVIC->ICER[1])) {
        NVIC->ISER[1].stored = NVIC->ISER[1].stored & ~written;
        next = 0;
    } else if (is(cell, NVIC->ISER[1])) {
        next = stored | written;  // write-1-to-set
    }
    if (afterWrite && !inHook_) {
        // The hook sees the cell after the write has taken effect.
        if (width == 4) {
            static_cast<RegisterWord*>(cell)->stored = next;
        }
        inHook_ = true;
        afterWrite(cell, written);
        inHook_ = false;
    }
    return next;
}

void DeviceFake::irqMaskChanged(bool masked)
{
    if (masked && haltOnIrqMask) {
        throw Halted();
    }
}

void resetFirmwareState()
{
    resetRegisters();
    machineState = STATE_OFF;
    for (auto& c : bufferRX) {
        c = 0;
    }
    for (auto& c : bufferTX) {
        c = 0;
    }
    headRX = 0;
    tailTX = 0;
    transmitFinished = 1;
    ADC1_DMA_Result = 0;
    timestampPrescalerLoaded = false;
    SystemCoreClock = HSI_VALUE;
    uwTick = 0;
    uwTickFreq = HAL_TICK_FREQ_DEFAULT;
    uwTickPrio = 1U << __NVIC_PRIO_BITS;
}

}  // namespace host

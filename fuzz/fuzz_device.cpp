#include "fuzz_device.h"

#include <cstdio>
#include <cstdlib>

#include "line_model.h"
#include "main.h"
#include "stm32f4xx_it.h"

namespace fuzz {

void failRun(const std::string& what)
{
    std::fprintf(stderr, "fuzz: %s\n", what.c_str());
    std::abort();
}

void FuzzDevice::reset()
{
    host::resetRegisters();
    context_ = Context::Init;
    pass_ = {};
    handlerDepth_ = 0;
}

void FuzzDevice::refuse(const void* cell, const char* what) const
{
    const char* where = context_ == Context::Loop      ? "the main loop"
                        : context_ == Context::Handler ? "USART2_IRQHandler"
                                                       : "start-up";
    failRun(std::string(where) + " " + what + " " + host::registerName(cell));
}

bool FuzzDevice::receiverFull() const { return (USART2->SR.stored & (USART_SR_RXNE | USART_SR_ORE)) != 0U; }

void FuzzDevice::endFrame()
{
    if (!frameInFlight()) {
        return;
    }
    completeFrame();
    if (onTxFrame) {
        onTxFrame(sent.back());
    }
}

void FuzzDevice::sampleReady(std::uint16_t value)
{
    ADC1_DMA_Result = value;
    DMA2->LISR.stored = DMA2->LISR.stored | DMA_LISR_TCIF0;
}

bool FuzzDevice::sampleFlag() const { return (DMA2->LISR.stored & DMA_LISR_TCIF0) != 0U; }

void FuzzDevice::serviceInterrupts()
{
    // An exception handler is never pre-empted by its own interrupt.
    if (handlerDepth_ > 0 || host::irqMasked()) {
        return;
    }
    // Each entry takes at most one received byte and one transmit step, so the line must be
    // low again after a couple of entries.
    for (int entries = 0; usartInterruptPending(); ++entries) {
        if (entries == 4) {
            failRun("the USART2 interrupt line stays high after 4 runs of USART2_IRQHandler");
        }
        const Context outer = context_;
        context_ = Context::Handler;
        ++handlerDepth_;
        USART2_IRQHandler();
        --handlerDepth_;
        context_ = outer;
    }
}

void FuzzDevice::advanceTimestamp(std::uint32_t counts)
{
    if (!timestampCounting()) {
        return;
    }
    const std::uint64_t period = static_cast<std::uint64_t>(TIM5->ARR.stored) + 1U;
    TIM5->CNT.stored = static_cast<std::uint32_t>((TIM5->CNT.stored + static_cast<std::uint64_t>(counts)) % period);
}

void FuzzDevice::setTableIndex(std::uint32_t index) { TIM2->CNT.stored = index; }

bool FuzzDevice::timestampCounting() const { return (TIM5->CR1.stored & TIM_CR1_CEN) != 0U; }

std::uint32_t FuzzDevice::read(const void* cell, unsigned width, std::uint32_t stored)
{
    const bool loop = context_ == Context::Loop;
    const bool handler = context_ == Context::Handler;
    if (cell == &USART2->SR) {
        if (context_ == Context::Init) {
            refuse(cell, "reads");
        }
    } else if (cell == &USART2->DR) {
        if (!handler) {
            refuse(cell, "reads");
        }
    } else if (context_ == Context::Init) {
    } else if (loop && cell == &DMA2->LISR) {
    } else if (loop && cell == &TIM5->CR1) {
    } else if (loop && cell == &TIM5->CNT) {
        pass_.timestampRead = true;
        pass_.timestampReadBeforeClear = !pass_.flagCleared;
        pass_.timestampValue = stored;
    } else if (loop && cell == &TIM2->CNT) {
        pass_.tableIndexValue = stored;
    } else if (handler && cell == &GPIOA->ODR) {
    } else {
        refuse(cell, "reads");
    }
    const std::uint32_t value = DeviceFake::read(cell, width, stored);
    if (loop && afterLoopAccess) {
        afterLoopAccess();
    }
    return value;
}

std::uint32_t FuzzDevice::write(void* cell, unsigned width, std::uint32_t stored, std::uint32_t written)
{
    const bool loop = context_ == Context::Loop;
    const bool handler = context_ == Context::Handler;
    if (cell == &USART2->SR) {
        if (!handler) {
            refuse(cell, "writes");
        }
        if ((written & USART_SR_RXNE) == 0U) {
            failRun(
                "USART2_IRQHandler writes USART2->SR with RXNE 0: a byte received since its status read would be lost");
        }
    } else if (cell == &USART2->DR) {
        if (context_ == Context::Init) {
            refuse(cell, "writes");
        }
        if (frameInFlight()) {
            failRun("a byte is written to USART2->DR while the previous frame is still on the line");
        }
        if (loop) {
            if (pass_.recordStarted) {
                failRun("the main loop starts two records in one pass");
            }
            pass_.recordStarted = true;
        }
    } else if (context_ == Context::Init) {
    } else if (loop && cell == &DMA2->LIFCR) {
        if (written != DMA_LIFCR_CTCIF0) {
            failRun("DMA2->LIFCR is written with " + std::to_string(written) + ", not the sample-ready clear alone");
        }
        pass_.flagCleared = true;
    } else if (loop && cell == &TIM5->CR1) {
        if (((written ^ stored) & ~TIM_CR1_CEN) != 0U) {
            failRun("TIM5->CR1 is written with bits other than CEN changed");
        }
    } else if (loop && cell == &TIM5->CNT) {
        if (written != 0U) {
            failRun("TIM5->CNT is written with " + std::to_string(written));
        }
        pass_.timestampZeroed = true;
    } else if (loop && cell == &TIM4->ARR) {
        if (!sampleArrAllowed(written)) {
            failRun("TIM4->ARR is written with " + std::to_string(written) + ", which no \"fvz=\" gives");
        }
        pass_.sampleArrWritten = true;
    } else if (loop && cell == &TIM4->CNT) {
        if (written != 0U || !pass_.sampleArrWritten) {
            failRun("TIM4->CNT is written with " + std::to_string(written) + " without a new TIM4->ARR first");
        }
        pass_.sampleCountZeroed = true;
    } else if (loop && cell == &TIM2->PSC) {
        if (!tablePscAllowed(written)) {
            failRun("TIM2->PSC is written with " + std::to_string(written) + ", which no \"fper=\" gives");
        }
    } else if (handler && cell == &GPIOA->ODR) {
        if (((written ^ stored) & ~GPIO_ODR_OD5) != 0U) {
            failRun("GPIOA->ODR is written with bits other than PA5 changed");
        }
    } else {
        refuse(cell, "writes");
    }
    const std::uint32_t result = DeviceFake::write(cell, width, stored, written);
    if (loop && afterLoopAccess) {
        afterLoopAccess();
    }
    return result;
}

void FuzzDevice::irqMaskChanged(bool masked)
{
    if (onMask) {
        onMask(masked);
    }
    if (!masked) {
        serviceInterrupts();
    }
}

}  // namespace fuzz

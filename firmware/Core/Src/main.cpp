// Start-up order, main loop, command interpreter, the USART2 line driver and the set-up of
// the sampling chain (TIM4 trigger, ADC1 with DMA2 Stream 0), the timestamp clock (TIM5) and
// the table index timer (TIM2).
#include "main.h"

#include "decimal_scan.h"
#include "record_format.h"
#include "sine_table.h"
#include "stm32f4xx_it.h"

extern "C" {

states_e machineState = STATE_OFF;

volatile char bufferRX[kLineBufferSize];
volatile std::int32_t headRX = 0;
volatile char bufferTX[kRecordBufferSize];
volatile std::int32_t tailTX = 0;
// The transmitter counts as idle before its first interrupt has run.
volatile std::int32_t transmitFinished = 1;

volatile std::uint16_t ADC1_DMA_Result = 0;

constinit std::array<std::int32_t, 1024> sinus = sine_table::make();

bool timestampPrescalerLoaded = false;
}

namespace {

constexpr std::uint32_t kTimerClockHz = 16000000U;
constexpr std::uint32_t kSampleTicksPerSecond = 1000U;      // TIM4 counts 1 ms
constexpr std::uint32_t kTimestampTicksPerSecond = 10000U;  // TIM5 counts 0.1 ms
constexpr std::uint32_t kTimestampCycle = 3600U * kTimestampTicksPerSecond;
constexpr std::uint32_t kTableIndexRate = 1024U;                             // TIM2 steps per second at 1 Hz
constexpr std::uint32_t kTableIndexClock = kTimerClockHz / kTableIndexRate;  // 15625

constexpr std::int32_t kLineMask = kLineBufferSize - 1;

// Bounded, case-sensitive comparison of the start of the line with a keyword; stops at the
// first difference or at the line's NUL, and never reads past the keyword's length.
bool lineStartsWith(const char* keyword)
{
    for (std::int32_t i = 0; keyword[i] != '\0'; ++i) {
        if (i >= kLineBufferSize || bufferRX[i] != keyword[i]) {
            return false;
        }
    }
    return true;
}

// The line's number behind a keyword of the given length; 0 when it has no digits.
std::int32_t lineArgument(std::int32_t keywordLength)
{
    std::int32_t period = 0;
    scanDecimal(&bufferRX[keywordLength], static_cast<std::size_t>(kLineBufferSize - keywordLength), period);
    return period;
}

// Sets a peripheral's enable bits and reads the enable register back. The device needs a few
// bus cycles after the write before the peripheral answers, and an access within them is lost
// (a MODER read as 0 and OR-ed back would, for one, take PA13/PA14 out of their debug
// function); the read-back completes only after the write, so the peripheral runs by then.
void enableClock(RegisterWord& enableRegister, std::uint32_t bits)
{
    enableRegister = enableRegister | bits;
    [[maybe_unused]] const std::uint32_t readBack = enableRegister & bits;
}

void startTimestampClock()
{
    TIM5->CR1 = TIM5->CR1 | TIM_CR1_CEN;
    // The first start overflows the preset count at once, and that update event loads the
    // 0.1 ms prescaler.
    timestampPrescalerLoaded = true;
}

}  // namespace

extern "C" {

// ---- serial line ------------------------------------------------------------------------

void init_USART2(void)
{
    enableClock(RCC->AHB1ENR, RCC_AHB1ENR_GPIOAEN);
    // PA2 and PA3 leave reset in input mode (00), so OR-ing 10 selects the alternate function.
    GPIOA->MODER = GPIOA->MODER | GPIO_MODER_MODER2_1 | GPIO_MODER_MODER3_1;
    GPIOA->AFR[0] =
        GPIOA->AFR[0] | (GPIO_AF7_USART2 << GPIO_AFRL_AFSEL2_Pos) | (GPIO_AF7_USART2 << GPIO_AFRL_AFSEL3_Pos);
    enableClock(RCC->APB1ENR, RCC_APB1ENR_USART2EN);
    // USARTDIV 8 + 11/16 from 16 MHz with 16-fold oversampling: 115 107.9 baud.
    USART2->BRR = (8U << USART_BRR_DIV_Mantissa_Pos) | (11U << USART_BRR_DIV_Fraction_Pos);
    USART2->CR1 = USART2->CR1 | USART_CR1_TE | USART_CR1_RE;
    USART2->CR1 = USART2->CR1 | USART_CR1_RXNEIE;
    USART2->CR1 = USART2->CR1 | USART_CR1_TCIE;
    USART2->CR1 = USART2->CR1 | USART_CR1_UE;
    // TC is set after reset, so the first interrupt comes at once; it finds the record buffer
    // empty and leaves the transmitter idle with TC clear.
    __NVIC_EnableIRQ(USART2_IRQn);
}

void USART2_start_send_buffer(void)
{
    while ((USART2->SR & USART_SR_TXE) == 0U) {
    }
    const std::int32_t tail = tailTX;
    USART2->DR = static_cast<std::uint8_t>(bufferTX[tail]);
    tailTX = tail + 1;
    transmitFinished = 0;
}

void USART2_IRQHandler(void)
{
    if ((USART2->SR & USART_SR_RXNE) != 0U) {
        // The status read above and this data read clear RXNE and any receive error flag.
        const char byte = static_cast<char>(USART2->DR & 0xFFU);
        const std::int32_t head = headRX;
        bufferRX[head] = byte;
        headRX = (head + 1) & kLineMask;
        GPIOA->ODR = GPIOA->ODR ^ GPIO_ODR_OD5;
    }
    // One byte per transmission-complete event: each frame has left the line before the next
    // is written, so the data register never queues a byte behind the shift register.
    if ((USART2->SR & USART_SR_TC) != 0U) {
        const std::int32_t tail = tailTX;
        // The bytes before tailTX are the record's own characters, so tailTX is below the
        // record's length exactly when the byte at tailTX is not its NUL; testing that one
        // byte spares a scan of the whole record on every interrupt.
        if (static_cast<std::uint32_t>(tail) < static_cast<std::uint32_t>(kRecordBufferSize) &&
            bufferTX[tail] != '\0') {
            USART2->DR = static_cast<std::uint8_t>(bufferTX[tail]);
            tailTX = tail + 1;
        } else {
            tailTX = 0;
            // TC, RXNE, LBD and CTS clear on a written 0 and ignore a written 1: only TC may see
            // a 0, or a byte received since the status read would be lost.
            USART2->SR = ~USART_SR_TC;
            transmitFinished = 1;
        }
    }
}

// ---- timestamp clock, sample trigger, capture chain, table index ------------------------

void initTIM5(void)
{
    enableClock(RCC->APB1ENR, RCC_APB1ENR_TIM5EN);
    TIM5->ARR = kTimestampCycle - 1U;
    TIM5->PSC = kTimerClockHz / kTimestampTicksPerSecond - 1U;
    // Two counts below the wrap: the first start overflows within two 16 MHz clocks, and that
    // update event brings the buffered prescaler into force with the count at 0.
    TIM5->CNT = TIM5->ARR - 1U;
}

void initADC1_DMA(void)
{
    enableClock(RCC->APB2ENR, RCC_APB2ENR_ADC1EN);
    ADC1->CR2 = ADC1->CR2 | ADC_CR2_ADON;
    ADC1->SQR3 = ADC1->SQR3;                                      // sequence of one conversion: channel 0 (SQ1 stays 0)
    ADC1->SMPR2 = ADC1->SMPR2 | ADC_SMPR2_SMP0;                   // 480 ADC clocks
    ADC1->CR2 = ADC1->CR2 | ADC_CR2_EXTSEL_0 | ADC_CR2_EXTSEL_3;  // EXTSEL 1001: TIM4 CC4
    ADC1->CR2 = ADC1->CR2 | ADC_CR2_EXTEN_0;                      // rising edge
    enableClock(RCC->AHB1ENR, RCC_AHB1ENR_GPIOAEN);
    GPIOA->MODER = GPIOA->MODER | GPIO_MODER_MODER0;  // PA0 analogue
    enableClock(RCC->AHB1ENR, RCC_AHB1ENR_DMA2EN);
    ADC1->CR2 = ADC1->CR2 | ADC_CR2_DMA;
    // Without DDS the ADC stops requesting once the stream's item count has been reached.
    ADC1->CR2 = ADC1->CR2 | ADC_CR2_DDS;
    DMA2_Stream0->CR = 0U;  // channel 0 (ADC1), peripheral to memory, no increments
    DMA2_Stream0->CR = DMA2_Stream0->CR | DMA_SxCR_MSIZE_0;
    DMA2_Stream0->CR = DMA2_Stream0->CR | DMA_SxCR_PSIZE_0;
    DMA2_Stream0->CR = DMA2_Stream0->CR | DMA_SxCR_CIRC;
    DMA2_Stream0->CR = DMA2_Stream0->CR;  // no bit changes (CHSEL, DIR, PINC, MINC stay 0)
    DMA2_Stream0->NDTR = 1U;
    DMA2_Stream0->M0AR = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(&ADC1_DMA_Result));
    DMA2_Stream0->PAR = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(&ADC1->DR));
    DMA2_Stream0->CR = DMA2_Stream0->CR | DMA_SxCR_EN;
}

void initTIM4(void)
{
    enableClock(RCC->APB1ENR, RCC_APB1ENR_TIM4EN);
    TIM4->PSC = kTimerClockHz / kSampleTicksPerSecond - 1U;
    TIM4->ARR = 99U;  // 100 ms: 10 samples per second
    // PWM mode 2 with compare value 1: OC4REF rises once per period, when the count leaves 0.
    TIM4->CCMR2 = TIM4->CCMR2 | TIM_CCMR2_OC4M;
    TIM4->CCR4 = 1U;
    TIM4->CCER = TIM4->CCER | TIM_CCER_CC4E;
    TIM4->CR1 = TIM4->CR1 | TIM_CR1_CEN;
}

void init_TIM2_IRQ(void)
{
    enableClock(RCC->APB1ENR, RCC_APB1ENR_TIM2EN);
    TIM2->PSC = kTableIndexClock - 1U;
    TIM2->ARR = 1023U;
    TIM2->CNT = 0U;
    TIM2->CR1 = TIM2->CR1 | TIM_CR1_CEN;
}

// ---- command interpreter ----------------------------------------------------------------

void checkMessage(void)
{
    if (lineStartsWith("adc")) {
        machineState = STATE_ON_ADC;
        startTimestampClock();
    } else if (lineStartsWith("tim_rst")) {
        // Before the first start the count holds its preset just below the wrap; zeroing it
        // then would leave the clock counting at 16 MHz until the wrap loads the prescaler.
        if (timestampPrescalerLoaded) {
            TIM5->CNT = 0U;
        }
    } else if (lineStartsWith("stop")) {
        TIM5->CR1 = TIM5->CR1 & ~TIM_CR1_CEN;
        machineState = STATE_OFF;
    } else if (lineStartsWith("start")) {
        startTimestampClock();
        machineState = STATE_ON_TABLE;
    } else if (lineStartsWith("fvz=")) {
        const std::int32_t period = lineArgument(4);
        if (period >= 1 && period <= 500) {
            TIM4->ARR = kSampleTicksPerSecond / static_cast<std::uint32_t>(period) - 1U;
            TIM4->CNT = 0U;
        }
    } else if (lineStartsWith("fper=")) {
        const std::int32_t period = lineArgument(5);
        if (period >= 1 && period <= 10) {
            TIM2->PSC = kTableIndexClock / static_cast<std::uint32_t>(period);
        }
    }
}

}  // extern "C"

// ---- main loop --------------------------------------------------------------------------

namespace {

// A completed line is handed to the interpreter; bytes that arrived behind its terminator
// meanwhile begin the next line. `head` is the one reading of headRX that found the line.
__attribute__((noinline)) void handleLine(std::int32_t head)
{
    bufferRX[head - 1] = '\0';
    checkMessage();

    // The bytes behind the terminator move to the front with the receive interrupt held
    // off, so none can land in between.
    char pending[kLineBufferSize];
    __disable_irq();
    const std::int32_t count = (headRX - head) & kLineMask;
    for (std::int32_t i = 0; i < count; ++i) {
        pending[i] = bufferRX[(head + i) & kLineMask];
    }
    // Unrolled by hand: -Os keeps loops rolled, and this runs with the interrupt held off.
    for (std::int32_t i = 0; i < kLineBufferSize; i = i + 8) {
        bufferRX[i] = '\0';
        bufferRX[i + 1] = '\0';
        bufferRX[i + 2] = '\0';
        bufferRX[i + 3] = '\0';
        bufferRX[i + 4] = '\0';
        bufferRX[i + 5] = '\0';
        bufferRX[i + 6] = '\0';
        bufferRX[i + 7] = '\0';
    }
    for (std::int32_t i = 0; i < count; ++i) {
        bufferRX[i] = pending[i];
    }
    headRX = count;
    __enable_irq();
}

// One record from the sample that the flag announced, in the given acquisition state.
__attribute__((noinline)) void sendRecord(states_e state)
{
    DMA2->LIFCR = DMA_LIFCR_CTCIF0;
    const std::uint32_t count = TIM5->CNT;
    // TIM2 never counts past its ARR of 1023; the mask keeps the index inside the table anyway.
    const std::int32_t value =
        state == STATE_ON_ADC ? static_cast<std::int32_t>(ADC1_DMA_Result) : sinus[TIM2->CNT & 1023U];
    formatRecord(bufferTX, count, value);
    USART2_start_send_buffer();
}

// The polls of one pass are kept inline and store nothing, so a pass with no work is a few
// loads and branches; the work itself is out of line.
[[gnu::always_inline]] inline void pollLine()
{
    const std::int32_t head = headRX;
    if (head > 0) {
        const char last = bufferRX[head - 1];
        if (last == '\r' || last == '\n') {
            handleLine(head);
        }
    }
}

[[gnu::always_inline]] inline void pollRecord()
{
    const states_e state = machineState;
    // One record buffer: while a record is in flight the flag stays set for a later pass.
    if ((state == STATE_ON_ADC || state == STATE_ON_TABLE) && transmitFinished != 0 &&
        (DMA2->LISR & DMA_LISR_TCIF0) != 0U) {
        sendRecord(state);
    }
}

[[gnu::always_inline]] inline void loopPass()
{
    pollLine();
    pollRecord();
}

}  // namespace

extern "C" {

void lineStep(void) { pollLine(); }

void recordStep(void) { pollRecord(); }

void mainLoopPass(void) { loopPass(); }

// ---- clock tree -------------------------------------------------------------------------

void SystemClock_Config(void)
{
    RCC_OscInitTypeDef oscillator{};
    RCC_ClkInitTypeDef clocks{};

    enableClock(RCC->APB1ENR, RCC_APB1ENR_PWREN);
    PWR->CR = (PWR->CR & ~PWR_CR_VOS) | PWR_REGULATOR_VOLTAGE_SCALE2;
    [[maybe_unused]] const std::uint32_t scale = PWR->CR & PWR_CR_VOS;

    oscillator.OscillatorType = RCC_OSCILLATORTYPE_HSI;
    oscillator.HSIState = RCC_HSI_ON;
    oscillator.HSICalibrationValue = RCC_HSICALIBRATION_DEFAULT;
    oscillator.PLL.PLLState = RCC_PLL_NONE;
    if (HAL_RCC_OscConfig(&oscillator) != HAL_OK) {
        Error_Handler();
    }

    clocks.ClockType = RCC_CLOCKTYPE_SYSCLK | RCC_CLOCKTYPE_HCLK | RCC_CLOCKTYPE_PCLK1 | RCC_CLOCKTYPE_PCLK2;
    clocks.SYSCLKSource = RCC_SYSCLKSOURCE_HSI;
    clocks.AHBCLKDivider = RCC_SYSCLK_DIV1;
    clocks.APB1CLKDivider = RCC_HCLK_DIV1;
    clocks.APB2CLKDivider = RCC_HCLK_DIV1;
    if (HAL_RCC_ClockConfig(&clocks, FLASH_LATENCY_0) != HAL_OK) {
        Error_Handler();
    }
}

// Kept out of line so that a halted board shows its program counter inside Error_Handler.
__attribute__((noinline)) void Error_Handler(void)
{
    __disable_irq();
    for (;;) {
    }
}

}  // extern "C"

int main(void)
{
    HAL_Init();
    SystemClock_Config();
    init_USART2();
    initTIM5();
    initADC1_DMA();
    initTIM4();
    init_TIM2_IRQ();
    for (;;) {
        loopPass();
    }
}

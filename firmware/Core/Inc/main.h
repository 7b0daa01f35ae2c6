#pragma once
// Acquisition control: the state, the shared buffers of the serial line, and the functions of
// start-up, the main loop and the command interpreter.
#include <array>
#include <cstdint>

#include "stm32f4xx_hal.h"

enum states_e : std::uint8_t {
    STATE_OFF = 0,
    STATE_ON_ADC = 1,
    STATE_ON_TABLE = 2,
};

constexpr std::int32_t kLineBufferSize = 64;
constexpr std::int32_t kRecordBufferSize = 64;

extern "C" {

extern states_e machineState;

// Receive line buffer: a 64-cell ring that the USART2 handler fills at headRX.
extern volatile char bufferRX[kLineBufferSize];
extern volatile std::int32_t headRX;
// Record buffer and the transmitter's read position and idle flag (1 idle, 0 in flight).
extern volatile char bufferTX[kRecordBufferSize];
extern volatile std::int32_t tailTX;
extern volatile std::int32_t transmitFinished;

// Latest conversion of PA0, written by DMA2 Stream 0 only.
extern volatile std::uint16_t ADC1_DMA_Result;

// The table signal: entry i is 4095 sin(2 pi i / 1024) rounded to nearest.
extern std::array<std::int32_t, 1024> sinus;

// Set once the timestamp clock has been started: from then on its 0.1 ms prescaler is in
// force and the count may be zeroed.
extern bool timestampPrescalerLoaded;

void SystemClock_Config(void);
[[noreturn]] void Error_Handler(void);

void init_USART2(void);
void initTIM5(void);
void initADC1_DMA(void);
void initTIM4(void);
void init_TIM2_IRQ(void);

void USART2_start_send_buffer(void);
void checkMessage(void);

// One pass of the main loop: the line step, then the record step.
void mainLoopPass(void);
// Hands a completed command line in bufferRX to checkMessage and resets the buffer.
void lineStep(void);
// Turns a sample-ready event into one record and starts sending it.
void recordStep(void);
}

#pragma once
// What the firmware must do with the bytes it receives and the samples it is given, worked
// out independently of the firmware's code: the receive ring, the command lines, the
// acquisition state, the timer settings and the record that each sample-ready event yields.
#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace fuzz {

enum class Mode : std::uint8_t { Off = 0, Adc = 1, Table = 2 };

struct LineModel {
    std::array<char, 64> ring{};
    std::int32_t head = 0;

    Mode mode = Mode::Off;
    bool counting = false;           // TIM5 CEN
    bool everStarted = false;        // the 0.1 ms prescaler is in force
    std::uint32_t sampleArr = 99;    // TIM4->ARR
    std::uint32_t tablePsc = 15624;  // TIM2->PSC
    bool recordInFlight = false;

    // The receive interrupt's store of one byte.
    void receive(char byte);

    // What the line step of the pass that starts now does; fixed by the ring as it stands.
    struct LineStep {
        bool handled = false;
        std::int32_t snapshot = 0;   // the headRX the line step reads
        std::string line;            // the text up to the NUL, when handled
        bool zeroCount = false;      // "tim_rst" writes TIM5->CNT = 0
        bool restartSample = false;  // "fvz=" writes TIM4->CNT = 0 after ARR
    };
    LineStep lineStep() const;
    // Applies the command of a handled line to the state and timer settings.
    void interpret(LineStep& step);
    // After the pass: the bytes that came behind the terminator start the next line.
    void finishLine(const LineStep& step);
};

// Every value "fvz=" can leave in TIM4->ARR, and every value "fper=" can leave in TIM2->PSC,
// with the reset values 99 and 15624.
bool sampleArrAllowed(std::uint32_t arr);
bool tablePscAllowed(std::uint32_t psc);

// The record "%4d.%04d, %d;\n" for a timestamp count and a value.
std::string recordText(std::uint32_t count, std::int32_t value);

// 4095 sin(2 pi i / 1024), rounded to nearest.
std::int32_t sineEntry(std::uint32_t index);

// The number that "%d" reads from text, as a saturated 64-bit value; empty without digits.
std::optional<std::int64_t> scanNumber(const std::string& text);

}  // namespace fuzz

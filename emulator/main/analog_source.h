// Voltage sources for the analogue input PA0, as functions of simulated time. The board
// samples the function at the end of each conversion's sampling phase; the ADC model clamps
// to 0..VREF+, so a source may go outside that range.
//
//   const:V                    V volts
//   sine:HZ:AMPLITUDE:OFFSET   OFFSET + AMPLITUDE * sin(2 pi HZ t)
//   square:HZ:LOW:HIGH         HIGH for the first half of each period, then LOW
//   noise:MEAN:SD              normal, a function of (seed, cycle) only, so reproducible
//   csv:FILE                   lines "time_s,volts", linear between points, first and last
//                              value held outside them
#pragma once

#include "board/pins.h"
#include "sim/scheduler.h"

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace f401emu {

using AnalogSource = std::function<double(Cycle)>;

inline constexpr const char* kDefaultAnalogSource = "sine:1:1.0:1.65";

// Throws std::invalid_argument for a malformed spec (naming the field and value) and
// std::runtime_error for a CSV file that is missing or malformed (naming the file and line).
AnalogSource parse_analog_source(const std::string& spec, std::uint64_t seed = 1);

// Points (seconds, volts) of a CSV source, for callers that build their own.
std::vector<std::pair<double, double>> read_csv_points(const std::string& path);
AnalogSource piecewise_linear(std::vector<std::pair<double, double>> points);

// The same grammar as a source for any pin (--pin PA1=sine:...): the voltage, and when to
// look at it again while the pin's edges are watched: at each edge of a square wave, 256
// times a period of a sine, every 10 us for noise and CSV data.
PinSource parse_pin_source(const std::string& spec, std::uint64_t seed = 1);

// "PC13=const:0" -> the pin and the source's text. Throws std::invalid_argument naming what
// is wrong (no '=', no such pin, a bad source).
std::pair<PinId, std::string> parse_pin_assignment(const std::string& text);

AnalogSource constant_source(double volts);
AnalogSource sine_source(double hz, double amplitude, double offset);
AnalogSource square_source(double hz, double low, double high);
AnalogSource noise_source(double mean, double sd, std::uint64_t seed);

}  // namespace f401emu

// The two acquisition modes the benchmark streams in.
#pragma once

namespace f401bench {

enum class Mode { Adc, Table };

inline const char* mode_name(Mode m) { return m == Mode::Adc ? "ADC mode" : "table mode"; }
// The command line that switches the mode on.
inline const char* mode_command(Mode m) { return m == Mode::Adc ? "adc" : "start"; }

}  // namespace f401bench

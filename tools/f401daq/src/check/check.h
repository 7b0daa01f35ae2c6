// f401daq check: the acceptance run. It configures the board through its command lines only,
// judges it by its records only, and prints a table of checks with the figure measured, the
// figure expected and the verdict. The same run serves a Nucleo on its USB port and the
// emulated board on its pty or TCP endpoint, and it leaves the board stopped.
#pragma once

#include "check/check_analysis.h"

#include <optional>
#include <string>
#include <vector>

namespace f401daq {

struct CheckOptions {
    std::string port;
    bool quick = false;  // a subset of the rates and shorter windows: at most 15 s of board time
    std::string report;  // JSON report; "" for none
    std::string adc_expect_text;
    std::optional<check::AdcExpect> adc_expect;
};

namespace check {

inline constexpr double kDefaultAdcTolerance = 0.1;  // volts

// "V" or "V:TOL" (volts, V from 0 to 3.3, TOL above 0). Throws std::invalid_argument with a
// message naming what is wrong.
AdcExpect parse_adc_expect(const std::string& text);

// The junk of the robustness part: lines of noise bytes, and lines the board must ignore.
std::vector<std::string> noise_lines();
const std::vector<std::string>& unknown_commands();

}  // namespace check

// 0 every check passed, 1 one failed (or the run could not go on), 2 a bad option value,
// 130 Ctrl-C.
int run_check(const CheckOptions& o);

}  // namespace f401daq

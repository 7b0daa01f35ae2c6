// The sine table the firmware must carry, computed here independently: entry i is the integer
// nearest to 4095 * sin(2 pi i / 1024).
#pragma once

#include <array>
#include <cmath>
#include <numbers>

namespace f401sys {

inline std::array<int, 1024> expected_sine_table()
{
    std::array<int, 1024> t{};
    for (int i = 0; i < 1024; ++i) {
        t[i] = static_cast<int>(std::lround(4095.0 * std::sin(2.0 * std::numbers::pi * i / 1024.0)));
    }
    return t;
}

// An ADC code that no table entry equals, so a record's value tells its source.
inline int code_not_in_sine_table(int near)
{
    const auto t = expected_sine_table();
    for (int c = near;; ++c) {
        bool found = false;
        for (int v : t) {
            found = found || v == c;
        }
        if (!found) {
            return c;
        }
    }
}

// A constant voltage on PA0 that converts to `code` against VREF+ = 3.3 V, whether the
// converter rounds or truncates.
inline double volts_for_code(int code) { return (code + 0.25) * 3.3 / 4095.0; }

}  // namespace f401sys

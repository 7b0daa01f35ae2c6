// The sine table the firmware must carry, computed here independently: entry i is the integer
// nearest to 4095 * sin(2 pi i / 1024).
#pragma once

#include <algorithm>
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

// An ADC code around `near` such that neither it nor its neighbours is a table entry, so a
// record's value tells its source even if the converter's rounding differs by one code.
inline int code_not_in_sine_table(int near)
{
    const auto t = expected_sine_table();
    auto in_table = [&](int c) { return std::find(t.begin(), t.end(), c) != t.end(); };
    for (int c = near;; ++c) {
        if (!in_table(c - 1) && !in_table(c) && !in_table(c + 1)) {
            return c;
        }
    }
}

// A constant voltage on PA0 that converts to `code` whether one step of the converter is
// VREF+ / 4095 or VREF+ / 4096 (VREF+ = 3.3 V), for codes in the lower half of the range.
inline double volts_for_code(int code) { return code * 3.3 / 4095.5; }

}  // namespace f401sys

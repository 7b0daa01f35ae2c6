#include "duration.h"

#include "number.h"

#include <array>
#include <cmath>
#include <stdexcept>
#include <string>

namespace f401emu {

namespace {

struct Unit {
    std::string_view suffix;
    double seconds;
};

// Longest suffixes first, so that "ms" is not taken for "s".
constexpr std::array kUnits{
    Unit{"us", 1e-6}, Unit{"ms", 1e-3}, Unit{"s", 1.0}, Unit{"m", 60.0}, Unit{"h", 3600.0},
};

[[noreturn]] void refuse(std::string_view text, std::string_view why)
{
    throw std::invalid_argument("'" + std::string(text) + "' is not a duration: " + std::string(why) +
                                " (write a number and a unit: us, ms, s, m or h, e.g. 250ms)");
}

}  // namespace

Cycle parse_duration(std::string_view text)
{
    std::string_view number = text;
    double scale = 1.0;
    for (const Unit& unit : kUnits) {
        if (number.size() > unit.suffix.size() && number.ends_with(unit.suffix)) {
            number.remove_suffix(unit.suffix.size());
            scale = unit.seconds;
            break;
        }
    }
    const auto value = parse_real(number);
    if (!value) {
        refuse(text, "no number");
    }
    if (*value < 0) {
        refuse(text, "negative");
    }
    const double units = std::round(*value * scale * static_cast<double>(kTicksPerSecond));
    // The board's clock holds some 200 days: anything longer is a typing error.
    if (units >= 1.8e19) {
        refuse(text, "too long");
    }
    return static_cast<Cycle>(units);
}

}  // namespace f401emu

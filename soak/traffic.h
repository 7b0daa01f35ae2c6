#pragma once
// What the host sends during the soak: an unbroken byte stream at the line rate, mostly
// garbage and invalid lines, with valid lines among them (periodic switches between ADC and
// table mode, the rate sent again, "tim_rst", "fper=", now and then another rate or a
// "stop" for a while). Whatever it sends, the checker reads its effect from the bytes the
// board received, so nothing here has to be exact about timing.
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "expectation.h"

namespace soak {

class SoakTraffic {
public:
    // `rate` is the "fvz=" argument that the stream keeps returning to.
    SoakTraffic(std::uint64_t seed, std::uint32_t rate);

    // The bytes that follow, at least `atLeast` of them.
    std::string next(std::size_t atLeast);

    // The opening lines: the rate, then ADC mode.
    std::string opening();

private:
    double wireSeconds() const;
    std::string command(const std::string& text);
    std::string filler();
    std::string randomRate();
    double after(double mean, double spread);

    std::mt19937_64 rng_;
    std::uint32_t rate_;
    std::uint64_t sent_ = 0;  // bytes so far; each takes one 10-bit frame
    bool adcMode_ = true;
    double nextSwitch_, nextResend_, nextReset_, nextFper_, nextOtherRate_, nextStop_;
    double restoreRate_ = -1;  // when another rate ends, or -1
    double restoreMode_ = -1;  // when a "stop" ends, or -1
};

// One line of the back-to-back run, with its terminator, and what it must do.
struct PlannedLine {
    std::string bytes;
    Command kind = Command::Empty;
};

// Lines sent with no gap, each one padded (with text after the command, which the
// interpreter ignores) so that the next line does not act before the records have shown
// this one's effect. Returns the opening lines first (rate 500, ADC mode), `openingCount`
// of them, then `count` planned lines.
std::vector<PlannedLine> planBackToBack(std::size_t count, std::uint64_t seed, std::size_t& openingCount);

}  // namespace soak

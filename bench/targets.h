// The timing and size budget the image is held to. The line itself takes 86.875 us per
// character; a longest record (18 characters) needs 1.564 ms of the 2 ms period at 500
// records per second, and what is left must cover the reaction to the sample and the
// per-character handler latencies.
#pragma once

#include <cstdint>
#include <string>

namespace f401bench {

struct Target {
    enum class Kind { AtMost, AtLeast };
    Kind kind = Kind::AtMost;
    double limit = 0;
    std::string unit;  // as printed after the limit: "us", "%", "B", "x"

    bool met(double value) const { return kind == Kind::AtMost ? value <= limit : value >= limit; }
    std::string text() const;  // "<= 25 us"
};

inline Target at_most(double limit, std::string unit) { return {Target::Kind::AtMost, limit, std::move(unit)}; }
inline Target at_least(double limit, std::string unit) { return {Target::Kind::AtLeast, limit, std::move(unit)}; }

namespace budget {
inline constexpr double kReactionUs = 25.0;        // worst case, both modes
inline constexpr double kByteGapUs = 6.0;          // worst case, both modes
inline constexpr double kLineExcessPercent = 8.0;  // record time on the line above n x 86.875 us
inline constexpr double kCpuSharePercent = 8.0;    // at the highest rate
inline constexpr unsigned kCpuShareRate = 500;
inline constexpr std::uint32_t kStackBytes = 512;
inline constexpr std::uint32_t kFlashBytes = F401_FLASH_BUDGET;  // firmware/image_budget.cmake
inline constexpr std::uint32_t kRamBytes = F401_RAM_BUDGET;
inline constexpr double kIdleSpeed = 1000.0;      // simulated seconds per wall second
inline constexpr double kStreamingSpeed = 150.0;  // at 500 records per second
// The same sources built for debugging (-O0): its loop stores its locals on every pass.
inline constexpr double kDebugIdleSpeed = 500.0;
inline constexpr double kDebugStreamingSpeed = 50.0;
// The same stream with the core on the engine's public API alone (no engine patches).
inline constexpr double kPublicApiStreamingSpeed = 50.0;
}  // namespace budget

}  // namespace f401bench

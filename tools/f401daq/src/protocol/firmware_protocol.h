// What the firmware speaks on its serial line: the command lines it takes and the numbers
// behind its record stream. The board never answers a command; its only output is records.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace f401daq {

enum class Mode { Adc, Table };

inline constexpr int kRateMin = 1;  // "fvz=N": N samples per second asked for
inline constexpr int kRateMax = 500;
inline constexpr int kTableHzMin = 1;  // "fper=N": table sine of about N Hz
inline constexpr int kTableHzMax = 10;
inline constexpr int kRateAfterReset = 10;
inline constexpr int kTableHzAfterReset = 1;

// The timestamp counts 0.1 ms ticks and wraps to 0 after 3600 s.
inline constexpr std::int64_t kTicksPerSecond = 10000;
inline constexpr std::int64_t kWrapTicks = 3600 * kTicksPerSecond;

// The receiver keeps a 64-byte ring; a line reaches the interpreter intact only when it has
// at most 62 characters before its terminator.
inline constexpr std::size_t kMaxCommandChars = 62;

// Every command line goes out with a single CR. The firmware ends a line on CR or LF; a CR LF
// pair would add an empty line behind each command for nothing.
inline constexpr std::string_view kLineEnd = "\r";

// The sample trigger counts whole milliseconds, so N per second becomes a period of
// 1000 / N ms rounded down, and the rate really produced is 1000 / (1000 / N).
constexpr int sample_period_ms(int rate) { return 1000 / rate; }
constexpr std::int64_t sample_period_ticks(int rate) { return sample_period_ms(rate) * 10; }
double real_rate(int rate);

std::string rate_line(int rate);    // "fvz=N"
std::string table_hz_line(int hz);  // "fper=N"
std::string start_line(Mode mode);  // "adc" or "start"
inline constexpr std::string_view kStopLine = "stop";
inline constexpr std::string_view kResetTimeLine = "tim_rst";

// A line the user wants sent as it stands: returns an error text when the board cannot take it
// (control characters, too long), or "" when it can.
std::string unsendable_reason(std::string_view line);
// Returns a warning when the board will ignore the line (no keyword it knows at the start, or
// an argument out of its range), or "" when the line has an effect.
std::string ignored_reason(std::string_view line);

// "3.003" / "100" / "166.667": a rate for messages, without trailing zeros.
std::string format_rate(double per_second);

}  // namespace f401daq

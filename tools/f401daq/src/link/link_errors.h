// What opening or using the board's link can throw: beneath the link and the port lookups
// alike, so that neither needs the other.
#pragma once

#include <stdexcept>
#include <string>

namespace f401daq {

// The link went away (unplugged board, closed pty, dropped connection).
struct LinkLost : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The link could not be opened; the message says what to do.
struct OpenError : std::runtime_error {
    enum class Kind { NotFound, PermissionDenied, Refused, Busy, Other };
    OpenError(Kind k, const std::string& message) : std::runtime_error(message), kind(k) {}
    Kind kind;
};

}  // namespace f401daq

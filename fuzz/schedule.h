#pragma once
// The order of events around the received bytes (frame ends of the transmitter, sample-ready
// events, interrupts inside a pass, timer counts) drawn from a small generator whose seed is
// the first byte of the input, so that every input replays exactly.
#include <cstdint>

namespace fuzz {

class Schedule {
public:
    explicit Schedule(std::uint8_t seed) : state_(0x9E3779B97F4A7C15ULL * (seed + 1ULL)) {}

    std::uint32_t next()
    {
        state_ ^= state_ << 13;
        state_ ^= state_ >> 7;
        state_ ^= state_ << 17;
        return static_cast<std::uint32_t>(state_ >> 16);
    }

    // True with probability 1 / 2^bits.
    bool oneIn(unsigned bits) { return (next() & ((1U << bits) - 1U)) == 0U; }

private:
    std::uint64_t state_;
};

}  // namespace fuzz

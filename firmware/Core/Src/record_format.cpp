#include "record_format.h"

namespace {

// Decimal digits of v, least significant first; returns how many.
std::size_t digitsReversed(char* digits, std::uint32_t v)
{
    std::size_t n = 0;
    do {
        digits[n] = static_cast<char>('0' + v % 10U);
        n = n + 1U;
        v = v / 10U;
    } while (v != 0U);
    return n;
}

}  // namespace

std::size_t formatRecord(volatile char* out, std::uint32_t count, std::int32_t value)
{
    constexpr std::uint32_t kTicksPerSecond = 10000U;
    constexpr std::size_t kSecondsWidth = 4;
    char digits[10];
    std::size_t pos = 0;

    const std::uint32_t seconds = count / kTicksPerSecond;
    const std::uint32_t fraction = count % kTicksPerSecond;

    std::size_t n = digitsReversed(digits, seconds);
    for (std::size_t pad = n; pad < kSecondsWidth; ++pad) {
        out[pos++] = ' ';
    }
    while (n != 0U) {
        out[pos++] = digits[--n];
    }

    out[pos++] = '.';
    out[pos++] = static_cast<char>('0' + fraction / 1000U);
    out[pos++] = static_cast<char>('0' + fraction / 100U % 10U);
    out[pos++] = static_cast<char>('0' + fraction / 10U % 10U);
    out[pos++] = static_cast<char>('0' + fraction % 10U);
    out[pos++] = ',';
    out[pos++] = ' ';

    // Negating in unsigned arithmetic also gives the magnitude of INT32_MIN.
    std::uint32_t magnitude = static_cast<std::uint32_t>(value);
    if (value < 0) {
        out[pos++] = '-';
        magnitude = 0U - magnitude;
    }
    n = digitsReversed(digits, magnitude);
    while (n != 0U) {
        out[pos++] = digits[--n];
    }

    out[pos++] = ';';
    out[pos++] = '\n';
    out[pos] = '\0';
    return pos;
}

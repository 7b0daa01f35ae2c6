#include "decimal_scan.h"

namespace {

bool isSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

bool scanDecimal(const volatile char* text, std::size_t room, std::int32_t& value)
{
    // One past INT32_MAX: the magnitude of INT32_MIN, and the point where counting can stop.
    constexpr std::uint32_t kLimit = 0x80000000U;
    std::size_t i = 0;
    while (i < room && isSpace(text[i])) {
        i = i + 1U;
    }
    bool negative = false;
    if (i < room && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        i = i + 1U;
    }
    if (i >= room || !isDigit(text[i])) {
        return false;
    }
    std::uint32_t magnitude = 0;
    for (; i < room && isDigit(text[i]); i = i + 1U) {
        const std::uint32_t digit = static_cast<std::uint32_t>(text[i] - '0');
        magnitude = magnitude > (kLimit - digit) / 10U ? kLimit : magnitude * 10U + digit;
    }
    if (negative) {
        value = magnitude >= kLimit ? INT32_MIN : -static_cast<std::int32_t>(magnitude);
    } else {
        value = magnitude >= kLimit ? INT32_MAX : static_cast<std::int32_t>(magnitude);
    }
    return true;
}

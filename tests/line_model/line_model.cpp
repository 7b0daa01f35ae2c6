#include "line_model.h"

#include <cmath>
#include <cstdio>
#include <numbers>

namespace fuzz {

void LineModel::receive(char byte)
{
    ring[static_cast<std::size_t>(head)] = byte;
    head = (head + 1) & 63;
}

LineModel::LineStep LineModel::lineStep() const
{
    LineStep step;
    step.snapshot = head;
    if (head <= 0) {
        return step;
    }
    const char last = ring[static_cast<std::size_t>(head - 1)];
    if (last != '\r' && last != '\n') {
        return step;
    }
    step.handled = true;
    for (std::int32_t i = 0; i < head - 1 && ring[static_cast<std::size_t>(i)] != '\0'; ++i) {
        step.line.push_back(ring[static_cast<std::size_t>(i)]);
    }
    return step;
}

std::optional<std::int64_t> scanNumber(const std::string& text)
{
    std::size_t i = 0;
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; };
    while (i < text.size() && space(text[i])) {
        ++i;
    }
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    if (i >= text.size() || text[i] < '0' || text[i] > '9') {
        return std::nullopt;
    }
    std::int64_t n = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        n = n > 10'000'000'000LL ? n : n * 10 + (text[i] - '0');
    }
    return negative ? -n : n;
}

void LineModel::interpret(LineStep& step)
{
    const std::string& l = step.line;
    auto starts = [&l](const char* keyword) { return l.rfind(keyword, 0) == 0; };
    if (starts("adc")) {
        mode = Mode::Adc;
        counting = true;
        everStarted = true;
    } else if (starts("tim_rst")) {
        step.zeroCount = everStarted;
    } else if (starts("stop")) {
        mode = Mode::Off;
        counting = false;
    } else if (starts("start")) {
        mode = Mode::Table;
        counting = true;
        everStarted = true;
    } else if (starts("fvz=")) {
        const auto n = scanNumber(l.substr(4));
        if (n && *n >= 1 && *n <= 500) {
            sampleArr = static_cast<std::uint32_t>(1000 / *n - 1);
            step.restartSample = true;
        }
    } else if (starts("fper=")) {
        const auto n = scanNumber(l.substr(5));
        if (n && *n >= 1 && *n <= 10) {
            tablePsc = static_cast<std::uint32_t>(15625 / *n);
        }
    }
}

void LineModel::finishLine(const LineStep& step)
{
    if (!step.handled) {
        return;
    }
    const std::int32_t behind = (head - step.snapshot) & 63;
    std::array<char, 64> next{};
    for (std::int32_t i = 0; i < behind; ++i) {
        next[static_cast<std::size_t>(i)] = ring[static_cast<std::size_t>((step.snapshot + i) & 63)];
    }
    ring = next;
    head = behind;
}

bool sampleArrAllowed(std::uint32_t arr)
{
    static const std::array<bool, 1000> allowed = [] {
        std::array<bool, 1000> a{};
        a[99] = true;
        for (std::uint32_t n = 1; n <= 500; ++n) {
            a[1000 / n - 1] = true;
        }
        return a;
    }();
    return arr < allowed.size() && allowed[arr];
}

bool tablePscAllowed(std::uint32_t psc)
{
    if (psc == 15624) {
        return true;
    }
    for (std::uint32_t n = 1; n <= 10; ++n) {
        if (psc == 15625 / n) {
            return true;
        }
    }
    return false;
}

std::string recordText(std::uint32_t count, std::int32_t value)
{
    char text[64];
    const int n = std::snprintf(text, sizeof text, "%4d.%04d, %d;\n", static_cast<int>(count / 10000),
                                static_cast<int>(count % 10000), static_cast<int>(value));
    return std::string(text, static_cast<std::size_t>(n));
}

std::int32_t sineEntry(std::uint32_t index)
{
    return static_cast<std::int32_t>(std::lround(4095.0 * std::sin(2.0 * std::numbers::pi * index / 1024.0)));
}

}  // namespace fuzz

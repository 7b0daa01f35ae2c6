#pragma once
// The 1024-point sine table, computed by the compiler so that the image carries only the
// finished integers and no floating-point code runs on the device.
#include <array>
#include <cstdint>

namespace sine_table {

constexpr int kPoints = 1024;
constexpr int kQuarter = kPoints / 4;
constexpr double kAmplitude = 4095.0;
constexpr double kPi = 3.14159265358979323846;

// Taylor series; on |x| <= pi/4 twelve terms are exact to double precision.
constexpr double sinSeries(double x)
{
    double term = x;
    double sum = x;
    for (int k = 1; k < 12; ++k) {
        term = -term * x * x / static_cast<double>((2 * k) * (2 * k + 1));
        sum += term;
    }
    return sum;
}

constexpr double cosSeries(double x)
{
    double term = 1.0;
    double sum = 1.0;
    for (int k = 1; k < 12; ++k) {
        term = -term * x * x / static_cast<double>((2 * k - 1) * (2 * k));
        sum += term;
    }
    return sum;
}

// 4095 sin(2 pi k / 1024) for k in 0..256, rounded to nearest. The second half of the quarter
// is taken as a cosine so that the series argument never exceeds pi/4.
constexpr std::int32_t quarterEntry(int k)
{
    const double s =
        k <= kQuarter / 2 ? sinSeries(kPi * k / (kPoints / 2)) : cosSeries(kPi * (kQuarter - k) / (kPoints / 2));
    return static_cast<std::int32_t>(kAmplitude * s + 0.5);
}

// The full period from one quarter, so the table has the sine's symmetries exactly.
constexpr std::array<std::int32_t, kPoints> make()
{
    std::array<std::int32_t, kPoints> table{};
    for (int i = 0; i < kPoints; ++i) {
        const int quadrant = i / kQuarter;
        const int offset = i % kQuarter;
        switch (quadrant) {
        case 0: table[i] = quarterEntry(offset); break;
        case 1: table[i] = quarterEntry(kQuarter - offset); break;
        case 2: table[i] = -quarterEntry(offset); break;
        default: table[i] = -quarterEntry(kQuarter - offset); break;
        }
    }
    return table;
}

}  // namespace sine_table

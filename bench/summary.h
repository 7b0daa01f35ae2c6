// Minimum, median and maximum of a set of measurements.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace f401bench {

struct Summary {
    std::size_t count = 0;
    double min = 0;
    double median = 0;  // the middle value; the mean of the two middle values for an even count
    double max = 0;
};

Summary summarize(std::vector<double> values);

}  // namespace f401bench

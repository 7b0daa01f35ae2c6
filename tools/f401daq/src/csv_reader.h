// Checks a capture's CSV before it goes to gnuplot: the header names the columns, every row
// has numbers in all of them. Errors name the file and the line.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace f401daq {

struct CsvShape {
    std::vector<std::string> columns;
    int time_column = 0;   // 1-based, as gnuplot counts
    int value_column = 0;
    int volts_column = 0;  // 0 when the capture was not in ADC mode
    std::size_t rows = 0;
};

// Throws std::runtime_error when the file cannot be read or is not a capture's CSV.
CsvShape read_csv_shape(const std::string& path);

}  // namespace f401daq

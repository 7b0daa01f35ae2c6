// Checks a capture's CSV before it goes to gnuplot: the header names the columns, every row
// has numbers in all of them. Errors name the file and the line.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace f401daq {

struct CsvShape {
    std::vector<std::string> columns;
    int time_column = 0;  // 1-based, as gnuplot counts
    int value_column = 0;
    int volts_column = 0;  // 0 when the capture was not in ADC mode
    std::size_t rows = 0;
};

// Throws std::runtime_error when the file cannot be read or is not a capture's CSV: a field
// that is not a finite number (nan, inf) is refused with its line. Lines may end in CR LF.
CsvShape read_csv_shape(const std::string& path);

// Text from a file, for a message: control bytes and bytes above 0x7e escaped as \xNN, cut to
// `max` characters.
std::string excerpt(std::string_view text, std::size_t max = 40);

}  // namespace f401daq

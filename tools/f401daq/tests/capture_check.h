// Reading back what a capture produced: the CSV rows and the figures of its summary.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace f401daq::test {

struct CsvData {
    std::string header;
    std::vector<std::vector<double>> rows;
    bool well_formed = true;  // every row has as many numeric fields as the header
    std::string problem;
};

CsvData read_csv(const std::string& path);
// True when device time (column 0) never goes backwards.
bool device_time_monotonic(const CsvData& csv);

struct Summary {
    std::int64_t records = -1, expected = -1, gaps = -1, missing = -1, malformed = -1, reconnects = -1;
};
// Picks the figures out of the summary that capture prints on standard error.
Summary parse_summary(const std::string& err);

bool is_png(const std::string& path);

}  // namespace f401daq::test

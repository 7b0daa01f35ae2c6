#include "capture_check.h"

#include "tool_runner.h"

#include <cstdlib>
#include <regex>
#include <sstream>

namespace f401daq::test {

CsvData read_csv(const std::string& path)
{
    CsvData d;
    auto lines = split_lines(read_file(path));
    if (lines.empty()) {
        d.well_formed = false;
        d.problem = "no header";
        return d;
    }
    d.header = lines[0];
    std::size_t columns = 1;
    for (char c : d.header) {
        columns += c == ',' ? 1 : 0;
    }
    for (std::size_t i = 1; i < lines.size(); ++i) {
        std::vector<double> row;
        std::stringstream ss(lines[i]);
        std::string field;
        while (std::getline(ss, field, ',')) {
            char* end = nullptr;
            double v = std::strtod(field.c_str(), &end);
            if (field.empty() || *end != '\0') {
                d.well_formed = false;
                d.problem = "line " + std::to_string(i + 1) + ": '" + field + "'";
            }
            row.push_back(v);
        }
        if (row.size() != columns) {
            d.well_formed = false;
            d.problem = "line " + std::to_string(i + 1) + " has " + std::to_string(row.size()) + " fields";
        }
        d.rows.push_back(row);
    }
    return d;
}

bool device_time_monotonic(const CsvData& csv)
{
    for (std::size_t i = 1; i < csv.rows.size(); ++i) {
        if (csv.rows[i][0] < csv.rows[i - 1][0]) {
            return false;
        }
    }
    return true;
}

Summary parse_summary(const std::string& err)
{
    Summary s;
    std::smatch m;
    if (std::regex_search(err, m, std::regex(R"(records +(\d+) \(expected (\d+))"))) {
        s.records = std::stoll(m[1]);
        s.expected = std::stoll(m[2]);
    }
    if (std::regex_search(err, m, std::regex(R"(gaps +(\d+) \((\d+) records missing)"))) {
        s.gaps = std::stoll(m[1]);
        s.missing = std::stoll(m[2]);
    }
    if (std::regex_search(err, m, std::regex(R"(malformed +(\d+))"))) {
        s.malformed = std::stoll(m[1]);
    }
    if (std::regex_search(err, m, std::regex(R"(reconnects +(\d+))"))) {
        s.reconnects = std::stoll(m[1]);
    }
    return s;
}

bool is_png(const std::string& path) { return read_file(path).rfind("\x89PNG\r\n\x1a\n", 0) == 0; }

}  // namespace f401daq::test

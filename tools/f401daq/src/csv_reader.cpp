#include "csv_reader.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>

namespace f401daq {

namespace {

std::vector<std::string> split(const std::string& line) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (true) {
        std::size_t comma = line.find(',', start);
        out.push_back(line.substr(start, comma - start));
        if (comma == std::string::npos) {
            return out;
        }
        start = comma + 1;
    }
}

bool is_number(const std::string& s) {
    if (s.empty()) {
        return false;
    }
    char* end = nullptr;
    std::strtod(s.c_str(), &end);
    return end == s.c_str() + s.size();
}

}  // namespace

CsvShape read_csv_shape(const std::string& path) {
    std::ifstream in(path);
    if (!in) {
        throw std::runtime_error("cannot read " + path + ": " + std::strerror(errno));
    }
    CsvShape shape;
    std::string line;
    if (!std::getline(in, line)) {
        throw std::runtime_error(path + " is empty; it holds no capture");
    }
    shape.columns = split(line);
    for (std::size_t i = 0; i < shape.columns.size(); ++i) {
        const std::string& c = shape.columns[i];
        int col = static_cast<int>(i) + 1;
        if (c == "device_time_s") {
            shape.time_column = col;
        } else if (c == "value") {
            shape.value_column = col;
        } else if (c == "volts") {
            shape.volts_column = col;
        }
    }
    if (shape.time_column == 0 || shape.value_column == 0) {
        throw std::runtime_error(path + " has no device_time_s and value columns in its first line; is it a "
                                 "CSV that f401daq capture wrote?");
    }
    std::size_t lineno = 1;
    while (std::getline(in, line)) {
        ++lineno;
        if (line.empty()) {
            continue;
        }
        auto fields = split(line);
        if (fields.size() != shape.columns.size()) {
            throw std::runtime_error(path + " line " + std::to_string(lineno) + ": " + std::to_string(fields.size()) +
                                     " fields where the header has " + std::to_string(shape.columns.size()));
        }
        for (const auto& f : fields) {
            if (!is_number(f)) {
                throw std::runtime_error(path + " line " + std::to_string(lineno) + ": '" + f + "' is not a number");
            }
        }
        ++shape.rows;
    }
    if (shape.rows == 0) {
        throw std::runtime_error(path + " has a header but no records to plot");
    }
    return shape;
}

}  // namespace f401daq

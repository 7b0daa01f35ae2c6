#include "capture/csv_reader.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>

namespace f401daq {

namespace {

std::vector<std::string> split(const std::string& line)
{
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

// A finite number as a capture writes it: no "nan", "inf", hex floats or blanks around it.
bool is_number(const std::string& s)
{
    if (s.empty() || s.find_first_not_of("+-.0123456789eE") != std::string::npos) {
        return false;
    }
    char* end = nullptr;
    double v = std::strtod(s.c_str(), &end);
    return end == s.c_str() + s.size() && std::isfinite(v);
}

// "nan", "inf", "1e999": a number, but none that a plot can draw.
bool is_non_finite(const std::string& s)
{
    char* end = nullptr;
    double v = std::strtod(s.c_str(), &end);
    return !s.empty() && end == s.c_str() + s.size() && !std::isfinite(v);
}

// A line of a file written on Windows ends in CR LF: the CR is not part of the last field.
void drop_cr(std::string& line)
{
    if (!line.empty() && line.back() == '\r') {
        line.pop_back();
    }
}

}  // namespace

std::string excerpt(std::string_view text, std::size_t max)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (out.size() >= max) {
            out += "...";
            break;
        }
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '\\') {
            out += "\\\\";
        } else if (c < 0x20 || c >= 0x7f) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\x%02x", c);
            out += esc;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

CsvShape read_csv_shape(const std::string& path)
{
    std::ifstream in(path);
    if (!in) {
        throw std::runtime_error("cannot read " + path + ": " + std::strerror(errno));
    }
    CsvShape shape;
    std::string line;
    if (!std::getline(in, line)) {
        throw std::runtime_error(path + " is empty; it holds no capture");
    }
    drop_cr(line);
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
        throw std::runtime_error(path +
                                 " has no device_time_s and value columns in its first line; is it a "
                                 "CSV that f401daq capture wrote?");
    }
    std::size_t lineno = 1;
    while (std::getline(in, line)) {
        ++lineno;
        drop_cr(line);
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
                // gnuplot would leave such a point out, or draw nothing at all.
                std::string what = is_non_finite(f) ? "is not a finite number" : "is not a number";
                throw std::runtime_error(path + " line " + std::to_string(lineno) + ": '" + excerpt(f) + "' " + what);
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

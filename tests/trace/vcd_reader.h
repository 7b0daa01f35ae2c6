// A strict reader of the dumps f401emu writes, for the tests: the declarations of one module,
// then time steps whose times only increase, each change to a declared variable with a value
// of its width. Anything else (a cut line, an unknown code, time going back) is an error.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace f401trace {

struct VcdChange {
    std::uint64_t t;
    std::uint32_t value;
};

struct VcdDump {
    std::string timescale;
    std::string module;
    std::map<std::string, unsigned> widths;                 // by name
    std::map<std::string, std::uint32_t> initial;           // $dumpvars
    std::map<std::string, std::vector<VcdChange>> changes;  // by name, in time order
    std::vector<std::string> order;                         // names as declared
    std::uint64_t end = 0;                                  // the last timestamp

    // Times the variable changed to `value`.
    std::vector<std::uint64_t> edges(const std::string& name, std::uint32_t value) const;
};

// Throws std::runtime_error with the line number and what is wrong.
VcdDump parse_vcd(const std::string& text);

}  // namespace f401trace

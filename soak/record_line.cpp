#include "record_line.h"

#include "protocol/record.h"

#include <algorithm>

namespace soak {

std::optional<RecordLine> parseRecordLine(std::string_view line)
{
    if (line.empty() || line.back() != '\n') {
        return std::nullopt;
    }
    line.remove_suffix(1);
    // Both modes: the soak switches between ADC and table mode at random.
    const auto r = f401daq::parse_record(line, f401daq::ValueRange::Signed);
    if (!r) {
        return std::nullopt;
    }
    return RecordLine{static_cast<std::uint32_t>(r->ticks), r->value};
}

bool looksMixed(std::string_view line)
{
    return std::count(line.begin(), line.end(), '.') > 1 || std::count(line.begin(), line.end(), ';') > 1 ||
           std::count(line.begin(), line.end(), ',') > 1 || line.size() > 18;
}

}  // namespace soak

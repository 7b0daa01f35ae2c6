#include "report.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <stdexcept>

namespace f401emu {

const char* run_end_name(RunEnd end)
{
    switch (end) {
    case RunEnd::StopAfter: return "stop-after";
    case RunEnd::Signal: return "signal";
    case RunEnd::OutputClosed: return "output-closed";
    case RunEnd::StrictViolation: return "strict-violation";
    case RunEnd::Halted: return "halted";
    case RunEnd::Killed: return "debugger-kill";
    case RunEnd::TraceFailed: return "trace-failed";
    case RunEnd::RecordFailed: return "record-failed";
    }
    return "unknown";
}

std::string report_json(const RunSummary& s)
{
    using nlohmann::ordered_json;
    const double seconds = static_cast<double>(s.cycles) / static_cast<double>(kHsiHz);
    ordered_json j;
    j["image"] = s.image;
    j["stop_reason"] = run_end_name(s.end);
    j["failure"] = s.failure;
    j["simulated_seconds"] = seconds;
    j["simulated_cycles"] = s.cycles;
    j["instructions"] = s.instructions;
    j["idle_cycles"] = s.idle_cycles;
    j["pc"] = hex32(s.pc);
    j["symbol"] = s.symbol ? ordered_json(*s.symbol) : ordered_json(nullptr);
    j["symbol_offset"] = s.symbol_offset;
    j["primask"] = s.primask ? 1 : 0;
    j["ipsr"] = s.ipsr;
    j["bytes_sent"] = s.bytes_sent;
    j["bytes_received"] = s.bytes_received;
    const auto accesses = [](const std::vector<UnclaimedAccess>& all) {
        ordered_json list = ordered_json::array();
        for (std::size_t i = 0; i < all.size() && i < kReportedUnclaimedLimit; ++i) {
            const UnclaimedAccess& a = all[i];
            list.push_back({{"address", hex32(a.addr)},
                            {"pc", hex32(a.pc)},
                            {"size", a.size},
                            {"access", a.write ? "write" : "read"},
                            {"value", hex32(a.value)},
                            {"cycle", a.when},
                            {"count", a.count},
                            {"by_dma", a.by_dma},
                            {"register", a.reg},
                            {"note", a.note}});
        }
        return list;
    };
    j["unclaimed_count"] = s.unclaimed.size();
    j["unclaimed"] = accesses(s.unclaimed);
    j["unclocked_count"] = s.unclocked.size();
    j["unclocked"] = accesses(s.unclocked);
    j["unsupported_count"] = s.unsupported.size();
    j["unsupported"] = accesses(s.unsupported);
    ordered_json unmodelled = ordered_json::array();
    for (std::size_t i = 0; i < s.unmodelled.size() && i < kReportedUnclaimedLimit; ++i) {
        const UnmodelledUse& u = s.unmodelled[i];
        unmodelled.push_back(
            {{"peripheral", u.peripheral}, {"feature", u.feature}, {"pc", hex32(u.pc)}, {"cycle", u.when}});
    }
    j["unmodelled_count"] = s.unmodelled.size();
    j["unmodelled"] = std::move(unmodelled);
    j["wall_seconds"] = s.wall_seconds;
    j["simulated_seconds_per_wall_second"] =
        s.wall_seconds > 0 ? ordered_json(seconds / s.wall_seconds) : ordered_json(nullptr);
    return j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

void write_report(const std::string& path, const RunSummary& summary)
{
    const std::string text = report_json(summary);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (out) {
        out << text;
        out.close();
    }
    if (!out) {
        throw std::runtime_error("cannot write the report '" + path + "': " + std::strerror(errno));
    }
}

}  // namespace f401emu

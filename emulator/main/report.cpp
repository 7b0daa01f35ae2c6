#include "report.h"

#include "sim/time_units.h"
#include "stop_signals.h"
#include "trace/output_file.h"

#include <nlohmann/json.hpp>

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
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
    const double seconds = to_seconds(s.time);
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
    j["nucleo"] = {{"ld2_lit", s.ld2_lit},
                   {"ld2_switch_ons", s.ld2_switch_ons},
                   {"ld2_lit_seconds", s.ld2_lit_seconds},
                   {"b1_pressed", s.b1_pressed},
                   {"b1_presses", s.b1_presses}};
    const auto accesses = [](const std::vector<UnclaimedAccess>& all) {
        ordered_json list = ordered_json::array();
        for (std::size_t i = 0; i < all.size() && i < kReportedUnclaimedLimit; ++i) {
            const UnclaimedAccess& a = all[i];
            list.push_back({{"address", hex32(a.addr)},
                            {"pc", hex32(a.pc)},
                            {"size", a.size},
                            {"access", a.write ? "write" : "read"},
                            {"value", hex32(a.value)},
                            {"time_s", to_seconds(a.when)},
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
        unmodelled.push_back({{"peripheral", u.peripheral},
                              {"feature", u.feature},
                              {"pc", hex32(u.pc)},
                              {"time_s", to_seconds(u.when)}});
    }
    j["unmodelled_count"] = s.unmodelled.size();
    j["unmodelled"] = std::move(unmodelled);
    j["engine"] = {{"version", s.engine_version}, {"mode", s.engine_mode}, {"why_not", s.engine_why_not}};
    static constexpr const char* kSources[] = {"HSI", "HSE", "PLL", "none"};
    j["clocks"] = {
        {"hclk_hz", s.hclk_hz},
        {"sysclk_source", kSources[s.sysclk_source < 3 ? s.sysclk_source : 3]},
        {"flash_wait_states", s.flash_wait_states},
        {"flash_prefetch", s.flash_prefetch},
        {"flash_icache", s.flash_icache},
        {"flash_dcache", s.flash_dcache},
        // The bound of the cycle model: no fetch or load from flash is charged a wait state.
        {"flash_fetch_timing",
         "not charged: every flash access costs what a zero-wait-state access costs, whatever LATENCY, "
         "prefetch and the caches say (the chip is slower with wait states and the caches off)"},
    };
    ordered_json core_clocks = ordered_json::array();
    for (const Cpu::ClockUse& u : s.core_clocks) {
        core_clocks.push_back({{"hz", u.hz}, {"seconds", to_seconds(u.time)}, {"cycles", u.cycles}});
    }
    j["core_clocks"] = core_clocks;
    j["low_power"] = {{"sleep_s", to_seconds(s.sleep_time)}, {"stop_s", to_seconds(s.stop_time)}, {"standby_s", 0.0}};
    // RCC_CSR's flags by name: PORRSTF, BORRSTF, PINRSTF, SFTRSTF, IWDGRSTF, WWDGRSTF, LPWRRSTF.
    static constexpr const char* kResetKeys[] = {"power_on", "brownout", "pin",      "software",
                                                 "iwdg",     "wwdg",     "low_power"};
    ordered_json resets = ordered_json::object();
    for (std::size_t c = 0; c < s.resets.size(); ++c) {
        resets[kResetKeys[c]] = s.resets[c];
    }
    j["resets"] = std::move(resets);
    j["wall_seconds"] = s.wall_seconds;
    j["simulated_seconds_per_wall_second"] =
        s.wall_seconds > 0 ? ordered_json(seconds / s.wall_seconds) : ordered_json(nullptr);
    return j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

void write_report(const std::string& path, const RunSummary& summary)
{
    const std::string text = report_json(summary);
    const auto fail = [&](const std::string& why, bool earlier) {
        throw std::runtime_error("cannot write the report '" + path + "': " + why +
                                 (earlier ? " (the earlier report is left as it was)" : ""));
    };
    std::unique_ptr<OutputFile> file;
    try {
        // A FIFO nobody reads is waited for until the run is stopped by a signal.
        file = std::make_unique<OutputFile>(path, "the report", nullptr, stop_requested);
    } catch (const std::exception& e) {
        const std::string what = e.what();
        const auto colon = what.find("': ");
        fail(colon == std::string::npos ? what : what.substr(colon + 3), false);
    }
    const char* data = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        const ssize_t n = ::write(file->fd(), data, left);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            const std::string why = n < 0 ? std::strerror(errno) : "the file takes no more bytes";
            file->discard();
            fail(why, file->had_earlier());
        }
        data += n;
        left -= static_cast<std::size_t>(n);
    }
    std::string why;
    if (!file->commit(why)) {
        file->discard();
        fail(why, file->had_earlier());
    }
}

}  // namespace f401emu

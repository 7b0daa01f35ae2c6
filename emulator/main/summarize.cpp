// The report's figures, read from the board at the stop.
#include "report.h"

#include "board/peripheral_set.h"
#include "core/engine_mode.h"
#include "sim/time_units.h"

namespace f401emu {

RunSummary summarize(Board& board, const std::string& image, RunEnd end, double wall_seconds)
{
    RunSummary s;
    Cpu& cpu = board.cpu();
    s.image = image;
    s.end = end;
    s.failure = board.failure();
    s.time = board.now();
    s.cycles = cpu.core_cycles();
    s.instructions = cpu.stats().instructions;
    s.idle_cycles = cpu.stats().idle_cycles;
    s.pc = cpu.pc();
    if (const auto sym = cpu.symbol_at(s.pc)) {
        s.symbol = sym->name;
        // Thumb function symbols carry bit 0 set; the offset is from the first instruction.
        s.symbol_offset = s.pc - (sym->addr & ~1u);
    }
    s.primask = cpu.primask();
    s.ipsr = cpu.ipsr();
    s.bytes_sent = board.bytes_sent();
    s.bytes_received = board.bytes_received();
    const NucleoParts& parts = board.peripherals().nucleo();
    s.ld2_lit = parts.led_lit();
    s.ld2_switch_ons = parts.led_switch_ons();
    s.ld2_lit_seconds = to_seconds(parts.led_lit_time(board.now()));
    s.b1_pressed = parts.button_pressed();
    s.b1_presses = parts.button_presses();
    s.unclaimed = board.unclaimed();
    s.unclocked = board.unclocked();
    s.unsupported = board.unsupported();
    s.unmodelled = board.unmodelled();
    s.wall_seconds = wall_seconds;
    s.core_clocks = cpu.core_clock_use();
    s.sleep_time = cpu.stats().sleep_time;
    s.stop_time = cpu.stats().stop_time;
    for (std::size_t c = 0; c < s.resets.size(); ++c) {
        s.resets[c] = board.resets(static_cast<ResetCause>(c));
    }
    const EngineMode mode = engine_mode();
    s.engine_version = mode.engine_version;
    s.engine_mode = mode.mode();
    s.engine_why_not = mode.mode() == "patched" ? ""
                       : mode.layout_refused    ? "the engine's CPU object is not laid out as the patches expect"
                                                : mode.why_not;
    PeripheralSet& p = board.peripherals();
    s.hclk_hz = p.rcc().hclk_hz();
    s.sysclk_source = p.rcc().system_clock_source();
    s.flash_wait_states = p.flash().wait_states();
    const std::uint32_t acr = p.flash().debug_acr();
    s.flash_prefetch = (acr & FlashInterface::ACR_PRFTEN) != 0;
    s.flash_icache = (acr & FlashInterface::ACR_ICEN) != 0;
    s.flash_dcache = (acr & FlashInterface::ACR_DCEN) != 0;
    return s;
}

}  // namespace f401emu

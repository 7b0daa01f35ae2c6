#include "board_target.h"

#include "board/board.h"
#include "board/peripheral_set.h"
#include "debug_writes.h"
#include "sim/time_units.h"
#include "target_description.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace f401emu::gdb {

namespace {

bool in_peripherals(std::uint32_t a) { return a >= 0x40000000u && a < 0x60000000u; }
// What the board's models answer besides the peripheral region: system memory, DBGMCU.
bool board_answers(std::uint32_t a) { return in_peripherals(a) || SystemMemory::holds(a) || block_at(a) != nullptr; }
bool in_ppb(std::uint32_t a) { return a >= 0xE0000000u && a < 0xE0100000u; }

// A move through history that could not be made (the history's board failed to boot): the
// debugger sees a fault stop where the board stands, and the message.
template <class Move>
HistoryStop guarded(ReverseExecution& history, Move move)
{
    try {
        return move();
    } catch (const std::exception& e) {
        history.leave_past();
        HistoryStop h;
        h.stop.kind = DebugStop::Kind::Fault;
        h.stop.message = std::string("reverse execution failed: ") + e.what();
        return h;
    }
}

}  // namespace

BoardTarget::BoardTarget(Board& board) : board_(board), debug_(board.cpu().debug())
{
    board_.cpu().stop_at_reset(true);  // a probe sees the core halt at the reset handler
}

Board& BoardTarget::shown() { return history_ != nullptr ? history_->view() : board_; }
CpuDebug& BoardTarget::shown_debug() { return shown().cpu().debug(); }

bool BoardTarget::read_register(std::size_t n, std::uint64_t& value)
{
    if (n >= register_count()) {
        return false;
    }
    const RegisterInfo& r = registers()[n];
    CpuDebug& d = shown_debug();
    value = r.source == RegisterSource::Double ? d.fp_double(r.index) : d.reg(static_cast<DebugRegister>(r.index));
    return true;
}

bool debug_write_register(Board& board, std::size_t n, std::uint64_t value)
{
    if (n >= register_count()) {
        return false;
    }
    const RegisterInfo& r = registers()[n];
    CpuDebug& d = board.cpu().debug();
    if (r.source == RegisterSource::Double) {
        d.set_fp_double(r.index, value);
    } else {
        d.set_reg(static_cast<DebugRegister>(r.index), static_cast<std::uint32_t>(value));
    }
    return true;
}

bool BoardTarget::write_register(std::size_t n, std::uint64_t value)
{
    if (n >= register_count()) {
        return false;
    }
    if (history_ != nullptr) {
        if (history_->in_past()) {
            return false;  // the past is read-only: a change there would rewrite what came after
        }
        history_->note_register(board_.now(), n, value);
    }
    return debug_write_register(board_, n, value);
}

bool BoardTarget::read_byte(std::uint32_t addr, std::uint8_t& out)
{
    Board& b = shown();
    if (b.cpu().read_mem(addr, &out, 1)) {
        return true;
    }
    const std::uint32_t word = addr & ~3u;
    if (word != cached_word_addr_) {
        std::uint32_t v = 0;
        bool ok = false;
        if (board_answers(word)) {
            ok = b.peripherals().debug_read(word, 4, v);
            if (!ok) {
                // A register narrower than a word: as the bus would read it.
                std::uint32_t half = 0;
                const std::uint32_t h = addr & ~1u;
                if (b.peripherals().debug_read(h, 2, half)) {
                    v = half << (8 * (h - word));
                    ok = true;
                } else if (b.peripherals().debug_read(addr, 1, half)) {
                    v = half << (8 * (addr - word));
                    ok = true;
                }
                if (ok) {
                    out = static_cast<std::uint8_t>(v >> (8 * (addr - word)));
                    return true;  // not cached: only part of the word was read
                }
            }
        } else if (in_ppb(word)) {
            ok = b.cpu().read_mem(word, &v, 4);
        }
        if (!ok) {
            return false;
        }
        cached_word_addr_ = word;
        cached_word_ = v;
    }
    out = static_cast<std::uint8_t>(cached_word_ >> (8 * (addr - word)));
    return true;
}

bool BoardTarget::read_memory(std::uint32_t addr, std::size_t len, std::string& out)
{
    Board& b = shown();
    out.assign(len, '\0');
    if (len == 0 || b.cpu().read_mem(addr, out.data(), len)) {
        return true;
    }
    if (std::uint64_t{addr} + len > 0x100000000ull) {
        return false;
    }
    cached_word_addr_ = 1;  // never a word address
    for (std::size_t i = 0; i < len; ++i) {
        std::uint8_t b = 0;
        if (!read_byte(addr + static_cast<std::uint32_t>(i), b)) {
            return false;
        }
        out[i] = static_cast<char>(b);
    }
    return true;
}

bool BoardTarget::write_memory(std::uint32_t addr, std::string_view bytes)
{
    if (history_ != nullptr) {
        if (history_->in_past()) {
            return false;  // the past is read-only
        }
        history_->note_memory(board_.now(), addr, bytes);
    }
    return debug_write_memory(board_, addr, bytes);
}

bool debug_write_memory(Board& b, std::uint32_t addr, std::string_view bytes)
{
    // Flash (as a probe's flash loader writes it), its alias, SRAM and the core's registers.
    if (b.cpu().write_mem(addr, bytes.data(), bytes.size())) {
        return true;
    }
    if (!in_peripherals(addr) || std::uint64_t{addr} + bytes.size() > 0x60000000ull) {
        return false;
    }
    // Peripheral registers in the widest access the alignment allows.
    std::size_t i = 0;
    while (i < bytes.size()) {
        const std::uint32_t a = addr + static_cast<std::uint32_t>(i);
        const std::size_t left = bytes.size() - i;
        const unsigned size = (a % 4 == 0 && left >= 4) ? 4 : (a % 2 == 0 && left >= 2) ? 2 : 1;
        std::uint32_t v = 0;
        std::memcpy(&v, bytes.data() + i, size);
        if (!b.peripherals().debug_write(a, size, v)) {
            return false;
        }
        i += size;
    }
    return true;
}

bool BoardTarget::breakpoint(bool insert, std::uint32_t addr)
{
    const bool ok = insert ? debug_.add_breakpoint(addr) : debug_.remove_breakpoint(addr);
    note_point(ok, insert, DebugPoint{false, addr, 0, WatchKind::Write});
    return ok;
}

bool BoardTarget::watchpoint(bool insert, std::uint32_t addr, std::uint32_t len, WatchKind kind)
{
    const bool ok = insert ? debug_.add_watchpoint(addr, len, kind) : debug_.remove_watchpoint(addr, len, kind);
    note_point(ok, insert, DebugPoint{true, addr, len, kind});
    return ok;
}

void BoardTarget::note_point(bool ok, bool insert, const DebugPoint& p)
{
    const auto it = std::find(points_.begin(), points_.end(), p);
    if (insert && ok && it == points_.end()) {
        points_.push_back(p);
    } else if (!insert && it != points_.end()) {
        points_.erase(it);
    } else {
        return;
    }
    if (history_ != nullptr) {
        history_->points_changed(points_);
    }
}

bool BoardTarget::set_chip_limits(bool on)
{
    debug_.set_chip_limits(on);
    return true;
}

std::string BoardTarget::limits_text()
{
    char text[200];
    if (debug_.chip_limits()) {
        std::snprintf(text, sizeof text,
                      "the chip's limits: %zu breakpoints in flash (any number in SRAM, up to %zu in all), "
                      "%zu watchpoints",
                      CpuDebug::kChipCodeBreakpoints, CpuDebug::kMaxBreakpoints, CpuDebug::kChipWatchpoints);
    } else {
        std::snprintf(text, sizeof text,
                      "the emulator's limits: %zu breakpoints, %zu watchpoints (more than the chip has: "
                      "a session may fail on the board)",
                      CpuDebug::kMaxBreakpoints, CpuDebug::kMaxWatchpoints);
    }
    return text;
}

DebugStop BoardTarget::step()
{
    halted_ = true;
    if (locked_) {
        return lockup_;
    }
    if (history_ != nullptr && history_->in_past()) {
        release_hold();
        return guarded(*history_, [&] { return history_->step_forward(points_); }).stop;
    }
    if (history_ != nullptr) {
        history_->note_step(board_.now());  // a step is part of the run: the history steps there too
    }
    if (!holding_) {
        debug_.hold_instruction_hook(true);  // a run of steps drops the code's translations once
        holding_ = true;
    }
    DebugStop stop = debug_.step();
    if (board_.cpu().locked_up()) {
        lock_up(stop);
    }
    return stop;
}

void BoardTarget::lock_up(DebugStop stop)
{
    stop.kind = DebugStop::Kind::Fault;
    lockup_ = std::move(stop);
    locked_ = true;
    halted_ = true;
}

std::optional<HistoryStop> BoardTarget::reverse_step()
{
    if (history_ == nullptr) {
        return std::nullopt;
    }
    halted_ = true;
    release_hold();
    return guarded(*history_, [&] { return history_->step_back(points_); });
}

std::optional<HistoryStop> BoardTarget::reverse_continue()
{
    if (history_ == nullptr) {
        return std::nullopt;
    }
    halted_ = true;
    release_hold();
    return guarded(*history_, [&] { return history_->continue_back(points_); });
}

std::optional<DebugStop> BoardTarget::run_in_past()
{
    if (history_ == nullptr || !history_->in_past()) {
        return std::nullopt;
    }
    release_hold();
    std::optional<HistoryStop> stop;
    try {
        stop = history_->continue_forward(points_);
    } catch (const std::exception& e) {
        history_->leave_past();
        stop = HistoryStop{};
        stop->stop.kind = DebugStop::Kind::Fault;
        stop->stop.message = std::string("reverse execution failed: ") + e.what();
    }
    if (stop) {
        halted_ = true;
        return stop->stop;
    }
    return std::nullopt;  // back in the present: the live board runs on
}

std::string BoardTarget::history_text()
{
    return history_ != nullptr ? history_->where_text() : "this board keeps no history";
}

// The steps are over: runs go without the per-instruction call again (a run with it held
// would stop at other boundaries than the history's runs).
void BoardTarget::release_hold()
{
    if (holding_) {
        debug_.hold_instruction_hook(false);
        holding_ = false;
    }
}

void BoardTarget::resume()
{
    release_hold();
    halted_ = false;
}

bool BoardTarget::reset()
{
    if (history_ != nullptr) {
        if (history_->in_past()) {
            return false;  // it would rewrite what came after
        }
        history_->note_reset(board_.now());
    }
    board_.system_reset(ResetCause::Pin);  // NRST, as the probe's reset line pulls it
    locked_ = false;
    lockup_ = {};
    halted_ = true;
    return true;
}

std::string BoardTarget::button(bool press)
{
    if (history_ != nullptr) {
        history_->leave_past();  // pressed in the present, as the next input there
        history_->note_button(board_.now(), press);
    }
    if (press) {
        board_.press_button();
    } else {
        board_.release_button();
    }
    return press ? "B1 pressed (PC13 at ground)" : "B1 released (PC13 pulled up)";
}

std::string BoardTarget::time_text()
{
    Board& b = shown();
    char text[128];
    // The core's cycles: HCLK's, counted across every change of its rate.
    std::snprintf(text, sizeof text, "%.6f s simulated (%llu cycles at %.6g MHz)", to_seconds(b.now()),
                  static_cast<unsigned long long>(b.cpu().core_cycles()), static_cast<double>(b.cpu().core_hz()) / 1e6);
    return text;
}

void BoardTarget::detach()
{
    points_.clear();
    if (history_ != nullptr) {
        history_->leave_past();  // the board runs on from the present
    }
    debug_.clear_all();
    debug_.catch_faults(false);
    resume();
}

void BoardTarget::kill()
{
    killed_ = true;
    halted_ = true;
}

}  // namespace f401emu::gdb

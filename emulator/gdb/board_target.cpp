#include "board_target.h"

#include "board/board.h"
#include "board/peripheral_set.h"
#include "target_description.h"

#include <cstdio>
#include <cstring>

namespace f401emu::gdb {

namespace {

bool in_peripherals(std::uint32_t a) { return a >= 0x40000000u && a < 0x60000000u; }
// What the board's models answer besides the peripheral region: system memory, DBGMCU.
bool board_answers(std::uint32_t a) { return in_peripherals(a) || SystemMemory::holds(a) || block_at(a) != nullptr; }
bool in_ppb(std::uint32_t a) { return a >= 0xE0000000u && a < 0xE0100000u; }

}  // namespace

BoardTarget::BoardTarget(Board& board) : board_(board), debug_(board.cpu().debug()) {}

bool BoardTarget::read_register(std::size_t n, std::uint64_t& value)
{
    if (n >= register_count()) {
        return false;
    }
    const RegisterInfo& r = registers()[n];
    value = r.source == RegisterSource::Double ? debug_.fp_double(r.index)
                                               : debug_.reg(static_cast<DebugRegister>(r.index));
    return true;
}

bool BoardTarget::write_register(std::size_t n, std::uint64_t value)
{
    if (n >= register_count()) {
        return false;
    }
    const RegisterInfo& r = registers()[n];
    if (r.source == RegisterSource::Double) {
        debug_.set_fp_double(r.index, value);
    } else {
        debug_.set_reg(static_cast<DebugRegister>(r.index), static_cast<std::uint32_t>(value));
    }
    return true;
}

bool BoardTarget::read_byte(std::uint32_t addr, std::uint8_t& out)
{
    if (board_.cpu().read_mem(addr, &out, 1)) {
        return true;
    }
    const std::uint32_t word = addr & ~3u;
    if (word != cached_word_addr_) {
        std::uint32_t v = 0;
        bool ok = false;
        if (board_answers(word)) {
            ok = board_.peripherals().debug_read(word, 4, v);
            if (!ok) {
                // A register narrower than a word: as the bus would read it.
                std::uint32_t half = 0;
                const std::uint32_t h = addr & ~1u;
                if (board_.peripherals().debug_read(h, 2, half)) {
                    v = half << (8 * (h - word));
                    ok = true;
                } else if (board_.peripherals().debug_read(addr, 1, half)) {
                    v = half << (8 * (addr - word));
                    ok = true;
                }
                if (ok) {
                    out = static_cast<std::uint8_t>(v >> (8 * (addr - word)));
                    return true;  // not cached: only part of the word was read
                }
            }
        } else if (in_ppb(word)) {
            ok = board_.cpu().read_mem(word, &v, 4);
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
    out.assign(len, '\0');
    if (len == 0 || board_.cpu().read_mem(addr, out.data(), len)) {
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
    // Flash (as a probe's flash loader writes it), its alias, SRAM and the core's registers.
    if (board_.cpu().write_mem(addr, bytes.data(), bytes.size())) {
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
        if (!board_.peripherals().debug_write(a, size, v)) {
            return false;
        }
        i += size;
    }
    return true;
}

bool BoardTarget::breakpoint(bool insert, std::uint32_t addr)
{
    return insert ? debug_.add_breakpoint(addr) : debug_.remove_breakpoint(addr);
}

bool BoardTarget::watchpoint(bool insert, std::uint32_t addr, std::uint32_t len, WatchKind kind)
{
    return insert ? debug_.add_watchpoint(addr, len, kind) : debug_.remove_watchpoint(addr, len, kind);
}

DebugStop BoardTarget::step()
{
    halted_ = true;
    return debug_.step();
}

void BoardTarget::reset()
{
    board_.reset();
    halted_ = true;
}

std::string BoardTarget::time_text()
{
    const Cycle now = board_.now();
    char text[96];
    std::snprintf(text, sizeof text, "%.6f s simulated (%llu cycles at 16 MHz)",
                  static_cast<double>(now) / static_cast<double>(kHsiHz), static_cast<unsigned long long>(now));
    return text;
}

void BoardTarget::detach()
{
    debug_.clear_all();
    debug_.catch_faults(false);
    halted_ = false;
}

void BoardTarget::kill()
{
    killed_ = true;
    halted_ = true;
}

}  // namespace f401emu::gdb

#include "register_block.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

namespace f401emu {

const char* widths_text(Widths w)
{
    switch (w) {
    case Widths::Any: return "bytes, half-words and words";
    case Widths::HalfWordAndWord: return "half-words and words";
    case Widths::Word: return "words only";
    }
    return "no access";
}

RegisterBlock::RegisterBlock(const char* name, std::span<const DeclaredRegister> registers)
    : name_(name), registers_(registers.begin(), registers.end()), values_(registers_.size(), 0)
{
    std::uint32_t end = 0;
    for (const DeclaredRegister& r : registers_) {
        // One past the highest word used: offset 0x8C is word 35, so the index gets 36 entries,
        // holes included.
        end = std::max(end, r.offset / 4 + 1);
    }
    // Index entries are one byte and 0xFF marks a hole, so a table holds at most 254 registers.
    if (registers_.size() >= kNoRegister) {
        throw std::logic_error(std::string(name) + ": too many registers for one block");
    }
    index_.assign(end, kNoRegister);
    for (std::size_t i = 0; i < registers_.size(); ++i) {
        const DeclaredRegister& r = registers_[i];
        if (r.offset % 4 != 0 || index_[r.offset / 4] != kNoRegister) {
            throw std::logic_error(std::string(name) + " " + r.name + ": offset misaligned or declared twice");
        }
        index_[r.offset / 4] = static_cast<std::uint8_t>(i);
    }
    reset_registers();
}

void RegisterBlock::undeclared(std::uint32_t offset) const
{
    throw std::logic_error(std::string(name_) + ": no register declared at offset " + std::to_string(offset));
}

std::string RegisterBlock::register_name(std::uint32_t offset) const
{
    if (const DeclaredRegister* r = register_at(offset)) {
        return std::string(name_) + " " + r->name;
    }
    // Room for the longest case: 4 characters of prefix, 8 hex digits and the terminator make 13.
    char text[16];
    std::snprintf(text, sizeof text, " +0x%03X", static_cast<unsigned>(offset));
    return name_ + std::string(text);
}

void RegisterBlock::reset_registers()
{
    for (std::size_t i = 0; i < registers_.size(); ++i) {
        values_[i] = registers_[i].reset;
    }
}

std::uint32_t RegisterBlock::store(const DeclaredRegister& r, std::uint32_t value, std::uint32_t mask)
{
    std::uint32_t& v = stored(r.offset);
    v = merge(v, value, mask, r.writable);
    // The mask keeps lanes outside the write from counting as zeros written, which would clear
    // their flags.
    v &= ~(~value & mask & r.clear_by_0);
    v &= ~(value & mask & r.clear_by_1);
    return v;
}

void RegisterBlock::read_register(const DeclaredRegister& r, std::uint32_t mask, std::uint32_t& value)
{
    std::uint32_t& v = stored(r.offset);
    // Copied before the clear, so the reader still sees the flags its read removes.
    value = v;
    v &= ~(r.clear_by_read & mask);
}

void RegisterBlock::write_register(const DeclaredRegister& r, std::uint32_t value, std::uint32_t mask)
{
    store(r, value, mask);
}

bool RegisterBlock::read(const DeclaredRegister* r, std::uint32_t offset, unsigned size, std::uint32_t& value)
{
    // The common case of a status register polled by word: its own reader, every lane, no
    // hooks around it; the same as read_lanes() gives.
    if (size == 4 && (offset & 3u) == 0 && r != nullptr && r->on_read != nullptr && !access_hooks_) {
        value = r->on_read(*this, *r, 0xFFFFFFFFu);
        return true;
    }
    return read_lanes(r, offset, size, value, false);
}

bool RegisterBlock::peek(const DeclaredRegister* r, std::uint32_t offset, unsigned size, std::uint32_t& value)
{
    // A status register looked at by word, as the idle watch does: as read_lanes() would.
    if (size == 4 && (offset & 3u) == 0 && r != nullptr && !access_hooks_ &&
        (r->read_effects || r->clear_by_read != 0)) {
        std::uint32_t word = 0;
        if (!peek_register(*r, word)) {
            return false;
        }
        value = word;
        return true;
    }
    return read_lanes(r, offset, size, value, true);
}

bool RegisterBlock::read_lanes(const DeclaredRegister* r, std::uint32_t offset, unsigned size, std::uint32_t& value,
                               bool peek)
{
    const auto lanes = ByteLanes::of(offset, size);
    if (r == nullptr || !lanes) {
        return false;
    }
    if (access_hooks_) {
        before_access();
    }
    std::uint32_t word = 0;
    bool known = true;
    if (peek && (r->read_effects || r->clear_by_read != 0)) {
        known = peek_register(*r, word);
    } else if (r->on_read != nullptr) {
        word = r->on_read(*this, *r, lanes->mask);
    } else if (r->side_effects) {
        read_register(*r, lanes->mask, word);
    } else {
        RegisterBlock::read_register(*r, lanes->mask, word);  // clears nothing: no rc_r bits
    }
    if (access_hooks_) {
        after_access();
    }
    if (known) {
        value = lanes->extract(word);
    }
    return known;
}

bool RegisterBlock::write(const DeclaredRegister* r, std::uint32_t offset, unsigned size, std::uint32_t value)
{
    const auto lanes = ByteLanes::of(offset, size);
    if (r == nullptr || !lanes) {
        return false;
    }
    if (access_hooks_) {
        before_access();
    }
    if (r->on_write != nullptr) {
        r->on_write(*this, *r, lanes->place(value), lanes->mask);
    } else if (r->side_effects) {
        write_register(*r, lanes->place(value), lanes->mask);
    } else {
        store(*r, lanes->place(value), lanes->mask);
    }
    if (access_hooks_) {
        after_access();
    }
    return true;
}

void RegisterBlock::set_clock_enabled(bool on)
{
    // Repeating the current state runs neither hook; a block starts out clocked.
    if (on != clocked_) {
        clock_gate_will_change();
        clocked_ = on;
        clock_changed_gate(on);
    }
}

}  // namespace f401emu

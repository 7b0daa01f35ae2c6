#include "recorder.h"

#include "core/cpu.h"
#include "core/memory_map.h"
#include "core/thumb_decoder.h"
#include "sim/hex.h"
#include "source_map.h"

#include <algorithm>

namespace f401emu::insight {
namespace mm = memory_map;
namespace {

std::uint32_t in_flash(std::uint32_t addr) { return mm::in_boot_alias(addr) ? addr + mm::kFlashBase : addr; }

}  // namespace

BlockExit exit_kind(std::uint16_t hw1, std::uint16_t hw2, bool in_it_block)
{
    const bool wide = (hw1 >> 11) >= 0x1D;
    if (!wide) {
        if ((hw1 & 0xF000) == 0xD000 && ((hw1 >> 8) & 0xF) < 0xE) {
            return BlockExit::Conditional;  // B<c> (T1)
        }
        if ((hw1 & 0xF500) == 0xB100) {
            return BlockExit::Conditional;  // CBZ, CBNZ
        }
        if ((hw1 & 0xFF87) == 0x4780) {
            return BlockExit::Call;  // BLX Rm
        }
    } else if ((hw1 & 0xF800) == 0xF000) {
        if ((hw2 & 0xD000) == 0xD000) {
            return BlockExit::Call;  // BL
        }
        if ((hw2 & 0xD000) == 0x8000 && ((hw1 >> 6) & 0xF) < 0xE) {
            return BlockExit::Conditional;  // B<c> (T3)
        }
    }
    if (in_it_block && (decode_instruction(hw1, hw2).writes & (1u << kRegPc)) != 0) {
        return BlockExit::Conditional;  // a branch, BX, POP {PC} or load of the PC under IT
    }
    return BlockExit::Plain;
}

Recorder::Recorder(const Cpu& cpu, Cycle start, Options opts)
    : cpu_(cpu), opts_(opts), start_(start), end_(start), last_end_(start)
{
}

std::uint32_t Recorder::function_at(std::uint32_t addr)
{
    const auto sym = cpu_.symbol_at(addr);
    const std::uint32_t entry = sym && sym->is_function ? sym->addr : addr;
    auto [it, fresh] = function_by_entry_.emplace(entry, static_cast<std::uint32_t>(functions_.size()));
    if (fresh) {
        const bool named = sym && sym->is_function;
        functions_.push_back({named ? demangle(sym->name) : hex32(addr), named ? sym->name : std::string(), entry});
    }
    return it->second;
}

BlockRecord& Recorder::record(const BlockCode& code, std::uint32_t& slot)
{
    const std::uint32_t addr = in_flash(code.addr);
    // The slot is trusted only for the block it was set for: code outside flash shares one
    // block of the core's, decoded afresh each time.
    if (slot != 0) [[likely]] {
        BlockRecord& known = *by_slot_[slot - 1];
        if (known.addr == addr && known.size == code.size) [[likely]] {
            return known;
        }
    }
    const std::uint64_t key = std::uint64_t{addr} << 32 | code.size;
    auto [it, fresh] = by_place_.emplace(key, static_cast<std::uint32_t>(records_.size() + 1));
    slot = it->second;
    if (!fresh) {
        return records_[slot - 1];
    }
    BlockRecord& r = records_.emplace_back();
    by_slot_.push_back(&r);
    r.addr = addr;
    r.size = code.size;
    r.function = function_at(addr);
    const std::size_t n = code.starts.size();
    r.offsets.reserve(n);
    r.costs.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint32_t next = i + 1 < n ? code.starts[i + 1].cycles_before : code.cycles;
        r.offsets.push_back(code.starts[i].offset);
        r.costs.push_back(static_cast<std::uint16_t>(next - code.starts[i].cycles_before));
    }
    if (n > 0) {
        r.last = addr + code.starts[n - 1].offset;
        std::uint16_t hw[2] = {0, 0};
        cpu_.read_mem(r.last, hw, sizeof hw);
        r.exit = exit_kind(hw[0], hw[1], code.starts[n - 1].in_it_block);
    }
    return r;
}

// A conditional exit went on at `dest`: back to its own fall-through, or elsewhere. A block
// left inside (a fault) did not reach its branch.
void Recorder::resolve(std::uint32_t dest)
{
    BlockRecord& b = *branch_;
    branch_ = nullptr;
    dest = in_flash(dest & ~1u);
    if (dest == b.addr + b.size) {
        ++b.not_taken;
    } else if (!(dest > b.addr && dest < b.addr + b.size)) {
        ++b.taken;
    }
}

std::uint32_t Recorder::edge(std::uint32_t caller, std::uint32_t site, std::uint32_t callee, bool interrupt)
{
    const std::uint64_t key = std::uint64_t{site} << 32 | std::uint64_t{callee} << 1 | (interrupt ? 1 : 0);
    auto [it, fresh] = edge_by_key_.emplace(key, static_cast<std::uint32_t>(edges_.size() + 1));
    if (fresh) {
        edges_.push_back({caller, callee, site, interrupt});
    }
    return it->second;
}

void Recorder::close(const Frame& f, Cycle at)
{
    if (f.edge == 0) {
        return;  // an interrupt whose handler never ran a block
    }
    CallEdge& e = edges_[f.edge - 1];
    e.cycles += at - f.t0;
    e.instructions += instructions_ - f.i0;
}

// The innermost interrupt returns: it and every call made inside it that did not return
// (none, in a handler that returns normally) are closed.
bool Recorder::pop_interrupt(Cycle at)
{
    bool any = false;
    for (const Frame& f : stack_) {
        any = any || f.interrupt;
    }
    while (any && !stack_.empty()) {
        const Frame f = stack_.back();
        stack_.pop_back();
        close(f, at);
        if (f.interrupt) {
            call_pending_ = f.call_pending;
            call_ret_ = f.call_ret;
            call_site_ = f.call_site;
            call_caller_ = f.call_caller;
            returned_ = f;
            return true;
        }
    }
    return false;
}

// The call made by the last block has reached its callee.
void Recorder::push_call(std::uint32_t callee, Cycle at)
{
    call_pending_ = false;
    Frame f;
    f.ret = call_ret_;
    f.site = call_site_;
    f.caller = call_caller_;
    f.edge = edge(call_caller_, call_site_, callee, false);
    f.t0 = at;
    f.i0 = instructions_;
    ++edges_[f.edge - 1].count;
    stack_.push_back(f);
}

// Code goes on at `addr`: a call on the stack (not beyond the innermost interrupt) that
// returns there has returned.
void Recorder::returned_to(std::uint32_t addr, Cycle at)
{
    for (std::size_t i = stack_.size(); i-- > 0;) {
        if (stack_[i].interrupt) {
            return;
        }
        if (stack_[i].ret == addr) {
            while (stack_.size() > i) {
                close(stack_.back(), at);
                stack_.pop_back();
            }
            return;
        }
    }
}

void Recorder::charge_gap(Cycle until)
{
    if (until <= last_end_) {
        return;
    }
    const Cycle gap = until - last_end_;
    switch (owner_) {
    case Owner::PrevTail: prev_->tail_cycles += gap; break;
    case Owner::Resume: {
        Extra& e = extra_[resume_at_];
        if (e.cycles == 0) {
            e.function = function_at(resume_at_);
        }
        e.cycles += gap;
        break;
    }
    case Owner::NextHead: return;  // stays open until that block starts
    }
    last_end_ = until;
}

void Recorder::block(const BlockCode& code, std::uint32_t& slot, Cycle start)
{
    BlockRecord& r = record(code, slot);
    if (owner_ == Owner::NextHead) {
        r.head_cycles += start > last_end_ ? start - last_end_ : 0;
        last_end_ = start;
    } else if (start > last_end_) {
        if (owner_ == Owner::PrevTail) [[likely]] {
            prev_->tail_cycles += start - last_end_;  // the refill of the branch into this block
            last_end_ = start;
        } else {
            charge_gap(start);
        }
    }
    if (branch_ != nullptr) {
        resolve(r.addr);
    }
    if (opts_.calls) {
        if (!stack_.empty() && stack_.back().interrupt && stack_.back().edge == 0) {
            Frame& f = stack_.back();  // the handler's first block: the interrupt's callee is known now
            f.edge = edge(f.caller, f.site, r.function, true);
            ++edges_[f.edge - 1].count;
        } else if (call_pending_) {
            push_call(r.function, start);
        } else {
            returned_to(r.addr, start);
        }
        if (r.exit == BlockExit::Call) {
            call_pending_ = true;
            call_ret_ = r.addr + r.size;
            call_site_ = r.last;
            call_caller_ = r.function;
        }
    }
    ++r.runs;
    instructions_ += code.instructions;
    last_end_ = start + code.cycles;
    owner_ = Owner::PrevTail;
    prev_ = &r;
    if (r.exit == BlockExit::Conditional) {
        branch_ = &r;
    }
}

void Recorder::exception_entry(int /*exception*/, std::uint32_t return_addr, bool tail_chain, Cycle begins)
{
    charge_gap(begins);  // an entry right after another entry leaves the time to the handler to come
    if (branch_ != nullptr && !tail_chain) {
        resolve(return_addr);
    }
    owner_ = Owner::NextHead;
    if (!opts_.calls) {
        return;
    }
    Frame f;
    f.interrupt = true;
    f.t0 = begins;
    f.i0 = instructions_;
    if (tail_chain) {
        // The handler before returned straight into this one: the same interrupted code.
        f.ret = returned_.ret;
        f.site = returned_.site;
        f.caller = returned_.caller;
    } else {
        const std::uint32_t at = in_flash(return_addr & ~1u);
        if (call_pending_) {
            push_call(function_at(at), begins);  // interrupted at the callee's first instruction
        } else {
            returned_to(at, begins);  // a call that returned just before the interrupt came
        }
        f.ret = at;
        f.site = at;
        f.caller = function_at(at);
    }
    f.call_pending = call_pending_;
    f.call_ret = call_ret_;
    f.call_site = call_site_;
    f.call_caller = call_caller_;
    call_pending_ = false;
    stack_.push_back(f);
}

void Recorder::exception_return(int /*exception*/, Cycle at)
{
    // The return's own cost is the handler's; what follows is the interrupted code's.
    if (owner_ == Owner::NextHead) {
        owner_ = prev_ != nullptr ? Owner::PrevTail : Owner::NextHead;
    }
    charge_gap(at);
    std::uint32_t resume = 0;
    bool known = false;
    for (std::size_t i = stack_.size(); i-- > 0;) {
        if (stack_[i].interrupt) {
            resume = stack_[i].ret;
            known = true;
            break;
        }
    }
    if (opts_.calls) {
        pop_interrupt(at);
    }
    if (known) {
        owner_ = Owner::Resume;
        resume_at_ = resume;
    } else if (!opts_.calls) {
        // Without the call stack the place it resumes at is not followed: the next block takes it.
        owner_ = Owner::NextHead;
    }
}

void Recorder::finish(Cycle end)
{
    if (finished_) {
        return;
    }
    finished_ = true;
    if (owner_ == Owner::NextHead && prev_ != nullptr) {
        owner_ = Owner::PrevTail;  // an entry whose handler never ran: its time stays with the code before
    }
    if (owner_ == Owner::NextHead) {
        unattributed_ = end > last_end_ ? end - last_end_ : 0;  // no block ran at all
        last_end_ = std::max(end, last_end_);
    }
    charge_gap(end);
    end_ = std::max(end, last_end_);
    while (!stack_.empty()) {
        close(stack_.back(), end_);
        stack_.pop_back();
    }
}

bool Recorder::read_code(std::uint32_t addr, void* out, std::size_t len) const { return cpu_.read_mem(addr, out, len); }

std::vector<CallEdge> Recorder::calls() const { return edges_; }

std::vector<std::pair<std::uint32_t, std::pair<std::uint32_t, Cycle>>> Recorder::extra_cycles() const
{
    std::vector<std::pair<std::uint32_t, std::pair<std::uint32_t, Cycle>>> out;
    for (const auto& [addr, e] : extra_) {
        out.push_back({addr, {e.function, e.cycles}});
    }
    std::sort(out.begin(), out.end());
    return out;
}

std::unordered_map<std::uint32_t, InstructionCost> Recorder::instruction_costs() const
{
    std::unordered_map<std::uint32_t, InstructionCost> out;
    for (const BlockRecord& b : records_) {
        const std::size_t n = b.offsets.size();
        for (std::size_t i = 0; i < n; ++i) {
            InstructionCost& c = out[b.addr + b.offsets[i]];
            c.executions += b.runs;
            c.cycles += b.runs * b.costs[i];
            if (i == 0) {
                c.cycles += b.head_cycles;
            }
            if (i + 1 == n) {
                c.cycles += b.tail_cycles;
            }
        }
    }
    for (const auto& [addr, e] : extra_) {
        out[addr].cycles += e.cycles;
    }
    return out;
}

}  // namespace f401emu::insight

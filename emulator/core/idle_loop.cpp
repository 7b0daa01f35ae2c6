// Idle fast-forward. A loop that polls without effect (at its head the same registers as one
// pass before, RAM as it was, no peripheral write, every peripheral read one whose value can
// only change at a scheduled event, and nothing from outside the CPU in between) would go
// round unchanged until the next event; the clock jumps there instead. Loop heads are found
// at backward jumps; a head whose passes keep differing is left alone for a while, longer
// each time.
#include "cpu_impl.h"

namespace f401emu {
namespace mm = memory_map;

namespace {

constexpr Cycle kMaxPassCycles = 50'000;  // a pass longer than this is no polling loop
constexpr Cycle kFirstBackoff = 2'000;
constexpr Cycle kMaxBackoff = 1'000'000;

constexpr int kIdleRegIds[IdleWatch::kRegs] = {
    UC_ARM_REG_R0,  UC_ARM_REG_R1,  UC_ARM_REG_R2,  UC_ARM_REG_R3,   UC_ARM_REG_R4,      UC_ARM_REG_R5,
    UC_ARM_REG_R6,  UC_ARM_REG_R7,  UC_ARM_REG_R8,  UC_ARM_REG_R9,   UC_ARM_REG_R10,     UC_ARM_REG_R11,
    UC_ARM_REG_R12, UC_ARM_REG_SP,  UC_ARM_REG_LR,  UC_ARM_REG_XPSR, UC_ARM_REG_PRIMASK, UC_ARM_REG_BASEPRI,
    UC_ARM_REG_FAULTMASK,
};

void ram_write_cb(uc_engine*, uc_mem_type, std::uint64_t addr, int size, std::int64_t, void* user)
{
    static_cast<Cpu::Impl*>(user)->on_ram_write(static_cast<std::uint32_t>(addr), size);
}

}  // namespace

void Cpu::Impl::set_write_hook(bool on)
{
    if (on == write_hook_on) {
        return;
    }
    if (on) {
        write_hook_on = uc_hook_add(uc, &write_hook, UC_HOOK_MEM_WRITE, reinterpret_cast<void*>(ram_write_cb), this,
                                    mm::kSramBase, mm::kSramBase + mm::kSramSize - 1) == UC_ERR_OK;
    } else {
        uc_hook_del(uc, write_hook);
        write_hook_on = false;
    }
}

void Cpu::Impl::read_idle_regs(std::array<std::uint32_t, IdleWatch::kRegs>& out) const
{
    int ids[IdleWatch::kRegs];
    void* ptrs[IdleWatch::kRegs];
    for (int i = 0; i < IdleWatch::kRegs; ++i) {
        ids[i] = kIdleRegIds[i];
        out[i] = 0;
        ptrs[i] = &out[i];
    }
    uc_reg_read_batch(uc, ids, ptrs, IdleWatch::kRegs);
}

bool Cpu::Impl::idle_stores_undone() const
{
    for (const auto& [addr, old] : idle.old_bytes) {
        if (sram[addr - mm::kSramBase] != old) {
            return false;
        }
    }
    return true;
}

void Cpu::Impl::idle_start(std::uint32_t head, Block&)
{
    idle.head = head;
    idle.epoch = epoch;
    idle.since = cycles;
    idle.dirty = false;
    idle.misses = 0;
    idle.old_bytes.clear();
    read_idle_regs(idle.regs);
    set_write_hook(true);
}

void Cpu::Impl::idle_stop()
{
    idle.head = 0;
    idle.old_bytes.clear();
    set_write_hook(store_watch);
}

bool Cpu::Impl::idle_at_block(std::uint32_t addr, Block& b)
{
    if (idle.head == 0) {
        if (addr <= prev_block && cycles >= b.idle_retry_at) {
            idle_start(addr, b);
        }
        return false;
    }
    if (addr != idle.head) {
        if (cycles - idle.since > kMaxPassCycles) {
            idle_stop();
        }
        return false;
    }

    std::array<std::uint32_t, IdleWatch::kRegs> regs;
    read_idle_regs(regs);
    const bool undisturbed = idle.epoch == epoch;
    if (undisturbed && !idle.dirty && regs == idle.regs && idle_stores_undone() && slice_end != kNever) {
        stats.idle_cycles += slice_end - idle.since;
        ++stats.idle_skips;
        cycles = slice_end;
        b.idle_backoff = 0;
        idle.misses = 0;
        idle.since = cycles;
        idle.old_bytes.clear();
        request_stop();  // the head runs again after the events now due
        return true;
    }
    if (undisturbed && ++idle.misses > IdleWatch::kMaxMisses) {
        b.idle_backoff = b.idle_backoff == 0 ? kFirstBackoff : std::min(2 * b.idle_backoff, kMaxBackoff);
        b.idle_retry_at = cycles + b.idle_backoff;
        idle_stop();
        return false;
    }
    // This pass becomes the reference for the next one.
    idle.regs = regs;
    idle.epoch = epoch;
    idle.since = cycles;
    idle.dirty = false;
    idle.old_bytes.clear();
    return false;
}

}  // namespace f401emu

// Checks the engine does not make, made at the instructions that need them: a code hook on
// each such instruction of the image (found when it is loaded) looks at the registers just
// before the instruction runs and takes the fault instead when the processor would.
//   - LDRD, STRD, LDM, STM and the FP loads and stores (VLDR, VSTR, VLDM, VSTM) need a word-
//     aligned address whatever CCR says: UsageFault UNALIGNED. Those based on SP need no
//     check (SP is always word-aligned), nor do literal loads.
//   - With CCR.DIV_0_TRP set, SDIV and UDIV by zero: UsageFault DIVBYZERO.
//   - With CCR.UNALIGN_TRP set, any unaligned halfword or word load or store: UNALIGNED.
// The last two sets are hooked only once the program sets the bit, so that code which never
// does pays nothing for them (the hooks go in between engine runs, with the translations
// dropped). LDREX and STREX the engine checks itself.
#include "cpu_impl.h"
#include "sim/hex.h"

#include <algorithm>

namespace f401emu {
namespace mm = memory_map;

namespace {

void check_cb(uc_engine*, std::uint64_t addr, std::uint32_t, void* user)
{
    static_cast<Cpu::Impl*>(user)->check_instruction(static_cast<std::uint32_t>(addr));
}

constexpr std::uint32_t kCcrUnalignTrp = 1u << 3;
constexpr std::uint32_t kCcrDiv0Trp = 1u << 4;

}  // namespace

CheckedInstruction::Kind Cpu::Impl::classify(std::uint16_t h, std::uint16_t l, unsigned& length) const
{
    using K = CheckedInstruction::Kind;
    length = (h >> 11) >= 0x1D ? 4 : 2;
    if (length == 2) {
        if ((h & 0xF000) == 0xC000) {
            return K::WordBase;  // LDM, STM (T1): never SP-based
        }
        return K::None;
    }
    const unsigned rn = h & 15;
    // LDRD, STRD (immediate): P or W set (both clear is the exclusive/table-branch group).
    if ((h & 0xFE40) == 0xE840 && (h & 0x0120) != 0) {
        return rn == 13 || rn == 15 ? K::None : K::WordBase;
    }
    // LDM, STM (T2), increment after or decrement before.
    if ((h & 0xFFC0) == 0xE880 || (h & 0xFFC0) == 0xE900) {
        return rn == 13 ? K::None : K::WordBase;
    }
    // VLDR, VSTR, VLDM, VSTM, VPUSH, VPOP (not the two-register VMOV).
    if ((h & 0xFE00) == 0xEC00 && (h & 0xFFE0) != 0xEC40 && (l & 0x0E00) == 0x0A00) {
        return rn == 13 || rn == 15 ? K::None : K::WordBase;
    }
    if (((h & 0xFFF0) == 0xFB90 || (h & 0xFFF0) == 0xFBB0) && (l & 0x00F0) == 0x00F0) {
        return K::Divide;  // SDIV, UDIV
    }
    return K::None;
}

void Cpu::Impl::scan_checks(bool traps)
{
    const auto& syms = symbols.all();
    std::vector<std::pair<std::uint32_t, std::uint32_t>> funcs;  // [start, end)
    for (const Symbol& s : syms) {
        if (s.is_function && mm::in_flash(s.addr)) {
            funcs.emplace_back(s.addr & ~1u, s.size);
        }
    }
    std::sort(funcs.begin(), funcs.end());
    for (std::size_t i = 0; i < funcs.size(); ++i) {
        const std::uint32_t start = funcs[i].first;
        std::uint32_t end = funcs[i].second != 0 ? start + funcs[i].second
                                                 : (i + 1 < funcs.size() ? funcs[i + 1].first : start);
        end = std::min<std::uint32_t>(end, mm::kFlashBase + mm::kFlashSize - 2);
        for (std::uint32_t a = start; a + 2 <= end;) {
            const std::uint8_t* p = flash.data() + (a - mm::kFlashBase);
            const auto h = static_cast<std::uint16_t>(p[0] | (p[1] << 8));
            const auto l = static_cast<std::uint16_t>(p[2] | (p[3] << 8));
            unsigned length = 2;
            CheckedInstruction::Kind kind = classify(h, l, length);
            if (traps && kind == CheckedInstruction::Kind::None) {
                const Instruction in = decode_instruction(h, l);
                const MemAccess& m = in.access;
                if (in.accesses_memory && !in.floating_point && m.count == 1 && m.size >= 2 &&
                    m.base != kRegPc && !(m.base == kRegSp && m.index == kNoReg && m.imm % m.size == 0)) {
                    kind = CheckedInstruction::Kind::Access;
                }
            }
            const bool wanted = kind == CheckedInstruction::Kind::WordBase || (traps && kind != CheckedInstruction::Kind::None);
            if (wanted && !checked.count(a)) {
                checked[a] = CheckedInstruction{kind, h, l};
                uc_hook hook = 0;
                if (uc_hook_add(uc, &hook, UC_HOOK_CODE, reinterpret_cast<void*>(check_cb), this, a, a) == UC_ERR_OK) {
                    check_hooks.push_back(hook);
                }
            }
            a += length;
        }
    }
}

void Cpu::Impl::clear_checks()
{
    for (uc_hook h : check_hooks) {
        uc_hook_del(uc, h);
    }
    check_hooks.clear();
    checked.clear();
    trap_checks_on = false;
}

// The program set DIV_0_TRP or UNALIGN_TRP: the instructions they concern get their hooks
// between engine runs (run_loop), with the engine's translations of flash dropped.
void Cpu::Impl::note_ccr_write()
{
    if (!trap_checks_on && (scb.ccr() & (kCcrUnalignTrp | kCcrDiv0Trp))) {
        trap_checks_wanted = true;
        request_stop();
    }
}

void Cpu::Impl::install_trap_checks()
{
    trap_checks_wanted = false;
    trap_checks_on = true;
    scan_checks(true);
    invalidate_code(mm::kFlashBase, mm::kFlashSize);
}

void Cpu::Impl::check_instruction(std::uint32_t addr)
{
    const auto it = checked.find(addr);
    if (it == checked.end() || failed) {
        return;
    }
    const CheckedInstruction& c = it->second;
    const auto r = [&](unsigned n) { return n == 15 ? ((addr + 4) & ~3u) : core(n); };
    bool fault = false;
    FaultKind kind = FaultKind::Unaligned;
    switch (c.kind) {
    case CheckedInstruction::Kind::None: return;
    case CheckedInstruction::Kind::WordBase: {
        // Every address these form differs from the base register by a multiple of four.
        const unsigned rn = (c.hw1 & 0xF000) == 0xC000 ? (c.hw1 >> 8) & 7 : c.hw1 & 15;
        fault = (r(rn) & 3) != 0;
        break;
    }
    case CheckedInstruction::Kind::Divide:
        kind = FaultKind::DivideByZero;
        fault = (scb.ccr() & kCcrDiv0Trp) && r(c.hw2 & 15) == 0;
        break;
    case CheckedInstruction::Kind::Access: {
        if (!(scb.ccr() & kCcrUnalignTrp)) {
            return;
        }
        const Instruction in = decode_instruction(c.hw1, c.hw2);
        const MemAccess& m = in.access;
        std::uint32_t ea = r(m.base & 15);
        if (m.index != kNoReg) {
            ea += r(m.index & 15) << m.shift;
        }
        ea += static_cast<std::uint32_t>(m.imm);
        fault = (ea & (m.size - 1u)) != 0;
        break;
    }
    }
    if (fault) {
        take_fault(kind, 0, addr);  // the PC write stops the engine before the instruction
    }
}

}  // namespace f401emu

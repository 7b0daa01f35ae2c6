// Faults the engine does not raise, found from the registers at the start of the block that
// holds the instruction (the decoder lists such instructions with the register that
// decides, see BlockCheck): when that register is written earlier in the block, the block
// is ended before the instruction, so that the instruction starts a block of its own.
//   - LDRD, STRD, LDM, STM and the FP loads and stores need a word-aligned address whatever
//     CCR says: UsageFault UNALIGNED. Every address they form differs from the base
//     register by a multiple of four, so the base decides.
//   - With CCR.DIV_0_TRP set, SDIV and UDIV by zero: UsageFault DIVBYZERO.
//   - With CCR.UNALIGN_TRP set, any unaligned halfword or word load or store: UNALIGNED.
// LDREX and STREX the engine checks itself. Inside an IT block the block cannot be ended
// before the instruction, and whether it runs depends on the flags as they will be: a value
// from the block's start that would fault stops the run as not modelled (loudly, rather than
// letting an access complete that faults on the chip when its condition holds); a value
// computed inside the block is not checked there.
#include "cpu_impl.h"
#include "sim/hex.h"

namespace f401emu {

namespace {
constexpr std::uint32_t kCcrUnalignTrp = 1u << 3;
constexpr std::uint32_t kCcrDiv0Trp = 1u << 4;
}  // namespace

void Cpu::Impl::not_checked_in_it(const Block& b, unsigned insn, const char* what)
{
    run.access_pc = b.addr + b.starts[insn].offset;
    run.fail(StopReason::Halted, std::string("not modelled: the conditional instruction at ") + hex32(run.access_pc) +
                                     " inside an IT block would make " + what +
                                     "; whether its condition holds is not decided before it runs (on the chip it "
                                     "faults with a UsageFault if it does)");
}

bool Cpu::Impl::fault_ahead(std::uint32_t addr, Block& b, unsigned insn, FaultKind kind)
{
    if (insn == 0) {
        exc.take_fault(kind, 0, addr);
        return true;
    }
    return end_block_at(b, insn, true);  // the next block starts at it and faults there
}

// True when the block start was handled (a fault taken or the block ended early).
bool Cpu::Impl::check_block(std::uint32_t addr, Block& b)
{
    const std::uint32_t ccr = scb.ccr();
    for (const BlockCheck& c : b.checks) {
        const bool divide = c.kind == BlockCheck::Kind::Divide;
        if (divide && !(ccr & kCcrDiv0Trp)) {
            continue;
        }
        if (c.in_it) {
            if (!c.from_entry) {
                continue;
            }
            const std::uint32_t v = core(c.reg);
            if (divide ? v == 0 : (v & 3) != 0) {
                not_checked_in_it(b, c.insn,
                                  divide ? "a division by zero with CCR.DIV_0_TRP set"
                                         : "an unaligned address for an access that needs a word-aligned one");
                return true;
            }
            continue;
        }
        if (!c.from_entry) {
            if (end_block_at(b, c.insn)) {
                return true;
            }
            continue;  // this engine cannot end the block there: not checked
        }
        const std::uint32_t v = core(c.reg);
        if (divide ? v == 0 : (v & 3) != 0) {
            return fault_ahead(addr, b, c.insn, divide ? FaultKind::DivideByZero : FaultKind::Unaligned);
        }
    }
    if (!(ccr & kCcrUnalignTrp)) {
        return false;
    }
    for (const MemAccess& a : b.accesses) {
        if (a.count != 1 || a.size < 2) {
            continue;
        }
        if (b.starts[a.insn].in_it_block) {
            // Decided at the start when the address is: refused when it would fault.
            if (a.base_src != BaseSource::Entry && a.base_src != BaseSource::Constant) {
                continue;
            }
            if (a.index != kNoReg && !a.index_from_entry) {
                continue;
            }
            std::uint32_t ea = a.base_src == BaseSource::Constant ? a.base_value : core(a.base & 15) + a.base_value;
            if (a.index != kNoReg) {
                ea += core(a.index & 15) << a.shift;
            }
            ea += static_cast<std::uint32_t>(a.imm);
            if (ea & (a.size - 1u)) {
                not_checked_in_it(b, a.insn, "an unaligned access with CCR.UNALIGN_TRP set");
                return true;
            }
            continue;
        }
        std::uint32_t ea = 0;
        if (a.base_src == BaseSource::Constant) {
            ea = a.base_value;
        } else if (a.base_src == BaseSource::Entry) {
            ea = core(a.base & 15) + a.base_value;
        } else {
            if (end_block_at(b, a.insn)) {
                return true;
            }
            continue;
        }
        if (a.index != kNoReg) {
            if (!a.index_from_entry) {
                if (end_block_at(b, a.insn)) {
                    return true;
                }
                continue;
            }
            ea += core(a.index & 15) << a.shift;
        }
        ea += static_cast<std::uint32_t>(a.imm);
        if (ea & (a.size - 1u)) {
            return fault_ahead(addr, b, a.insn, FaultKind::Unaligned);
        }
    }
    return false;
}

}  // namespace f401emu

// Cycle model of the emulated Cortex-M4 (16 MHz, flash with zero wait states).
//
// Costs follow the processor's published instruction timings, simplified to one figure per
// instruction class; every instruction is charged whether or not its condition passes.
//
//   data processing, MOV, compare, shift, extend, bit-field, MUL, long multiply,
//   SMULL/UMULL/SMLAL/UMLAL, MRS, MSR, CPS, IT, NOP and hints, floating point   1
//   MLA, MLS                                                                     2
//   LDR/STR of any size (immediate, register, literal), LDREX/STREX, VLDR/VSTR   2
//   LDRD, STRD                                                                   3
//   LDM, STM, PUSH, POP, VLDM, VSTM, VPUSH, VPOP (N registers or words)      1 + N
//   TBB, TBH                                                                     2
//   SDIV, UDIV (the processor takes 2 to 12; a fixed middle figure)              7
//   VDIV, VSQRT                                                                 14
//   DMB, DSB, ISB                                                                3
//   B, BL, BX, BLX, CBZ, CBNZ                                                    1
//   any taken branch or other write of the PC: a pipeline refill of             +2
//
// The refill is charged when the next block does not start where the previous one ended,
// so a conditional branch costs 1 when it falls through and 3 when taken. Exception entry
// costs 12 cycles, exception return 10, and a tail-chained entry 6; peripheral accesses cost
// the same as RAM accesses (no bus wait states).
#include "thumb_decoder.h"

#include <bit>

namespace f401emu {
namespace {

constexpr std::uint32_t kSystemControlSpace = 0xE000E000;
constexpr std::uint32_t kSystemControlSpaceSize = 0x1000;

unsigned popcount16(std::uint32_t v) { return static_cast<unsigned>(std::popcount(v & 0xFFFFu)); }

// ThumbExpandImm for the modified-immediate data-processing forms.
std::uint32_t thumb_expand_imm(std::uint32_t imm12)
{
    if ((imm12 & 0xC00) == 0) {
        const std::uint32_t b = imm12 & 0xFF;
        switch ((imm12 >> 8) & 3) {
        case 0: return b;
        case 1: return (b << 16) | b;
        case 2: return (b << 24) | (b << 8);
        default: return (b << 24) | (b << 16) | (b << 8) | b;
        }
    }
    const std::uint32_t v = 0x80 | (imm12 & 0x7F);
    return std::rotr(v, static_cast<int>((imm12 >> 7) & 0x1F));
}

Instruction mem(unsigned length, unsigned cycles, bool store, std::uint8_t base, std::int32_t imm, std::uint8_t size,
                std::uint8_t count = 1)
{
    Instruction in;
    in.length = length;
    in.cycles = cycles;
    in.accesses_memory = true;
    in.stores = store;
    in.access.base = base;
    in.access.imm = imm;
    in.access.size = size;
    in.access.count = count;
    in.access.store = store;
    return in;
}

constexpr std::uint16_t bit(unsigned r) { return static_cast<std::uint16_t>(1u << (r & 15)); }
constexpr unsigned kLr = 14;

Instruction decode16(std::uint16_t h)
{
    Instruction in;
    const unsigned low = h & 7;          // Rd or Rt in bits 2:0
    const unsigned high = (h >> 8) & 7;  // Rd, Rt or Rn in bits 10:8
    switch (h >> 12) {
    case 0x0:
    case 0x1:  // LSL, LSR, ASR (immediate); ADD, SUB (register, 3-bit immediate)
        in.writes = bit(low);
        return in;
    case 0x2:  // MOV immediate; CMP immediate
        in.writes = (h & 0x0800) ? 0 : bit(high);
        return in;
    case 0x3:  // ADD, SUB 8-bit immediate
        in.writes = bit(high);
        return in;
    case 0x4:
        if ((h & 0xFC00) == 0x4000) {  // data processing: TST, CMP, CMN write nothing
            const unsigned op = (h >> 6) & 15;
            in.writes = (op == 8 || op == 10 || op == 11) ? 0 : bit(low);
        } else if ((h & 0xFC00) == 0x4400) {  // ADD/CMP/MOV with high registers, BX, BLX
            const unsigned op = (h >> 8) & 3;
            const unsigned rd = (h & 7) | ((h >> 4) & 8);
            if (op != 1 && op != 3 && rd == kRegSp) {
                in.sp_unknown = true;
            }
            in.writes = op == 1   ? 0
                        : op == 3 ? ((h & 0x80) ? static_cast<std::uint16_t>(bit(kLr) | bit(kRegPc)) : bit(kRegPc))
                                  : bit(rd);
        } else {  // LDR literal
            Instruction m = mem(2, 2, false, kRegPc, (h & 0xFF) * 4, 4);
            m.writes = bit(high);
            return m;
        }
        return in;
    case 0x5: {  // load/store with register offset
        static constexpr std::uint8_t kSize[8] = {4, 2, 1, 1, 4, 2, 1, 2};
        const unsigned op = (h >> 9) & 7;
        Instruction m = mem(2, 2, op < 3, (h >> 3) & 7, 0, kSize[op]);
        m.access.index = (h >> 6) & 7;
        m.writes = op >= 3 ? bit(low) : 0;
        return m;
    }
    case 0x6:
    case 0x7:
    case 0x8: {  // LDR/STR, LDRB/STRB, LDRH/STRH (immediate)
        static constexpr std::uint8_t kSize[3] = {4, 1, 2};
        static constexpr std::int32_t kScale[3] = {4, 1, 2};
        const unsigned k = (h >> 12) - 6;
        const bool load = h & 0x0800;
        Instruction m = mem(2, 2, !load, (h >> 3) & 7, ((h >> 6) & 31) * kScale[k], kSize[k]);
        m.writes = load ? bit(low) : 0;
        return m;
    }
    case 0x9: {  // LDR/STR SP-relative
        const bool load = h & 0x0800;
        Instruction m = mem(2, 2, !load, kRegSp, (h & 0xFF) * 4, 4);
        m.writes = load ? bit(high) : 0;
        return m;
    }
    case 0xA:  // ADR, ADD Rd, SP, #imm
        in.writes = bit(high);
        return in;
    case 0xB:
        if ((h & 0xFF00) == 0xBF00) {  // IT (the mask's lowest set bit ends it) and hints
            if ((h & 0x000F) != 0) {
                in.it_covers = 4u - static_cast<unsigned>(std::countr_zero(static_cast<unsigned>(h & 0xF)));
            }
            in.waits_for_event = h == 0xBF20;
            in.sends_event = h == 0xBF40;
            in.writes = 0;
        } else if ((h & 0xFF00) == 0xB000) {  // ADD/SUB SP, SP, #imm7*4
            const int imm = (h & 0x7F) * 4;
            in.sp_delta = (h & 0x80) ? -imm : imm;
            in.writes = bit(kRegSp);
        } else if ((h & 0xFE00) == 0xB400) {  // PUSH
            const unsigned n = popcount16(h & 0xFF) + ((h >> 8) & 1);
            Instruction m =
                mem(2, 1 + n, true, kRegSp, -static_cast<std::int32_t>(4 * n), 4, static_cast<std::uint8_t>(n));
            m.access.imm = 0;
            m.access.descending = true;
            m.sp_delta = -static_cast<int>(4 * n);
            m.writes = bit(kRegSp);
            return m;
        } else if ((h & 0xFE00) == 0xBC00) {  // POP
            const unsigned n = popcount16(h & 0xFF) + ((h >> 8) & 1);
            Instruction m = mem(2, 1 + n, false, kRegSp, 0, 4, static_cast<std::uint8_t>(n));
            m.sp_delta = static_cast<int>(4 * n);
            m.writes = static_cast<std::uint16_t>(bit(kRegSp) | (h & 0xFF) | ((h & 0x100) ? bit(kRegPc) : 0));
            return m;
        } else if ((h & 0xFFE8) == 0xB660) {  // CPSIE, CPSID
            in.sets_masks = true;
            in.writes = 0;
        } else if ((h & 0xF500) == 0xB100 || (h & 0xFF00) == 0xBE00) {  // CBZ, CBNZ, BKPT
            in.writes = 0;
        } else if ((h & 0xFF00) == 0xB200 || (h & 0xFF00) == 0xBA00) {  // extend, reverse
            in.writes = bit(low);
        }
        return in;
    case 0xC: {  // STM (base written back), LDM (the list, and the base unless loaded)
        const unsigned n = popcount16(h & 0xFF);
        const bool load = h & 0x0800;
        Instruction m = mem(2, 1 + n, !load, high, 0, 4, static_cast<std::uint8_t>(n));
        const std::uint16_t list = h & 0xFF;
        m.writes = !load ? bit(high) : static_cast<std::uint16_t>(list | ((list & bit(high)) ? 0 : bit(high)));
        return m;
    }
    case 0xD:  // B<c>, UDF, SVC
        in.writes = 0;
        return in;
    case 0xE:  // B
        in.writes = 0;
        return in;
    default: return in;
    }
}

// Load/store single data item (hw1 = 1111 100x xxxx xxxx).
Instruction decode_load_store_single(std::uint16_t h, std::uint16_t l)
{
    Instruction in;
    in.length = 4;
    const bool sign = h & 0x0100;
    const bool load = h & 0x0010;
    const unsigned sz = (h >> 5) & 3;
    const std::uint8_t rn = h & 15;
    const unsigned rt = l >> 12;
    if (sz == 3 || (!load && sign)) {
        return in;  // undefined
    }
    const std::uint8_t size = static_cast<std::uint8_t>(1u << sz);
    if (load && rt == 15 && sz < 2) {
        in.writes = 0;
        return in;  // PLD, PLI: hints, no access
    }
    std::int32_t imm = 0;
    std::uint8_t index = kNoReg;
    std::uint8_t shift = 0;
    int writeback = 0;
    bool writes_back = false;
    if (rn == kRegPc) {
        imm = static_cast<std::int32_t>(l & 0xFFF);
        if (!(h & 0x0080)) {
            imm = -imm;
        }
    } else if (h & 0x0080) {
        imm = static_cast<std::int32_t>(l & 0xFFF);
    } else if (l & 0x0800) {
        const bool t_form = (l & 0x0F00) == 0x0E00;
        const bool p = t_form || (l & 0x0400);
        const bool u = t_form || (l & 0x0200);
        const bool w = !t_form && (l & 0x0100);
        const std::int32_t off = u ? static_cast<std::int32_t>(l & 0xFF) : -static_cast<std::int32_t>(l & 0xFF);
        imm = p ? off : 0;
        if (w || !p) {
            writeback = off;
            writes_back = true;
        }
    } else if ((l & 0x0FC0) == 0) {
        index = l & 15;
        shift = (l >> 4) & 3;
    } else {
        return in;  // undefined
    }
    Instruction m = mem(4, 2, !load, rn, imm, size);
    m.access.index = index;
    m.access.shift = shift;
    m.writes = static_cast<std::uint16_t>((writes_back ? bit(rn) : 0) | (load ? bit(rt) : 0));
    if (rn == kRegSp) {
        m.sp_delta = writeback;
    }
    if (load && rt == kRegSp) {
        m.sp_unknown = true;
    }
    return m;
}

// Coprocessor space: the floating-point loads and stores and the arithmetic.
Instruction decode_coprocessor(std::uint16_t h, std::uint16_t l)
{
    Instruction in;
    in.length = 4;
    const bool fp = (h & 0xEC00) == 0xEC00 && (l & 0x0E00) == 0x0A00;
    if (!fp || (h & 0xF000) != 0xE000) {
        return in;
    }
    const std::uint8_t rn = h & 15;
    if ((h & 0x0F00) == 0x0E00) {  // data processing and register moves
        const bool vdiv = (h & 0x0FB0) == 0x0E80 && !(l & 0x0010) && !(l & 0x0040);
        const bool vsqrt = (h & 0x0FBF) == 0x0EB1 && (l & 0x00D0) == 0x00C0;
        in.cycles = (vdiv || vsqrt) ? 14 : 1;
        const unsigned rt = l >> 12;
        // VMOV Rt, Sn and VMRS write a core register (VMRS APSR_nzcv, FPSCR only the flags).
        in.writes = ((l & 0x0010) && (h & 0x0010) && rt != kRegPc) ? bit(rt) : 0;
        return in;
    }
    if ((h & 0x0F20) == 0x0D00) {  // VLDR, VSTR
        const bool load = h & 0x0010;
        const bool dbl = l & 0x0100;
        std::int32_t imm = static_cast<std::int32_t>((l & 0xFF) * 4);
        if (!(h & 0x0080)) {
            imm = -imm;
        }
        Instruction m = mem(4, 2, !load, rn, imm, 4, dbl ? 2 : 1);
        m.writes = 0;
        return m;
    }
    if ((h & 0x0E00) != 0x0C00) {
        return in;
    }
    const bool p = h & 0x0100;
    const bool u = h & 0x0080;
    const bool w = h & 0x0020;
    const bool load = h & 0x0010;
    if (!p && !u) {
        // VMOV between two core registers and a doubleword: no memory
        in.writes = load ? static_cast<std::uint16_t>(bit(l >> 12) | bit(rn)) : 0;
        return in;
    }
    if (p == u) {
        in.writes = w ? bit(rn) : 0;
        return in;  // undefined here (VLDR/VSTR handled above)
    }
    const unsigned words = l & 0xFF;
    Instruction m = mem(4, 1 + words, !load, rn, 0, 4, static_cast<std::uint8_t>(words));
    m.access.descending = p;
    m.writes = w ? bit(rn) : 0;
    if (w && rn == kRegSp) {
        m.sp_delta = p ? -static_cast<int>(4 * words) : static_cast<int>(4 * words);
    }
    return m;
}

Instruction decode32(std::uint16_t h, std::uint16_t l)
{
    Instruction in;
    in.length = 4;
    const unsigned op1 = (h >> 11) & 3;
    const unsigned op2 = (h >> 4) & 0x7F;
    if (op1 == 1) {
        if ((op2 & 0x64) == 0x00) {  // load/store multiple
            const unsigned opc = (h >> 7) & 3;
            if (opc != 1 && opc != 2) {
                return in;
            }
            const bool load = h & 0x0010;
            const bool w = h & 0x0020;
            const std::uint8_t rn = h & 15;
            const unsigned n = popcount16(l);
            Instruction m = mem(4, 1 + n, !load, rn, 0, 4, static_cast<std::uint8_t>(n));
            m.access.descending = opc == 2;
            m.writes = static_cast<std::uint16_t>((w ? bit(rn) : 0) | (load ? l : 0));
            if (w && rn == kRegSp) {
                m.sp_delta = opc == 2 ? -static_cast<int>(4 * n) : static_cast<int>(4 * n);
            }
            if (load && (l & (1u << kRegSp))) {
                m.sp_unknown = true;
            }
            return m;
        }
        if ((op2 & 0x64) == 0x04) {  // load/store dual or exclusive, table branch
            const bool p = h & 0x0100;
            const bool u = h & 0x0080;
            const bool w = h & 0x0020;
            const bool load = h & 0x0010;
            const std::uint8_t rn = h & 15;
            if (!p && !w) {
                if ((h & 0xFFF0) == 0xE8D0 && (l & 0xFFE0) == 0xF000) {  // TBB, TBH
                    Instruction m = mem(4, 2, false, rn, 0, (l & 0x10) ? 2 : 1);
                    m.access.index = l & 15;
                    m.access.shift = (l & 0x10) ? 1 : 0;
                    m.writes = bit(kRegPc);
                    return m;
                }
                if ((h & 0xFFE0) == 0xE840) {  // LDREX: Rt; STREX: the status Rd
                    Instruction m = mem(4, 2, !load, rn, static_cast<std::int32_t>((l & 0xFF) * 4), 4);
                    m.writes = load ? bit(l >> 12) : bit((l >> 8) & 15);
                    return m;
                }
                if ((h & 0xFFE0) == 0xE8C0) {  // LDREXB/H: Rt; STREXB/H: the status
                    const unsigned op3 = (l >> 4) & 15;
                    if (op3 == 4 || op3 == 5) {
                        Instruction m = mem(4, 2, !load, rn, 0, op3 == 4 ? 1 : 2);
                        m.writes = load ? bit(l >> 12) : bit(l & 15);
                        return m;
                    }
                }
                return in;
            }
            const std::int32_t off =
                u ? static_cast<std::int32_t>((l & 0xFF) * 4) : -static_cast<std::int32_t>((l & 0xFF) * 4);
            Instruction m = mem(4, 3, !load, rn, p ? off : 0, 4, 2);  // LDRD, STRD
            m.writes = static_cast<std::uint16_t>((w ? bit(rn) : 0) | (load ? (bit(l >> 12) | bit((l >> 8) & 15)) : 0));
            if (w && rn == kRegSp) {
                m.sp_delta = off;
            }
            return m;
        }
        if ((op2 & 0x60) == 0x20) {  // data processing, shifted register
            const unsigned rd = (l >> 8) & 15;
            if (rd == kRegSp) {
                in.sp_unknown = true;
            }
            in.writes = rd == kRegPc ? 0 : bit(rd);  // Rd = PC is TST, TEQ, CMP, CMN
            return in;
        }
        return decode_coprocessor(h, l);
    }
    if (op1 == 2) {
        if (!(l & 0x8000)) {  // data processing, immediate
            const unsigned rd = (l >> 8) & 15;
            const unsigned rn = h & 15;
            in.writes = rd == kRegPc ? 0 : bit(rd);  // Rd = PC is TST, TEQ, CMP, CMN
            if (rd != kRegSp) {
                return in;
            }
            const std::uint32_t imm12 = ((h & 0x0400) << 1) | ((l >> 4) & 0x0700) | (l & 0xFF);
            const unsigned opc = (h >> 4) & 0x1F;  // bits 8:4 of hw1
            if (rn == kRegSp && !(h & 0x0200)) {   // modified immediate
                if (opc == 0x10 || opc == 0x11) {  // ADD{S}.W
                    in.sp_delta = static_cast<int>(thumb_expand_imm(imm12));
                    return in;
                }
                if (opc == 0x1A || opc == 0x1B) {  // SUB{S}.W
                    in.sp_delta = -static_cast<int>(thumb_expand_imm(imm12));
                    return in;
                }
            } else if (rn == kRegSp && (h & 0x0200)) {  // plain binary immediate
                if (opc == 0x00) {                      // ADDW
                    in.sp_delta = static_cast<int>(imm12);
                    return in;
                }
                if (opc == 0x0A) {  // SUBW
                    in.sp_delta = -static_cast<int>(imm12);
                    return in;
                }
            }
            in.sp_unknown = true;
            return in;
        }
        if (l & 0x4000) {
            in.writes = bit(kLr);  // BL (and BLX, undefined here)
        } else if ((l & 0x1000) || ((h >> 7) & 7) != 7) {
            in.writes = 0;  // B.W, B<c>.W
        } else if ((h & 0xFFEF) == 0xF3EF) {
            in.writes = bit((l >> 8) & 15);  // MRS
        } else if (h == 0xF3AF || h == 0xF3BF) {
            in.writes = 0;  // hints, barriers
            in.waits_for_event = h == 0xF3AF && l == 0x8002;
            in.sends_event = h == 0xF3AF && l == 0x8004;
        }
        if ((l & 0x5000) == 0 && ((h >> 7) & 7) == 7) {  // miscellaneous control
            if (h == 0xF3BF && (l & 0xFF00) == 0x8F00) {
                in.cycles = 3;  // DSB, DMB, ISB
            } else if ((h & 0xFFE0) == 0xF380) {
                in.sets_masks = true;  // MSR
                const unsigned sysm = l & 0xFF;
                in.writes = (sysm == 8 || sysm == 9) ? bit(kRegSp) : 0;
                if (sysm == 8) {
                    in.sp_unknown = true;  // MSR MSP
                }
            }
        }
        return in;  // branches and the rest: 1
    }
    // op1 == 3
    if ((h & 0xFE00) == 0xF800) {
        return decode_load_store_single(h, l);
    }
    if ((op2 & 0x70) == 0x20) {  // data processing (register)
        in.writes = bit((l >> 8) & 15);
        return in;
    }
    if ((op2 & 0x78) == 0x30) {  // multiply, multiply-accumulate
        in.writes = bit((l >> 8) & 15);
        const bool mul = ((l >> 4) & 15) == 0 && ((h >> 4) & 7) == 0;
        if (mul) {
            in.cycles = ((l >> 12) == 15) ? 1 : 2;  // MUL; MLA, MLS take 2
        } else if (((h >> 4) & 7) == 0 && ((l >> 4) & 15) == 1) {
            in.cycles = 2;  // MLS
        }
        return in;
    }
    if ((op2 & 0x78) == 0x38) {  // long multiply (RdLo, RdHi), divide
        const unsigned o = (h >> 4) & 7;
        const bool divide = o == 1 || o == 3;
        in.writes = divide ? bit((l >> 8) & 15) : static_cast<std::uint16_t>(bit(l >> 12) | bit((l >> 8) & 15));
        if (divide && ((l >> 4) & 15) == 15) {
            in.cycles = 7;  // SDIV, UDIV
        }
        return in;
    }
    if (op2 & 0x40) {
        return decode_coprocessor(h, l);
    }
    return in;
}

}  // namespace

Instruction decode_instruction(std::uint16_t hw1, std::uint16_t hw2)
{
    if ((hw1 >> 11) >= 0x1D) {
        Instruction in = decode32(hw1, hw2);
        in.floating_point = (hw1 & 0xEC00) == 0xEC00 && (hw2 & 0x0E00) == 0x0A00;
        return in;
    }
    return decode16(hw1);
}

bool needs_word_alignment(std::uint16_t h, std::uint16_t l, std::uint8_t& base)
{
    if ((h & 0xF000) == 0xC000) {
        base = (h >> 8) & 7;  // LDM, STM (16-bit)
        return true;
    }
    if ((h >> 11) < 0x1D) {
        return false;
    }
    base = h & 15;
    // LDRD, STRD (immediate): P or W set; both clear is the exclusive and table-branch group.
    const bool dual = (h & 0xFE40) == 0xE840 && (h & 0x0120) != 0;
    const bool multiple = (h & 0xFFC0) == 0xE880 || (h & 0xFFC0) == 0xE900;  // LDM/STM IA, DB
    // VLDR, VSTR, VLDM, VSTM, VPUSH, VPOP (not the two-register VMOV).
    const bool fp = (h & 0xFE00) == 0xEC00 && (h & 0xFFE0) != 0xEC40 && (l & 0x0E00) == 0x0A00;
    return (dual || multiple || fp) && base != kRegSp && base != kRegPc;
}

bool is_divide(std::uint16_t h, std::uint16_t l, std::uint8_t& rm)
{
    rm = l & 15;
    return ((h & 0xFFF0) == 0xFB90 || (h & 0xFFF0) == 0xFBB0) && (l & 0x00F0) == 0x00F0;
}

BlockCode decode_block(std::uint32_t addr, const std::uint8_t* code, std::uint32_t size, const LiteralReader& literal)
{
    BlockCode b;
    b.addr = addr;
    b.size = size;
    int sp = 0;
    int lowest = 0;
    bool sp_known = true;
    std::uint16_t written = 0;  // registers written so far in the block
    std::uint16_t known = 0;    // of those, the ones holding a literal from flash
    std::uint32_t value[16] = {};
    unsigned it_left = 0;  // instructions of an open IT block still to come
    for (std::uint32_t off = 0; off + 2 <= size;) {
        const std::uint16_t hw1 = static_cast<std::uint16_t>(code[off] | (code[off + 1] << 8));
        std::uint16_t hw2 = 0;
        if (off + 4 <= size) {
            hw2 = static_cast<std::uint16_t>(code[off + 2] | (code[off + 3] << 8));
        }
        Instruction in = decode_instruction(hw1, hw2);
        const auto index = static_cast<std::uint16_t>(b.instructions);
        b.starts.push_back(
            InstructionStart{static_cast<std::uint16_t>(off), static_cast<std::uint16_t>(b.cycles), it_left > 0});
        if (it_left > 0) {
            --it_left;
        }
        it_left += in.it_covers;
        if (in.floating_point && b.first_fp == kNoInstruction) {
            b.first_fp = index;
        }
        if (in.sets_masks) {
            b.masks_after.push_back(index);
        }
        if (in.waits_for_event && b.wfe_at == kNoInstruction) {
            b.wfe_at = index;
        }
        b.sends_event = b.sends_event || in.sends_event;
        {
            std::uint8_t reg = 0;
            BlockCheck::Kind kind = BlockCheck::Kind::WordAligned;
            bool check = needs_word_alignment(hw1, hw2, reg);
            if (!check && is_divide(hw1, hw2, reg)) {
                check = true;
                kind = BlockCheck::Kind::Divide;
            }
            // Inside an IT block whether such an instruction runs is not known at the start:
            // it is checked all the same, and a value that would fault is refused (see
            // check_block()).
            if (check) {
                const bool in_it = b.starts.back().in_it_block;
                b.checks.push_back(BlockCheck{kind, index, reg, !(written & (1u << reg)), in_it});
                b.check_at_start = true;
            }
            b.check_at_start = b.check_at_start || in.waits_for_event;
        }
        if (in.accesses_memory) {
            MemAccess& a = in.access;
            a.offset = static_cast<std::uint16_t>(off);
            a.insn = index;
            a.cycles_before = static_cast<std::uint16_t>(b.cycles);
            const std::uint16_t base_bit = static_cast<std::uint16_t>(1u << (a.base & 15));
            if (a.base == kRegPc) {
                a.base_src = BaseSource::Constant;
                a.base_value = (addr + off + 4) & ~3u;
            } else if (known & base_bit) {
                a.base_src = BaseSource::Constant;
                a.base_value = value[a.base];
            } else if (a.base == kRegSp && sp_known) {
                a.base_src = BaseSource::Entry;
                a.base_value = static_cast<std::uint32_t>(sp);
            } else if (!(written & base_bit)) {
                a.base_src = BaseSource::Entry;
            }
            a.index_from_entry = a.index == kNoReg || !(written & (1u << (a.index & 15)));
            if (!a.store && a.base != kRegPc) {
                b.has_load = true;
                if (a.base_src == BaseSource::Unknown || !a.index_from_entry) {
                    b.loads_unknown = true;
                }
            }
            if (a.store && a.base_src == BaseSource::Constant && a.index == kNoReg &&
                a.base_value + static_cast<std::uint32_t>(a.imm) - kSystemControlSpace < kSystemControlSpaceSize) {
                b.pends_after.push_back(index);
            }
            b.accesses.push_back(a);
        }
        const std::uint16_t w = in.writes;
        written |= w;
        known &= static_cast<std::uint16_t>(~w);
        // LDR Rt, [PC, #imm]: the literal is in flash and cannot change under the program.
        std::uint32_t lit_addr = 0;
        unsigned rt = 16;
        if ((hw1 & 0xF800) == 0x4800) {
            rt = (hw1 >> 8) & 7;
            lit_addr = ((addr + off + 4) & ~3u) + (hw1 & 0xFFu) * 4;
        } else if ((hw1 & 0xFF7F) == 0xF85F && off + 4 <= size) {
            rt = hw2 >> 12;
            const std::uint32_t imm = hw2 & 0xFFFu;
            lit_addr = (hw1 & 0x0080) ? ((addr + off + 4) & ~3u) + imm : ((addr + off + 4) & ~3u) - imm;
        }
        std::uint32_t v = 0;
        if (rt < 13 && literal && literal(lit_addr, v)) {
            value[rt] = v;
            known |= static_cast<std::uint16_t>(1u << rt);
        }
        b.has_store = b.has_store || in.stores;
        b.sets_masks = b.sets_masks || in.sets_masks;
        if (in.stores) {
            const MemAccess& a = in.access;
            const std::uint32_t span = std::uint32_t{a.size} * a.count;
            if (a.base == kRegSp && a.index == kNoReg && sp_known) {
                const std::int32_t lo = sp + a.imm - (a.descending ? static_cast<std::int32_t>(span) : 0);
                b.stack_stores.push_back(StackStore{lo, span});
            } else if (a.base_src != BaseSource::Unknown && a.index_from_entry) {
                b.located_stores = true;
            } else {
                b.stores_elsewhere = true;
            }
        }
        if (sp_known) {
            // A store below SP before the SP update (PUSH) is covered by the delta itself.
            sp += in.sp_delta;
            if (sp < lowest) {
                lowest = sp;
            }
        }
        if (in.sp_unknown) {
            sp_known = false;
            b.sp_unknown = true;
        }
        b.cycles += in.cycles;
        b.instructions += 1;
        off += in.length;
    }
    b.lowers_sp = lowest < 0;
    b.sp_descent = static_cast<std::uint32_t>(-lowest);
    b.check_at_start = b.check_at_start || b.first_fp != kNoInstruction;
    return b;
}

}  // namespace f401emu

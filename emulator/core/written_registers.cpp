#include "written_registers.h"

namespace f401emu {
namespace {

constexpr std::uint16_t bit(unsigned r) { return static_cast<std::uint16_t>(1u << (r & 15)); }
constexpr unsigned kSp = 13;
constexpr unsigned kLr = 14;
constexpr unsigned kPc = 15;

std::uint16_t written16(std::uint16_t h)
{
    switch (h >> 11) {
    case 0x00:  // LSL, LSR, ASR (immediate)
    case 0x01:
    case 0x02:
    case 0x03: return bit(h & 7);  // ADD, SUB (register, 3-bit immediate)
    case 0x04: return bit((h >> 8) & 7);  // MOV immediate
    case 0x05: return 0;                  // CMP immediate
    case 0x06:
    case 0x07: return bit((h >> 8) & 7);  // ADD, SUB 8-bit immediate
    case 0x08:
        if ((h & 0xFC00) == 0x4000) {  // data processing
            const unsigned op = (h >> 6) & 15;
            return (op == 8 || op == 10 || op == 11) ? 0 : bit(h & 7);  // TST, CMP, CMN write nothing
        } else {
            const unsigned op = (h >> 8) & 3;
            const unsigned rd = (h & 7) | ((h >> 4) & 8);
            if (op == 1) {
                return 0;  // CMP
            }
            if (op == 3) {
                return (h & 0x80) ? static_cast<std::uint16_t>(bit(kLr) | bit(kPc)) : bit(kPc);  // BLX, BX
            }
            return bit(rd);  // ADD, MOV with high registers
        }
    case 0x09: return bit((h >> 8) & 7);  // LDR literal
    case 0x0A:
    case 0x0B: return ((h >> 9) & 7) >= 3 ? bit(h & 7) : 0;  // register offset: loads write Rt
    case 0x0C:
    case 0x0E:
    case 0x10:
    case 0x12: return 0;  // STR, STRB, STRH, STR SP-relative
    case 0x0D:
    case 0x0F:
    case 0x11: return bit(h & 7);         // LDR, LDRB, LDRH immediate
    case 0x13: return bit((h >> 8) & 7);  // LDR SP-relative
    case 0x14:
    case 0x15: return bit((h >> 8) & 7);  // ADR, ADD Rd, SP, #imm
    case 0x16:
    case 0x17:
        if ((h & 0xFF00) == 0xB000 || (h & 0xFE00) == 0xB400) {
            return bit(kSp);  // ADD/SUB SP, PUSH
        }
        if ((h & 0xFE00) == 0xBC00) {
            return static_cast<std::uint16_t>(bit(kSp) | (h & 0xFF) | ((h & 0x100) ? bit(kPc) : 0));  // POP
        }
        if ((h & 0xF500) == 0xB100 || (h & 0xFFE8) == 0xB660 || (h & 0xFF00) == 0xBE00 || (h & 0xFF00) == 0xBF00) {
            return 0;  // CBZ, CBNZ, CPS, BKPT, IT and hints
        }
        if ((h & 0xFF00) == 0xB200 || (h & 0xFF00) == 0xBA00) {
            return bit(h & 7);  // extend, reverse
        }
        return kAllRegisters;
    case 0x18: return bit((h >> 8) & 7);  // STM: base written back
    case 0x19: {                          // LDM: the list, and the base unless loaded
        const unsigned rn = (h >> 8) & 7;
        const std::uint16_t list = h & 0xFF;
        return static_cast<std::uint16_t>(list | ((list & bit(rn)) ? 0 : bit(rn)));
    }
    case 0x1A:
    case 0x1B:
    case 0x1C: return 0;  // B, B<c>, UDF, SVC
    default: return kAllRegisters;
    }
}

std::uint16_t written_coprocessor(std::uint16_t h, std::uint16_t l)
{
    const bool fp = (h & 0xEC00) == 0xEC00 && (h & 0xF000) == 0xE000 && (l & 0x0E00) == 0x0A00;
    if (!fp) {
        return kAllRegisters;
    }
    if ((h & 0x0F00) == 0x0E00) {
        if ((l & 0x0010) && (h & 0x0010)) {  // VMOV Rt, Sn; VMRS
            const unsigned rt = l >> 12;
            return rt == kPc ? 0 : bit(rt);
        }
        return 0;  // arithmetic and moves into the floating-point registers
    }
    if ((h & 0x0E00) != 0x0C00) {
        return kAllRegisters;
    }
    const bool p = h & 0x0100;
    const bool u = h & 0x0080;
    const bool w = h & 0x0020;
    const bool load = h & 0x0010;
    if (!p && !u && !w) {  // VMOV between two core registers and a doubleword
        return load ? static_cast<std::uint16_t>(bit(l >> 12) | bit(h & 15)) : 0;
    }
    return w ? bit(h & 15) : 0;  // VLDR/VSTR: none; VLDM/VSTM/VPUSH/VPOP: the base
}

std::uint16_t written32(std::uint16_t h, std::uint16_t l)
{
    const unsigned op1 = (h >> 11) & 3;
    const unsigned op2 = (h >> 4) & 0x7F;
    const unsigned rd = (l >> 8) & 15;
    if (op1 == 1) {
        if ((op2 & 0x64) == 0x00) {  // load/store multiple
            std::uint16_t m = (h & 0x20) ? bit(h & 15) : 0;
            if (h & 0x10) {
                m |= l;
            }
            return m;
        }
        if ((op2 & 0x64) == 0x04) {
            const bool p = h & 0x0100;
            const bool w = h & 0x0020;
            const bool load = h & 0x0010;
            if (!p && !w) {
                if ((h & 0xFFF0) == 0xE8D0 && (l & 0xFFE0) == 0xF000) {
                    return bit(kPc);  // TBB, TBH
                }
                if ((h & 0xFFF0) == 0xE850) {
                    return bit(l >> 12);  // LDREX
                }
                if ((h & 0xFFF0) == 0xE840) {
                    return bit(rd);  // STREX: the status
                }
                if ((h & 0xFFE0) == 0xE8C0) {
                    return load ? bit(l >> 12) : bit(l & 15);  // LDREXB/H; STREXB/H status
                }
                return kAllRegisters;
            }
            std::uint16_t m = w ? bit(h & 15) : 0;  // LDRD, STRD
            if (load) {
                m |= static_cast<std::uint16_t>(bit(l >> 12) | bit(rd));
            }
            return m;
        }
        if ((op2 & 0x60) == 0x20) {
            return rd == kPc ? 0 : bit(rd);  // shifted register; Rd = PC is TST, TEQ, CMP, CMN
        }
        return written_coprocessor(h, l);
    }
    if (op1 == 2) {
        if (!(l & 0x8000)) {
            return rd == kPc ? 0 : bit(rd);  // immediate; Rd = PC is TST, TEQ, CMP, CMN
        }
        if (l & 0x4000) {
            return bit(kLr);  // BL (and BLX, undefined here)
        }
        if (l & 0x1000) {
            return 0;  // B.W
        }
        if (((h >> 7) & 7) != 7) {
            return 0;  // B<c>.W
        }
        if ((h & 0xFFEF) == 0xF3EF) {
            return bit(rd);  // MRS
        }
        if ((h & 0xFFE0) == 0xF380) {
            const unsigned sysm = l & 0xFF;
            return (sysm == 8 || sysm == 9) ? bit(kSp) : 0;  // MSR
        }
        if (h == 0xF3AF || h == 0xF3BF) {
            return 0;  // hints, barriers
        }
        return kAllRegisters;
    }
    if ((h & 0xFE00) == 0xF800) {  // load/store single
        const bool load = h & 0x0010;
        const unsigned rn = h & 15;
        const unsigned rt = l >> 12;
        const bool imm8 = !(h & 0x0080) && rn != kPc && (l & 0x0800) && (l & 0x0F00) != 0x0E00;
        const bool writeback = imm8 && ((l & 0x0100) || !(l & 0x0400));
        std::uint16_t m = writeback ? bit(rn) : 0;
        const bool hint = load && rt == kPc && ((h >> 5) & 3) < 2;  // PLD, PLI
        if (load && !hint) {
            m |= bit(rt);
        }
        return m;
    }
    if ((op2 & 0x70) == 0x20 || (op2 & 0x78) == 0x30) {
        return bit(rd);  // data processing (register), multiply
    }
    if ((op2 & 0x78) == 0x38) {
        const unsigned o = (h >> 4) & 7;
        if (o == 1 || o == 3) {
            return bit(rd);  // SDIV, UDIV
        }
        return static_cast<std::uint16_t>(bit(l >> 12) | bit(rd));  // long multiplies: RdLo, RdHi
    }
    if (op2 & 0x40) {
        return written_coprocessor(h, l);
    }
    return kAllRegisters;
}

}  // namespace

std::uint16_t written_registers(std::uint16_t hw1, std::uint16_t hw2)
{
    if ((hw1 >> 11) >= 0x1D) {
        return written32(hw1, hw2);
    }
    return written16(hw1);
}

}  // namespace f401emu

// Static facts about Thumb-2 code that the core needs per translated block: the cycle cost of
// each instruction (see the cycle model in thumb_decoder.cpp), which instructions touch memory
// and how they form their address, whether the block stores to memory at all, and how far it
// moves the stack pointer down.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

namespace f401emu {

inline constexpr std::uint8_t kNoReg = 0xFF;
inline constexpr std::uint8_t kRegSp = 13;
inline constexpr std::uint8_t kRegPc = 15;

// Where the base register of an access gets its value, as far as the block itself tells.
enum class BaseSource : std::uint8_t {
    Entry,     // its value where the block started, plus base_value (SP moves by known amounts)
    Constant,  // loaded from a literal in flash earlier in the block: base_value
    Unknown,   // computed in the block
};

// One memory-accessing instruction. The engine reports a peripheral access with its address
// only; these fields let the core find which instruction of the block made it.
struct MemAccess {
    std::uint16_t offset = 0;         // of the instruction from the block start
    std::uint16_t cycles_before = 0;  // cost of the block's instructions before this one
    std::uint8_t base = 0;            // Rn; kRegPc for literal (PC-relative) forms
    std::uint8_t index = kNoReg;      // Rm of register-offset forms
    std::uint8_t shift = 0;           // Rm is shifted left by this much
    std::uint8_t size = 4;            // bytes per transfer
    std::uint8_t count = 1;           // transfers (LDM/STM/PUSH/POP/LDRD/VLDM...)
    bool store = false;
    bool descending = false;  // transfers lie below the base (STMDB, PUSH, VPUSH)
    std::uint16_t insn = 0;   // index of the instruction in its block
    std::int32_t imm = 0;     // added to the base; 0 for post-indexed forms
    BaseSource base_src = BaseSource::Unknown;
    bool index_from_entry = true;  // no index, or the index register unchanged since entry
    std::uint32_t base_value = 0;  // the constant, or what Entry adds
};

// Which core registers an instruction may write (bit n = Rn; 13 SP, 14 LR, 15 PC).
// Conservative: an encoding the decoder does not recognise writes all of them.
inline constexpr std::uint16_t kAllRegisters = 0xFFFF;

struct Instruction {
    unsigned length = 2;  // bytes
    std::uint16_t writes = kAllRegisters;
    unsigned cycles = 1;
    bool accesses_memory = false;
    bool stores = false;
    MemAccess access;
    int sp_delta = 0;              // SP change known from the encoding (negative: down)
    bool sp_unknown = false;       // SP gets a value the encoding does not tell
    bool sets_masks = false;       // CPS or MSR: may change PRIMASK, BASEPRI, FAULTMASK
    bool floating_point = false;   // a coprocessor 10/11 instruction: needs the FPU granted in CPACR
    bool waits_for_event = false;  // WFE
    bool sends_event = false;      // SEV
    unsigned it_covers = 0;        // IT: the instructions of the block it opens
};

Instruction decode_instruction(std::uint16_t hw1, std::uint16_t hw2);

// Bytes a store writes relative to the stack pointer at block entry.
struct StackStore {
    std::int32_t offset = 0;
    std::uint32_t length = 0;
};

// The start of one instruction of a block: where an interrupt may be taken.
struct InstructionStart {
    std::uint16_t offset = 0;         // from the block start
    std::uint16_t cycles_before = 0;  // cost of the instructions before it
    bool in_it_block = false;         // inside an IT block: no exception is taken before it
};

// The engine's translated blocks stop where the decoder's table says: outside IT blocks.
inline constexpr std::uint16_t kNoInstruction = 0xFFFF;

// An instruction whose fault the engine does not raise, checked from the registers at the
// block start (access_checks.cpp).
struct BlockCheck {
    enum class Kind : std::uint8_t { WordAligned, Divide } kind = Kind::WordAligned;
    std::uint16_t insn = 0;  // index in the block
    std::uint8_t reg = 0;    // the base register (WordAligned) or the divisor (Divide)
    bool from_entry = true;  // the register is unchanged since the block started
    bool in_it = false;      // inside an IT block: whether it runs is not known at the start
};

// LDM, STM, LDRD, STRD, VLDR, VSTR, VLDM, VSTM: a word-aligned address is needed whatever
// CCR says. True with the base register in `base`; false for the other instructions and
// for the forms that are always aligned (based on SP, which is always word-aligned, or PC).
bool needs_word_alignment(std::uint16_t hw1, std::uint16_t hw2, std::uint8_t& base);
// SDIV, UDIV: true with the divisor register in `rm`.
bool is_divide(std::uint16_t hw1, std::uint16_t hw2, std::uint8_t& rm);

struct BlockCode {
    std::uint32_t addr = 0;
    std::uint32_t size = 0;
    std::uint32_t instructions = 0;
    std::uint32_t cycles = 0;  // not counting a taken branch at its end
    bool has_store = false;
    bool lowers_sp = false;         // SP goes below its entry value inside the block
    bool sp_unknown = false;        // SP set from a register: its value after the block is unknown
    std::uint32_t sp_descent = 0;   // deepest point below the entry SP, in bytes
    bool stores_elsewhere = false;  // a store whose address the block computes itself
    // Stores through a register that the block has not written before them, or to an
    // address loaded from a literal: their addresses follow from the registers at its entry.
    bool located_stores = false;
    bool sets_masks = false;                  // holds a CPS or an MSR
    bool sends_event = false;                 // holds a SEV
    bool check_at_start = false;              // a WFE, checks or an FP instruction: not a plain block start
    bool has_load = false;                    // loads other than literals from flash
    bool loads_unknown = false;               // a load whose address the block computes itself
    std::vector<StackStore> stack_stores;     // stores at known offsets from SP
    std::vector<MemAccess> accesses;          // in program order
    std::vector<InstructionStart> starts;     // one per instruction
    std::uint16_t first_fp = kNoInstruction;  // the first floating-point instruction
    std::uint16_t wfe_at = kNoInstruction;    // a WFE (the engine ends its block there)
    std::vector<BlockCheck> checks;           // in program order
    // Instructions after which an interrupt may have become due by the program's own doing
    // (a store to the system control space at an address the block loads from a literal:
    // NVIC_ISPR, NVIC_STIR, SCB_ICSR), and after which the block must end to take it.
    std::vector<std::uint16_t> pends_after;
    std::vector<std::uint16_t> masks_after;  // CPS and MSR
};

// `code` holds the block's `size` bytes; `literal` reads a word of flash, for the addresses
// that literal loads put into registers (none are known without it).
using LiteralReader = std::function<bool(std::uint32_t addr, std::uint32_t& value)>;
BlockCode decode_block(std::uint32_t addr, const std::uint8_t* code, std::uint32_t size,
                       const LiteralReader& literal = {});

}  // namespace f401emu

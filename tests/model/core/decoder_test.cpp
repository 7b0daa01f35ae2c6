// The Thumb-2 decoder: the cycle figure of each instruction class, how memory instructions
// form their address (which lets the core attribute a peripheral access), and the stack
// facts of a block. Encodings are the assembler's.
#include "core/thumb_decoder.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>

namespace {

using f401emu::decode_block;
using f401emu::decode_instruction;
using f401emu::kNoReg;

struct Encoding {
    const char* text;
    std::uint16_t hw1;
    std::uint16_t hw2;
    unsigned length;
    unsigned cycles;
    bool memory;
    bool store;
    std::uint8_t base;
    std::uint8_t index;
    std::int32_t imm;
    std::uint8_t size;
    std::uint8_t count;
    int sp_delta;
};

// The test's name in listings: the instruction, not the bytes of the struct.
void PrintTo(const Encoding& e, std::ostream* os) { *os << e.text; }

constexpr std::uint8_t kNone = 0;

const Encoding kTable[] = {
    {"adds r0, r1, r2", 0x1888, 0, 2, 1, false, false, kNone, kNoReg, 0, 4, 1, 0},
    {"mul.w r0, r1, r0", 0xFB01, 0xF000, 4, 1, false, false, kNone, kNoReg, 0, 4, 1, 0},
    {"mla r0, r1, r2, r3", 0xFB01, 0x3002, 4, 2, false, false, kNone, kNoReg, 0, 4, 1, 0},
    {"mls r0, r1, r2, r3", 0xFB01, 0x3012, 4, 2, false, false, kNone, kNoReg, 0, 4, 1, 0},
    {"umull r0, r1, r2, r3", 0xFBA2, 0x0103, 4, 1, false, false, kNone, kNoReg, 0, 4, 1, 0},
    {"sdiv r0, r1, r2", 0xFB91, 0xF0F2, 4, 7, false, false, kNone, kNoReg, 0, 4, 1, 0},
    {"udiv r0, r1, r2", 0xFBB1, 0xF0F2, 4, 7, false, false, kNone, kNoReg, 0, 4, 1, 0},
    {"ldr r0, [r1, #4]", 0x6848, 0, 2, 2, true, false, 1, kNoReg, 4, 4, 1, 0},
    {"ldr r0, [pc, #8]", 0x4802, 0, 2, 2, true, false, 15, kNoReg, 8, 4, 1, 0},
    {"strb r0, [r1, r2]", 0x5488, 0, 2, 2, true, true, 1, 2, 0, 1, 1, 0},
    {"ldrsh r0, [r1, r2]", 0x5E88, 0, 2, 2, true, false, 1, 2, 0, 2, 1, 0},
    {"str r0, [sp, #8]", 0x9002, 0, 2, 2, true, true, 13, kNoReg, 8, 4, 1, 0},
    {"ldr.w r0, [r1, #0x123]", 0xF8D1, 0x0123, 4, 2, true, false, 1, kNoReg, 0x123, 4, 1, 0},
    {"ldr.w r0, [r1, #-4]", 0xF851, 0x0C04, 4, 2, true, false, 1, kNoReg, -4, 4, 1, 0},
    {"str.w r0, [r1, #4]!", 0xF841, 0x0F04, 4, 2, true, true, 1, kNoReg, 4, 4, 1, 0},
    {"ldr.w r0, [r1], #8", 0xF851, 0x0B08, 4, 2, true, false, 1, kNoReg, 0, 4, 1, 0},
    {"ldr.w r0, [r1, r2, lsl #2]", 0xF851, 0x0022, 4, 2, true, false, 1, 2, 0, 4, 1, 0},
    {"ldrd r0, r1, [r2, #8]", 0xE9D2, 0x0102, 4, 3, true, false, 2, kNoReg, 8, 4, 2, 0},
    {"strd r0, r1, [sp, #-8]!", 0xE96D, 0x0102, 4, 3, true, true, 13, kNoReg, -8, 4, 2, -8},
    {"push {r4, r5, lr}", 0xB530, 0, 2, 4, true, true, 13, kNoReg, 0, 4, 3, -12},
    {"pop {r4, r5, pc}", 0xBD30, 0, 2, 4, true, false, 13, kNoReg, 0, 4, 3, 12},
    {"push.w {r4-r11, lr}", 0xE92D, 0x4FF0, 4, 10, true, true, 13, kNoReg, 0, 4, 9, -36},
    {"ldmia r0!, {r1-r3}", 0xC80E, 0, 2, 4, true, false, 0, kNoReg, 0, 4, 3, 0},
    {"stmdb r0!, {r1, r2}", 0xE920, 0x0006, 4, 3, true, true, 0, kNoReg, 0, 4, 2, 0},
    {"tbb [r0, r1]", 0xE8D0, 0xF001, 4, 2, true, false, 0, 1, 0, 1, 1, 0},
    {"tbh [r0, r1, lsl #1]", 0xE8D0, 0xF011, 4, 2, true, false, 0, 1, 0, 2, 1, 0},
    {"ldrex r0, [r1, #4]", 0xE851, 0x0F01, 4, 2, true, false, 1, kNoReg, 4, 4, 1, 0},
    {"strex r0, r2, [r1]", 0xE841, 0x2000, 4, 2, true, true, 1, kNoReg, 0, 4, 1, 0},
    {"vldr s0, [r0, #8]", 0xED90, 0x0A02, 4, 2, true, false, 0, kNoReg, 8, 4, 1, 0},
    {"vstr d1, [r1, #-16]", 0xED01, 0x1B04, 4, 2, true, true, 1, kNoReg, -16, 4, 2, 0},
    {"vpush {s16-s19}", 0xED2D, 0x8A04, 4, 5, true, true, 13, kNoReg, 0, 4, 4, -16},
    {"vpop {s16-s19}", 0xECBD, 0x8A04, 4, 5, true, false, 13, kNoReg, 0, 4, 4, 16},
    {"vadd.f32 s0, s1, s2", 0xEE30, 0x0A81, 4, 1, false, false, kNone, kNoReg, 0, 4, 1, 0},
    {"vdiv.f32 s0, s1, s2", 0xEE80, 0x0A81, 4, 14, false, false, kNone, kNoReg, 0, 4, 1, 0},
    {"vsqrt.f32 s0, s1", 0xEEB1, 0x0AE0, 4, 14, false, false, kNone, kNoReg, 0, 4, 1, 0},
    {"sub sp, #16", 0xB084, 0, 2, 1, false, false, kNone, kNoReg, 0, 4, 1, -16},
    {"add sp, #16", 0xB004, 0, 2, 1, false, false, kNone, kNoReg, 0, 4, 1, 16},
    {"sub.w sp, sp, #256", 0xF5AD, 0x7D80, 4, 1, false, false, kNone, kNoReg, 0, 4, 1, -256},
    {"subw sp, sp, #1000", 0xF2AD, 0x3DE8, 4, 1, false, false, kNone, kNoReg, 0, 4, 1, -1000},
    {"dsb", 0xF3BF, 0x8F4F, 4, 3, false, false, kNone, kNoReg, 0, 4, 1, 0},
    {"isb", 0xF3BF, 0x8F6F, 4, 3, false, false, kNone, kNoReg, 0, 4, 1, 0},
    {"b .", 0xE7FE, 0, 2, 1, false, false, kNone, kNoReg, 0, 4, 1, 0},
    {"bl", 0xF7FF, 0xFFFE, 4, 1, false, false, kNone, kNoReg, 0, 4, 1, 0},
    {"bx lr", 0x4770, 0, 2, 1, false, false, kNone, kNoReg, 0, 4, 1, 0},
    {"pld [r0]", 0xF890, 0xF000, 4, 1, false, false, kNone, kNoReg, 0, 4, 1, 0},
};

class Decode : public ::testing::TestWithParam<Encoding> {};

TEST_P(Decode, CostAccessAndStackEffect)
{
    const Encoding& e = GetParam();
    const auto in = decode_instruction(e.hw1, e.hw2);
    EXPECT_EQ(in.length, e.length);
    EXPECT_EQ(in.cycles, e.cycles);
    EXPECT_EQ(in.accesses_memory, e.memory);
    EXPECT_EQ(in.sp_delta, e.sp_delta);
    if (e.memory) {
        EXPECT_EQ(in.stores, e.store);
        EXPECT_EQ(in.access.base, e.base);
        EXPECT_EQ(in.access.index, e.index);
        EXPECT_EQ(in.access.imm, e.imm);
        EXPECT_EQ(in.access.size, e.size);
        EXPECT_EQ(in.access.count, e.count);
    }
}

INSTANTIATE_TEST_SUITE_P(Encodings, Decode, ::testing::ValuesIn(kTable), [](const auto& info) {
    std::string n;
    for (const char* p = info.param.text; *p; ++p) {
        n += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    }
    return n + "_" + std::to_string(info.index);
});

TEST(DecodeBlock, SumsCostsAndNotesWhereAccessesAndStoresLie)
{
    // push {r4, lr}; ldr r4, [pc, #8]; sub sp, #8; str r0, [sp, #4]; str r1, [r4]; add sp, #8;
    // pop {r4, pc}
    const std::uint16_t code[] = {0xB510, 0x4C02, 0xB082, 0x9001, 0x6021, 0xB002, 0xBD10};
    const auto b = decode_block(0x08000100, reinterpret_cast<const std::uint8_t*>(code), sizeof code);
    EXPECT_EQ(b.instructions, 7u);
    EXPECT_EQ(b.cycles, 3u + 2 + 1 + 2 + 2 + 1 + 3);
    EXPECT_TRUE(b.has_store);
    EXPECT_TRUE(b.lowers_sp);
    EXPECT_EQ(b.sp_descent, 16u);
    EXPECT_TRUE(b.stores_elsewhere) << "str r1, [r4] stores through a register";
    ASSERT_EQ(b.stack_stores.size(), 2u);
    EXPECT_EQ(b.stack_stores[0].offset, -8);
    EXPECT_EQ(b.stack_stores[0].length, 8u);
    EXPECT_EQ(b.stack_stores[1].offset, -12);
    EXPECT_EQ(b.stack_stores[1].length, 4u);
    ASSERT_EQ(b.accesses.size(), 5u);
    EXPECT_EQ(b.accesses[2].offset, 6u);
    EXPECT_EQ(b.accesses[2].cycles_before, 3u + 2 + 1);
    EXPECT_EQ(b.accesses[3].offset, 8u);
    EXPECT_EQ(b.accesses[3].cycles_before, 3u + 2 + 1 + 2);
    EXPECT_FALSE(b.sp_unknown);
}

TEST(DecodeBlock, SpFromARegisterIsUnknown)
{
    const std::uint16_t code[] = {0x46BD, 0xB500};  // mov sp, r7; push {lr}
    const auto b = decode_block(0x08000000, reinterpret_cast<const std::uint8_t*>(code), sizeof code);
    EXPECT_TRUE(b.sp_unknown);
    EXPECT_FALSE(b.lowers_sp) << "after MOV SP the push depth is not known statically";
    EXPECT_TRUE(b.stores_elsewhere);
}

struct Writes {
    const char* text;
    std::uint16_t hw1;
    std::uint16_t hw2;
    std::uint16_t mask;  // bit n: Rn written
};

// The idle fast-forward trusts these to find the addresses a loop reads: a write missed here
// would let it watch the wrong bytes.
const Writes kWrites[] = {
    {"lsls r1, r2, #3", 0x00D1, 0x0, 0x0002},
    {"adds r3, r1, r2", 0x188B, 0x0, 0x0008},
    {"movs r4, #9", 0x2409, 0x0, 0x0010},
    {"cmp r4, #9", 0x2C09, 0x0, 0x0000},
    {"adds r5, #1", 0x3501, 0x0, 0x0020},
    {"ands r6, r7", 0x403E, 0x0, 0x0040},
    {"tst r6, r7", 0x423E, 0x0, 0x0000},
    {"muls r1, r2", 0x4351, 0x0, 0x0002},
    {"add r8, r9", 0x44C8, 0x0, 0x0100},
    {"mov r10, r1", 0x468A, 0x0, 0x0400},
    {"cmp r8, r9", 0x45C8, 0x0, 0x0000},
    {"bx lr", 0x4770, 0x0, 0x8000},
    {"blx r3", 0x4798, 0x0, 0xC000},
    {"ldr r2, [pc, #8]", 0x4A02, 0x0, 0x0004},
    {"ldr r3, [r4, r5]", 0x5963, 0x0, 0x0008},
    {"str r3, [r4, r5]", 0x5163, 0x0, 0x0000},
    {"ldr r6, [r7, #4]", 0x687E, 0x0, 0x0040},
    {"ldrb r1, [r2, #1]", 0x7851, 0x0, 0x0002},
    {"strh r1, [r2, #2]", 0x8051, 0x0, 0x0000},
    {"ldr r3, [sp, #4]", 0x9B01, 0x0, 0x0008},
    {"str r3, [sp, #4]", 0x9301, 0x0, 0x0000},
    {"add r2, sp, #8", 0xAA02, 0x0, 0x0004},
    {"addw r1, pc, #24", 0xF20F, 0x0118, 0x0002},
    {"sub sp, #8", 0xB082, 0x0, 0x2000},
    {"uxtb r2, r3", 0xB2DA, 0x0, 0x0004},
    {"rev r4, r5", 0xBA2C, 0x0, 0x0010},
    {"push {r1, lr}", 0xB502, 0x0, 0x2000},
    {"pop {r1, pc}", 0xBD02, 0x0, 0xA002},
    {"stmia r2!, {r3, r4}", 0xC218, 0x0, 0x0004},
    {"ldmia r2!, {r3, r4}", 0xCA18, 0x0, 0x001C},
    {"ldmia r2, {r2, r3}", 0xCA0C, 0x0, 0x000C},
    {"cbz r1, label", 0xB111, 0x0, 0x0000},
    {"cpsid i", 0xB672, 0x0, 0x0000},
    {"it eq", 0xBF08, 0x0, 0x0000},
    {"moveq r1, r2", 0x4611, 0x0, 0x0002},
    {"ldr.w r1, [r2, #4]!", 0xF852, 0x1F04, 0x0006},
    {"ldr.w r3, [r4], #4", 0xF854, 0x3B04, 0x0018},
    {"ldr.w r5, [r6, #-4]", 0xF856, 0x5C04, 0x0020},
    {"str.w r5, [r6, #4]!", 0xF846, 0x5F04, 0x0040},
    {"ldrd r1, r2, [r3, #8]", 0xE9D3, 0x1202, 0x0006},
    {"ldrd r1, r2, [r3], #8", 0xE8F3, 0x1202, 0x000E},
    {"strd r1, r2, [r3, #-8]!", 0xE963, 0x1202, 0x0008},
    {"ldmia.w r0!, {r1-r3}", 0xE8B0, 0x000E, 0x000F},
    {"stmdb sp!, {r4-r6}", 0xE92D, 0x0070, 0x2000},
    {"add.w r1, r2, r3, lsl #2", 0xEB02, 0x0183, 0x0002},
    {"cmp.w r1, r2", 0xEBB1, 0x0F02, 0x0000},
    {"movw r4, #0x1234", 0xF241, 0x2434, 0x0010},
    {"movt r4, #0x5678", 0xF2C5, 0x6478, 0x0010},
    {"add.w r5, r6, #1000", 0xF506, 0x757A, 0x0020},
    {"cmp.w r7, #1000", 0xF5B7, 0x7F7A, 0x0000},
    {"mul.w r1, r2, r3", 0xFB02, 0xF103, 0x0002},
    {"mla r1, r2, r3, r4", 0xFB02, 0x4103, 0x0002},
    {"umull r5, r6, r7, r8", 0xFBA7, 0x5608, 0x0060},
    {"udiv r9, r10, r11", 0xFBBA, 0xF9FB, 0x0200},
    {"lsl.w r1, r2, r3", 0xFA02, 0xF103, 0x0002},
    {"ubfx r1, r2, #0, #10", 0xF3C2, 0x0109, 0x0002},
    {"mrs r3, primask", 0xF3EF, 0x8310, 0x0008},
    {"msr primask, r3", 0xF383, 0x8810, 0x0000},
    {"bl label", 0xF7FF, 0xFFD0, 0x4000},
    {"ldrex r1, [r2]", 0xE852, 0x1F00, 0x0002},
    {"strex r3, r4, [r5]", 0xE845, 0x4300, 0x0008},
    {"vmov r1, s2", 0xEE11, 0x1A10, 0x0002},
    {"vmov s2, r1", 0xEE01, 0x1A10, 0x0000},
    {"vmov r1, r2, d3", 0xEC52, 0x1B13, 0x0006},
    {"vpush {s16-s17}", 0xED2D, 0x8A02, 0x2000},
    {"vldr s0, [r1]", 0xED91, 0x0A00, 0x0000},
    {"vadd.f32 s0, s1, s2", 0xEE30, 0x0A81, 0x0000},
    {"ldr.w r7, [pc, #-8]", 0xF85F, 0x7008, 0x0080},
    {"pld [r1]", 0xF891, 0xF000, 0x0000},
    {"tbb [r1, r2]", 0xE8D1, 0xF002, 0x8000},
    {"dmb", 0xF3BF, 0x8F5F, 0x0000},
};

TEST(WrittenRegisters, EachEncodingNamesWhatItMayWrite)
{
    for (const Writes& w : kWrites) {
        EXPECT_EQ(f401emu::decode_instruction(w.hw1, w.hw2).writes, w.mask) << w.text;
    }
}

TEST(WrittenRegisters, AnUnknownEncodingWritesEverything)
{
    EXPECT_EQ(f401emu::decode_instruction(0xB800, 0).writes, f401emu::kAllRegisters) << "an unallocated misc encoding";
}

TEST(DecodeBlock, LiteralLoadsGiveConstantBasesAndWritesMakeThemUnknown)
{
    // ldr r3, [pc, #8]; ldr r3, [r3]; ldr r1, [r2]; adds r2, #4; ldr r0, [r2]; b .; literal
    const std::uint16_t code[] = {0x4B02, 0x681B, 0x6811, 0x3204, 0x6810, 0xE7FE, 0x1064, 0x2000};
    const auto literal = [&](std::uint32_t addr, std::uint32_t& v) {
        if (addr != 0x08000000 + 12) {
            return false;
        }
        v = 0x20001064;
        return true;
    };
    const auto b = decode_block(0x08000000, reinterpret_cast<const std::uint8_t*>(code), 12, literal);
    ASSERT_EQ(b.accesses.size(), 4u);
    EXPECT_EQ(b.accesses[1].base_src, f401emu::BaseSource::Constant);
    EXPECT_EQ(b.accesses[1].base_value, 0x20001064u);
    EXPECT_EQ(b.accesses[2].base_src, f401emu::BaseSource::Entry) << "r2 not yet written";
    EXPECT_EQ(b.accesses[3].base_src, f401emu::BaseSource::Unknown) << "r2 changed by ADDS";
    EXPECT_TRUE(b.has_load);
    EXPECT_TRUE(b.loads_unknown);
}

}  // namespace

namespace {

// Which instructions need a word-aligned address whatever CCR says, and the register that
// decides; SP- and PC-based forms are always aligned, exclusives the engine checks itself.
struct AlignCase {
    const char* text;
    std::uint16_t hw1, hw2;
    bool checked;
    std::uint8_t reg;
};

TEST(Decode, WordAlignmentIsCheckedForMultipleAndDoubleTransfersOnly)
{
    const AlignCase cases[] = {
        {"ldm r1!, {r2, r3}", 0xC10C, 0x0000, true, 1},      {"ldmia.w r1, {r2, r3}", 0xE891, 0x000C, true, 1},
        {"ldmdb r5!, {r2, r3}", 0xE935, 0x000C, true, 5},    {"stmia.w r6!, {r2, r3}", 0xE8A6, 0x000C, true, 6},
        {"push.w {r4-r11}", 0xE92D, 0x0FF0, false, 0},       {"pop.w {r4-r11}", 0xE8BD, 0x0FF0, false, 0},
        {"ldrd r2, r3, [r7, #8]", 0xE9D7, 0x2302, true, 7},  {"strd r2, r3, [r8], #-8", 0xE868, 0x2302, true, 8},
        {"ldrd r2, r3, [sp, #8]", 0xE9DD, 0x2302, false, 0}, {"ldrd r2, r3, [pc, #8]", 0xE9DF, 0x2302, false, 0},
        {"ldrex r2, [r1]", 0xE851, 0x2F00, false, 0},        {"tbb [r1, r2]", 0xE8D1, 0xF002, false, 0},
        {"vldr s0, [r9, #4]", 0xED99, 0x0A01, true, 9},      {"vstmia r10!, {s0-s3}", 0xECAA, 0x0A04, true, 10},
        {"vpush {s16-s31}", 0xED2D, 0x8A10, false, 0},       {"vmov r0, r1, s0, s1", 0xEC51, 0x0A10, false, 0},
        {"vmov s0, r0", 0xEE00, 0x0A10, false, 0},           {"ldr r0, [r1]", 0x6808, 0x0000, false, 0},
    };
    for (const AlignCase& c : cases) {
        std::uint8_t reg = 0xFF;
        EXPECT_EQ(f401emu::needs_word_alignment(c.hw1, c.hw2, reg), c.checked) << c.text;
        if (c.checked) {
            EXPECT_EQ(reg, c.reg) << c.text;
        }
    }
}

TEST(Decode, DivideGivesTheDivisorRegister)
{
    std::uint8_t rm = 0;
    EXPECT_TRUE(f401emu::is_divide(0xFB91, 0xF0F2, rm));  // sdiv r0, r1, r2
    EXPECT_EQ(rm, 2u);
    EXPECT_TRUE(f401emu::is_divide(0xFBB1, 0xF0FB, rm));  // udiv r0, r1, r11
    EXPECT_EQ(rm, 11u);
    EXPECT_FALSE(f401emu::is_divide(0xFB01, 0xF002, rm));  // mul.w r0, r1, r2
}

}  // namespace

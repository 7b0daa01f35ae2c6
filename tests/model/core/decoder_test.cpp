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

}  // namespace

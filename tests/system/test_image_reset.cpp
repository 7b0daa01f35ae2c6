// The image as the emulated board boots it: the vector table seen at 0x08000000 and at 0,
// the layout symbols, the processor's reset state, and the memory that Reset_Handler
// prepares before main (initialised data copied from flash, zeroed data cleared).
#include "board_fixture.h"
#include "device_map.h"
#include "sine_table.h"

#include <gtest/gtest.h>

#include <cstring>

namespace f401sys {
namespace {

class ImageAtReset : public BoardTest {
protected:
    bool run_start_up() const override { return false; }

    std::uint32_t function_addr(std::string_view name) const { return sym(name) & ~1u; }

    // Runs from reset until the program counter enters main, one small slice at a time.
    ::testing::AssertionResult run_to_main()
    {
        std::string path;
        Cycle step = f401emu::hsi_cycles(1);
        for (int i = 0; i < 2'000'000; ++i) {
            const std::string f = pc_function();
            if (f == "main") {
                return ::testing::AssertionSuccess();
            }
            if (path.empty() || path.substr(path.rfind(' ') + 1) != f) {
                path += " " + f;
            }
            if (f == "HAL_Init" || trapped_in()) {
                return ::testing::AssertionFailure() << "passed main without stopping in it:" << path;
            }
            const Cycle before = now();
            auto r = run_to(now() + step);
            if (!r) {
                return r;
            }
            // A slice too short for the next instruction may run nothing; widen it until it does.
            step = now() == before ? step * 2 : 1;
        }
        return ::testing::AssertionFailure() << "main not reached; went through" << path;
    }
};

TEST_F(ImageAtReset, ProcessorStartsAtResetHandlerWithTheImagesStack)
{
    EXPECT_EQ(board().cpu().pc() & ~1u, function_addr("Reset_Handler"));
    EXPECT_EQ(board().cpu().sp(), reg::kSramEnd);
    EXPECT_FALSE(board().cpu().primask());
    EXPECT_EQ(board().cpu().ipsr(), 0u) << "not in thread mode";
}

TEST_F(ImageAtReset, VectorTableIsSeenAtFlashAndAtZero)
{
    std::uint32_t flash[101] = {};
    std::uint32_t alias[101] = {};
    ASSERT_TRUE(board().cpu().read_mem(reg::kFlashBase, flash, sizeof flash));
    ASSERT_TRUE(board().cpu().read_mem(0, alias, sizeof alias));
    EXPECT_EQ(std::memcmp(flash, alias, sizeof flash), 0);
    EXPECT_EQ(sym("g_pfnVectors"), reg::kFlashBase);

    EXPECT_EQ(flash[0], reg::kSramEnd);
    const std::pair<int, const char*> named[] = {
        {1, "Reset_Handler"},    {2, "NMI_Handler"},        {3, "HardFault_Handler"},  {4, "MemManage_Handler"},
        {5, "BusFault_Handler"}, {6, "UsageFault_Handler"}, {11, "SVC_Handler"},       {12, "DebugMon_Handler"},
        {14, "PendSV_Handler"},  {15, "SysTick_Handler"},   {54, "USART2_IRQHandler"},
    };
    bool fixed[101] = {};
    fixed[0] = true;
    for (const auto& [word, name] : named) {
        EXPECT_EQ(flash[word], function_addr(name) | 1u) << "word " << word << " " << name;
        fixed[word] = true;
    }
    const int reserved_cores[] = {7, 8, 9, 10, 13};
    const int reserved_irqs[] = {19, 20, 21, 22, 39, 43, 44, 45, 46, 48, 52, 53, 54, 55, 61,
                                 62, 63, 64, 65, 66, 74, 75, 76, 77, 78, 79, 80, 82, 83};
    for (int w : reserved_cores) {
        EXPECT_EQ(flash[w], 0u) << "reserved word " << w;
        fixed[w] = true;
    }
    for (int n : reserved_irqs) {
        EXPECT_EQ(flash[16 + n], 0u) << "reserved interrupt " << n;
        fixed[16 + n] = true;
    }
    for (int w = 0; w < 101; ++w) {
        if (!fixed[w]) {
            EXPECT_EQ(flash[w], function_addr("Default_Handler") | 1u) << "interrupt " << w - 16;
        }
    }
}

TEST_F(ImageAtReset, LayoutSymbolsPlaceDataBssHeapAndStack)
{
    EXPECT_EQ(sym("_estack"), reg::kSramEnd);
    EXPECT_EQ(sym("_sdata"), reg::kSramBase);
    EXPECT_EQ(sym("_sbss"), sym("_edata"));
    EXPECT_EQ(sym("_edata") % 4, 0u);
    EXPECT_EQ(sym("_ebss") % 4, 0u);
    EXPECT_EQ(sym("_sidata") % 4, 0u);
    EXPECT_EQ(sym("_end"), (sym("_ebss") + 7u) & ~7u);
    EXPECT_EQ(sym("_Min_Heap_Size"), 0x200u);
    EXPECT_EQ(sym("_Min_Stack_Size"), 0x400u);
    EXPECT_LE(sym("_end") + 0x200u + 0x400u, reg::kSramEnd) << "heap and stack do not fit";
    EXPECT_GT(sym("_sidata"), reg::kFlashBase + 404u);
    for (const char* v : {"sinus", "transmitFinished", "SystemCoreClock", "uwTickPrio", "uwTickFreq"}) {
        EXPECT_GE(sym(v), sym("_sdata")) << v << " is not initialised data";
        EXPECT_LT(sym(v), sym("_edata")) << v << " is not initialised data";
    }
    for (const char* v : {"machineState", "headRX", "tailTX", "bufferRX", "bufferTX", "ADC1_DMA_Result", "uwTick"}) {
        EXPECT_GE(sym(v), sym("_sbss")) << v << " is not zeroed data";
        EXPECT_LT(sym(v), sym("_ebss")) << v << " is not zeroed data";
    }
}

TEST_F(ImageAtReset, ResetHandlerPreparesMemoryBeforeMain)
{
    // Whatever RAM held before reset, main finds its initialised and zeroed data in place.
    const std::uint32_t begin = sym("_sdata");
    const std::uint32_t end = sym("_ebss");
    std::vector<std::uint8_t> junk(end - begin, 0xA5);
    ASSERT_TRUE(board().cpu().write_mem(begin, junk.data(), junk.size()));

    ASSERT_TRUE(run_to_main());
    EXPECT_EQ(board().cpu().pc() & ~1u, function_addr("main")) << "not at the entry of main";

    const auto table = expected_sine_table();
    const std::uint32_t image = sym("_sidata") + (sym("sinus") - sym("_sdata"));
    int ram_mismatch = 0;
    int flash_mismatch = 0;
    for (std::uint32_t i = 0; i < 1024; ++i) {
        ram_mismatch += peek_i32("sinus", 4 * i) != table[i];
        flash_mismatch += static_cast<std::int32_t>(board().peek32(image + 4 * i)) != table[i];
    }
    EXPECT_EQ(ram_mismatch, 0) << "sinus in RAM differs from 4095 sin(2 pi i / 1024)";
    EXPECT_EQ(flash_mismatch, 0) << "the load image of sinus in flash differs";
    EXPECT_EQ(peek_i32("sinus", 4 * 5), 126);
    EXPECT_EQ(peek_i32("sinus", 4 * 768), -4095);

    EXPECT_EQ(peek_i32("transmitFinished"), 1);
    EXPECT_EQ(peek_u32("SystemCoreClock"), 16'000'000u);
    EXPECT_EQ(peek_u8("uwTickFreq"), 1u);
    EXPECT_EQ(peek_u32("uwTickPrio"), 16u) << "HAL_Init has not run yet";
    EXPECT_EQ(peek_u8("machineState"), 0u);
    EXPECT_EQ(peek_i32("headRX"), 0);
    EXPECT_EQ(peek_i32("tailTX"), 0);
    EXPECT_EQ(peek_u16("ADC1_DMA_Result"), 0u);
    EXPECT_EQ(peek_u32("uwTick"), 0u);
    for (const char* buf : {"bufferRX", "bufferTX"}) {
        const auto b = peek_bytes(sym(buf), 64);
        EXPECT_EQ(std::count(b.begin(), b.end(), 0), 64) << buf << " not cleared";
    }
    const auto bss = peek_bytes(sym("_sbss"), sym("_ebss") - sym("_sbss"));
    EXPECT_EQ(static_cast<std::size_t>(std::count(bss.begin(), bss.end(), 0)), bss.size()) << "zeroed data not cleared";
    EXPECT_EQ(board().bytes_sent(), 0u);
}

}  // namespace
}  // namespace f401sys

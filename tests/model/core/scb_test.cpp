// The system control block on its own: AIRCR with its key, SHPR bytes, ICSR pend bits and
// what it reports, VTOR, CCR, CPACR, the fault status registers and fault escalation.
#include "core/system_control_block.h"

#include <gtest/gtest.h>

namespace {

using f401emu::FaultKind;
using f401emu::Nvic;
using f401emu::SystemControlBlock;

constexpr std::uint32_t kCpuid = 0xD00;
constexpr std::uint32_t kIcsr = 0xD04;
constexpr std::uint32_t kVtor = 0xD08;
constexpr std::uint32_t kAircr = 0xD0C;
constexpr std::uint32_t kCcr = 0xD14;
constexpr std::uint32_t kShpr2 = 0xD1C;
constexpr std::uint32_t kShpr3 = 0xD20;
constexpr std::uint32_t kShcsr = 0xD24;
constexpr std::uint32_t kCfsr = 0xD28;
constexpr std::uint32_t kHfsr = 0xD2C;
constexpr std::uint32_t kCpacr = 0xD88;
constexpr std::uint32_t kFpccr = 0xF34;

class Scb : public ::testing::Test {
protected:
    std::uint32_t rd(std::uint32_t off, unsigned size = 4)
    {
        std::uint32_t v = 0xDEADBEEF;
        EXPECT_TRUE(scb.read(off, size, v)) << std::hex << off;
        return v;
    }
    Nvic nvic;
    int ipsr = 0;
    int resets = 0;
    SystemControlBlock scb{nvic, [this] { return ipsr; }, [this] { ++resets; }};
};

TEST_F(Scb, ResetValues)
{
    EXPECT_EQ(rd(kCpuid), 0x410FC241u);
    EXPECT_EQ(rd(kVtor), 0u);
    EXPECT_EQ(rd(kAircr), 0xFA050000u);
    EXPECT_EQ(rd(kCcr), 0x200u) << "STKALIGN";
    EXPECT_EQ(rd(kCpacr), 0u);
    EXPECT_EQ(rd(kFpccr), 0xC0000000u);
}

TEST_F(Scb, AircrTakesPriorityGroupingOnlyWithItsKey)
{
    ASSERT_TRUE(scb.write(kAircr, 4, 0x00000300));
    EXPECT_EQ(nvic.priority_grouping(), 0u) << "no key, no effect";
    ASSERT_TRUE(scb.write(kAircr, 4, 0x05FA0300));
    EXPECT_EQ(nvic.priority_grouping(), 3u);
    EXPECT_EQ(rd(kAircr), 0xFA050300u);
    EXPECT_EQ(resets, 0);
    ASSERT_TRUE(scb.write(kAircr, 4, 0x05FA0304));
    EXPECT_EQ(resets, 1) << "SYSRESETREQ";
}

TEST_F(Scb, SystemHandlerPrioritiesByByte)
{
    ASSERT_TRUE(scb.write(kShpr3 + 3, 1, 0xF0));  // SysTick
    EXPECT_EQ(nvic.priority(Nvic::kSysTick), 0xF0);
    ASSERT_TRUE(scb.write(kShpr3, 4, 0x80A00000));  // SysTick 0x80, PendSV 0xA0
    EXPECT_EQ(nvic.priority(Nvic::kSysTick), 0x80);
    EXPECT_EQ(nvic.priority(Nvic::kPendSv), 0xA0);
    EXPECT_EQ(rd(kShpr3), 0x80A00000u);
    ASSERT_TRUE(scb.write(kShpr2, 4, 0xFFFFFFFF));
    EXPECT_EQ(rd(kShpr2), 0xF0000000u) << "only SVCall's byte exists, with 4 bits";
}

TEST_F(Scb, IcsrPendsAndReports)
{
    ASSERT_TRUE(scb.write(kIcsr, 4, 1u << 26));  // PENDSTSET
    EXPECT_TRUE(nvic.pending(Nvic::kSysTick));
    EXPECT_EQ(rd(kIcsr) & (1u << 26), 1u << 26);
    EXPECT_EQ((rd(kIcsr) >> 12) & 0x1FF, 15u) << "VECTPENDING";
    ASSERT_TRUE(scb.write(kIcsr, 4, 1u << 25));  // PENDSTCLR
    EXPECT_FALSE(nvic.pending(Nvic::kSysTick));
    ASSERT_TRUE(scb.write(kIcsr, 4, 1u << 28));  // PENDSVSET
    EXPECT_TRUE(nvic.pending(Nvic::kPendSv));
    ipsr = 15;
    nvic.activate(15);
    EXPECT_EQ(rd(kIcsr) & 0x1FF, 15u) << "VECTACTIVE";
    EXPECT_TRUE(rd(kIcsr) & (1u << 11)) << "RETTOBASE with one active exception";
}

TEST_F(Scb, VtorCcrCpacrKeepOnlyTheirWritableBits)
{
    ASSERT_TRUE(scb.write(kVtor, 4, 0x20000123));
    EXPECT_EQ(rd(kVtor), 0x20000000u);
    ASSERT_TRUE(scb.write(kCpacr, 4, 0xFFFFFFFF));
    EXPECT_EQ(rd(kCpacr), 0x00F00000u) << "CP10 and CP11";
    ASSERT_TRUE(scb.write(kCcr, 4, 0));
    EXPECT_FALSE(scb.stack_align8());
}

TEST_F(Scb, FaultsEscalateUnlessTheirHandlerIsEnabled)
{
    const int exec = Nvic::kThreadPriority;
    EXPECT_EQ(scb.record_fault(FaultKind::UndefinedInstruction, 0, exec), Nvic::kHardFault);
    EXPECT_EQ(rd(kCfsr), 1u << 16);
    EXPECT_EQ(rd(kHfsr), 1u << 30) << "FORCED";
    ASSERT_TRUE(scb.write(kCfsr, 4, 1u << 16));  // write 1 to clear
    ASSERT_TRUE(scb.write(kHfsr, 4, 1u << 30));
    EXPECT_EQ(rd(kCfsr), 0u);
    EXPECT_EQ(rd(kHfsr), 0u);

    ASSERT_TRUE(scb.write(kShcsr, 4, 1u << 18));  // USGFAULTENA
    EXPECT_EQ(scb.record_fault(FaultKind::UndefinedInstruction, 0, exec), Nvic::kUsageFault);
    EXPECT_EQ(rd(kHfsr), 0u);
    nvic.set_priority(Nvic::kUsageFault, 0x40);
    EXPECT_EQ(scb.record_fault(FaultKind::UndefinedInstruction, 0, 0x40), Nvic::kHardFault)
        << "not able to pre-empt: escalates";

    EXPECT_EQ(scb.record_fault(FaultKind::DataBusError, 0x30000004, exec), Nvic::kHardFault);
    EXPECT_EQ(rd(0xD38), 0x30000004u) << "BFAR";
    EXPECT_EQ(rd(kCfsr, 1), 0u);
    EXPECT_EQ(rd(kCfsr + 1, 1), 0x82u) << "BFSR: BFARVALID, PRECISERR";
}

}  // namespace

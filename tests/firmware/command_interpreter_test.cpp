// The command interpreter as one table: a line, the state before it, and the register
// writes and state it must leave.
#include "firmware_fixture.h"

namespace {

enum class Reg { Tim5Cr1, Tim5Cnt, Tim4Arr, Tim4Cnt, Tim2Psc };

RegisterWord& cellOf(Reg r)
{
    switch (r) {
    case Reg::Tim5Cr1: return TIM5->CR1;
    case Reg::Tim5Cnt: return TIM5->CNT;
    case Reg::Tim4Arr: return TIM4->ARR;
    case Reg::Tim4Cnt: return TIM4->CNT;
    case Reg::Tim2Psc: return TIM2->PSC;
    }
    throw std::logic_error("unknown register");
}

struct Expect {
    Reg reg;
    std::uint32_t value;
};

struct CommandCase {
    std::string line;  // the text before the NUL
    states_e before;
    bool clockStarted;      // a start has already loaded the timestamp prescaler
    std::uint32_t tim5Cr1;  // TIM5->CR1 before the line
    std::vector<Expect> writes;
    states_e after;
};

constexpr std::uint32_t kOtherCr1Bits = 0x0084;  // URS and ARPE-position bits that must survive

const std::vector<CommandCase>& commandCases()
{
    using enum Reg;
    static const std::vector<CommandCase> cases = {
        // state switching; CEN set or cleared by read-modify-write
        {"adc", STATE_OFF, false, 0x0, {{Tim5Cr1, 0x1}}, STATE_ON_ADC},
        {"adc", STATE_OFF, true, kOtherCr1Bits, {{Tim5Cr1, kOtherCr1Bits | 0x1}}, STATE_ON_ADC},
        {"adcX", STATE_OFF, false, 0x0, {{Tim5Cr1, 0x1}}, STATE_ON_ADC},
        {"adc 5", STATE_OFF, false, 0x0, {{Tim5Cr1, 0x1}}, STATE_ON_ADC},
        {"adc\r", STATE_OFF, false, 0x0, {{Tim5Cr1, 0x1}}, STATE_ON_ADC},
        {"adc", STATE_ON_ADC, true, 0x1, {{Tim5Cr1, 0x1}}, STATE_ON_ADC},
        {"adc", STATE_ON_TABLE, true, 0x1, {{Tim5Cr1, 0x1}}, STATE_ON_ADC},
        {"start", STATE_OFF, false, 0x0, {{Tim5Cr1, 0x1}}, STATE_ON_TABLE},
        {"started", STATE_OFF, false, kOtherCr1Bits, {{Tim5Cr1, kOtherCr1Bits | 0x1}}, STATE_ON_TABLE},
        {"start", STATE_ON_ADC, true, 0x1, {{Tim5Cr1, 0x1}}, STATE_ON_TABLE},
        {"stop", STATE_ON_ADC, true, kOtherCr1Bits | 0x1, {{Tim5Cr1, kOtherCr1Bits}}, STATE_OFF},
        {"stopped", STATE_ON_TABLE, true, 0x1, {{Tim5Cr1, 0x0}}, STATE_OFF},
        {"stop", STATE_OFF, false, 0x0, {{Tim5Cr1, 0x0}}, STATE_OFF},
        // zeroing the timestamp: only once the prescaler is in force
        {"tim_rst", STATE_ON_ADC, true, 0x1, {{Tim5Cnt, 0}}, STATE_ON_ADC},
        {"tim_rst", STATE_OFF, true, 0x0, {{Tim5Cnt, 0}}, STATE_OFF},
        {"tim_rst_now", STATE_ON_TABLE, true, 0x1, {{Tim5Cnt, 0}}, STATE_ON_TABLE},
        {"tim_rst", STATE_OFF, false, 0x0, {}, STATE_OFF},
        // sampling rate: ARR = 1000 / N - 1, then the count restarts
        {"fvz=1", STATE_OFF, false, 0, {{Tim4Arr, 999}, {Tim4Cnt, 0}}, STATE_OFF},
        {"fvz=3", STATE_OFF, false, 0, {{Tim4Arr, 332}, {Tim4Cnt, 0}}, STATE_OFF},
        {"fvz=7", STATE_OFF, false, 0, {{Tim4Arr, 141}, {Tim4Cnt, 0}}, STATE_OFF},
        {"fvz=10", STATE_ON_ADC, true, 1, {{Tim4Arr, 99}, {Tim4Cnt, 0}}, STATE_ON_ADC},
        {"fvz=33", STATE_OFF, false, 0, {{Tim4Arr, 29}, {Tim4Cnt, 0}}, STATE_OFF},
        {"fvz=100", STATE_OFF, false, 0, {{Tim4Arr, 9}, {Tim4Cnt, 0}}, STATE_OFF},
        {"fvz=101", STATE_OFF, false, 0, {{Tim4Arr, 8}, {Tim4Cnt, 0}}, STATE_OFF},
        {"fvz=166", STATE_OFF, false, 0, {{Tim4Arr, 5}, {Tim4Cnt, 0}}, STATE_OFF},
        {"fvz=167", STATE_OFF, false, 0, {{Tim4Arr, 4}, {Tim4Cnt, 0}}, STATE_OFF},
        {"fvz=201", STATE_OFF, false, 0, {{Tim4Arr, 3}, {Tim4Cnt, 0}}, STATE_OFF},
        {"fvz=250", STATE_OFF, false, 0, {{Tim4Arr, 3}, {Tim4Cnt, 0}}, STATE_OFF},
        {"fvz=251", STATE_OFF, false, 0, {{Tim4Arr, 2}, {Tim4Cnt, 0}}, STATE_OFF},
        {"fvz=333", STATE_OFF, false, 0, {{Tim4Arr, 2}, {Tim4Cnt, 0}}, STATE_OFF},
        {"fvz=334", STATE_OFF, false, 0, {{Tim4Arr, 1}, {Tim4Cnt, 0}}, STATE_OFF},
        {"fvz=500", STATE_OFF, false, 0, {{Tim4Arr, 1}, {Tim4Cnt, 0}}, STATE_OFF},
        {"fvz=0500", STATE_OFF, false, 0, {{Tim4Arr, 1}, {Tim4Cnt, 0}}, STATE_OFF},
        {"fvz= 50", STATE_OFF, false, 0, {{Tim4Arr, 19}, {Tim4Cnt, 0}}, STATE_OFF},
        {"fvz=\t\v\f\r\n 50", STATE_OFF, false, 0, {{Tim4Arr, 19}, {Tim4Cnt, 0}}, STATE_OFF},
        {"fvz=+50", STATE_OFF, false, 0, {{Tim4Arr, 19}, {Tim4Cnt, 0}}, STATE_OFF},
        {"fvz=50Hz", STATE_OFF, false, 0, {{Tim4Arr, 19}, {Tim4Cnt, 0}}, STATE_OFF},
        {"fvz=50.7", STATE_OFF, false, 0, {{Tim4Arr, 19}, {Tim4Cnt, 0}}, STATE_OFF},
        {"fvz=50\r", STATE_OFF, false, 0, {{Tim4Arr, 19}, {Tim4Cnt, 0}}, STATE_OFF},
        // refused arguments change nothing
        {"fvz=", STATE_OFF, false, 0, {}, STATE_OFF},
        {"fvz=abc", STATE_OFF, false, 0, {}, STATE_OFF},
        {"fvz=0", STATE_OFF, false, 0, {}, STATE_OFF},
        {"fvz=-5", STATE_OFF, false, 0, {}, STATE_OFF},
        {"fvz=501", STATE_OFF, false, 0, {}, STATE_OFF},
        {"fvz=-", STATE_OFF, false, 0, {}, STATE_OFF},
        {"fvz=+-5", STATE_OFF, false, 0, {}, STATE_OFF},
        {"fvz=- 5", STATE_OFF, false, 0, {}, STATE_OFF},
        {"fvz=0x10", STATE_OFF, false, 0, {}, STATE_OFF},
        {"fvz=2147483648", STATE_OFF, false, 0, {}, STATE_OFF},
        {"fvz=4294967297", STATE_OFF, false, 0, {}, STATE_OFF},  // 2^32 + 1
        {"fvz=4294967346", STATE_OFF, false, 0, {}, STATE_OFF},  // 2^32 + 50
        {"fvz=-4294967296", STATE_OFF, false, 0, {}, STATE_OFF},
        {"fvz=-4294967246", STATE_OFF, false, 0, {}, STATE_OFF},  // -(2^32 - 50)
        {"fvz=99999999999999999999", STATE_OFF, false, 0, {}, STATE_OFF},
        {"fvz=18446744073709551666", STATE_OFF, false, 0, {}, STATE_OFF},  // 2^64 + 50
        // table frequency: PSC = 15625 / N
        {"fper=1", STATE_OFF, false, 0, {{Tim2Psc, 15625}}, STATE_OFF},
        {"fper=2", STATE_OFF, false, 0, {{Tim2Psc, 7812}}, STATE_OFF},
        {"fper=3", STATE_OFF, false, 0, {{Tim2Psc, 5208}}, STATE_OFF},
        {"fper=4", STATE_OFF, false, 0, {{Tim2Psc, 3906}}, STATE_OFF},
        {"fper=5", STATE_ON_TABLE, true, 1, {{Tim2Psc, 3125}}, STATE_ON_TABLE},
        {"fper=6", STATE_OFF, false, 0, {{Tim2Psc, 2604}}, STATE_OFF},
        {"fper=7", STATE_OFF, false, 0, {{Tim2Psc, 2232}}, STATE_OFF},
        {"fper=8", STATE_OFF, false, 0, {{Tim2Psc, 1953}}, STATE_OFF},
        {"fper=9", STATE_OFF, false, 0, {{Tim2Psc, 1736}}, STATE_OFF},
        {"fper=10", STATE_OFF, false, 0, {{Tim2Psc, 1562}}, STATE_OFF},
        {"fper= +010x", STATE_OFF, false, 0, {{Tim2Psc, 1562}}, STATE_OFF},
        {"fper=0", STATE_OFF, false, 0, {}, STATE_OFF},
        {"fper=11", STATE_OFF, false, 0, {}, STATE_OFF},
        {"fper=-1", STATE_OFF, false, 0, {}, STATE_OFF},
        {"fper=", STATE_OFF, false, 0, {}, STATE_OFF},
        {"fper=4294967297", STATE_OFF, false, 0, {}, STATE_OFF},
        // no keyword: case, position, truncation
        {"ADC", STATE_OFF, false, 0, {}, STATE_OFF},
        {"Stop", STATE_ON_ADC, true, 1, {}, STATE_ON_ADC},
        {" adc", STATE_OFF, false, 0, {}, STATE_OFF},
        {"ad", STATE_OFF, false, 0, {}, STATE_OFF},
        {"sto", STATE_ON_ADC, true, 1, {}, STATE_ON_ADC},
        {"star", STATE_OFF, false, 0, {}, STATE_OFF},
        {"tim_rs", STATE_ON_ADC, true, 1, {}, STATE_ON_ADC},
        {"fvz", STATE_OFF, false, 0, {}, STATE_OFF},
        {"fvz 50", STATE_OFF, false, 0, {}, STATE_OFF},
        {"fper", STATE_OFF, false, 0, {}, STATE_OFF},
        {"", STATE_ON_TABLE, true, 1, {}, STATE_ON_TABLE},
        {"hello", STATE_OFF, false, 0, {}, STATE_OFF},
    };
    return cases;
}

class CommandTable : public FirmwareTest, public ::testing::WithParamInterface<std::size_t> {};

TEST_P(CommandTable, WritesExactlyTheExpectedRegistersAndState)
{
    const CommandCase& c = commandCases()[GetParam()];
    machineState = c.before;
    timestampPrescalerLoaded = c.clockStarted;
    TIM5->CR1.stored = c.tim5Cr1;
    putLine(c.line);

    checkMessage();

    std::vector<host::Access> expected;
    for (const Expect& e : c.writes) {
        expected.push_back(W(cellOf(e.reg), e.value));
    }
    EXPECT_EQ(fake->writes(), expected) << "line \"" << c.line << "\"";
    EXPECT_EQ(machineState, c.after) << "line \"" << c.line << "\"";
    bool startsClock = false;
    for (const Expect& e : c.writes) {
        startsClock = startsClock || (e.reg == Reg::Tim5Cr1 && (e.value & TIM_CR1_CEN) != 0U);
    }
    EXPECT_EQ(timestampPrescalerLoaded, c.clockStarted || startsClock) << "line \"" << c.line << "\"";
}

INSTANTIATE_TEST_SUITE_P(Lines, CommandTable, ::testing::Range<std::size_t>(0, commandCases().size()),
                         [](const auto& info) { return "case" + std::to_string(info.param); });

using CommandInterpreter = FirmwareTest;

// A line of 64 bytes with no NUL: the scan must stop at the end of the buffer.
TEST_F(CommandInterpreter, ArgumentScanStaysInsideTheBuffer)
{
    putLine("fvz=");
    for (int i = 4; i < 64; ++i) {
        bufferRX[i] = '1';
    }
    checkMessage();
    EXPECT_TRUE(fake->writes().empty());
}

// Zeroing before the first start keeps the preset below the wrap; once started, it zeroes.
TEST_F(CommandInterpreter, FirstStartThenZeroingKeepsTheClockPrompt)
{
    putLine("tim_rst");
    checkMessage();
    EXPECT_TRUE(fake->writes().empty()) << "zeroing before the first start loses the prompt prescaler load";
    putLine("start");
    checkMessage();
    putLine("stop");
    checkMessage();
    fake->trace.clear();
    putLine("tim_rst");
    checkMessage();
    EXPECT_EQ(fake->writes(), (std::vector<host::Access>{W(TIM5->CNT, 0)}));
}

}  // namespace

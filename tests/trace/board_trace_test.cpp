// The board's events turned into signals, with no board: events fed by hand.
#include "memory_sink.h"
#include "vcd_reader.h"

#include "sim/time_units.h"
#include "trace/board_trace.h"

#include <gtest/gtest.h>

#include <cmath>
#include <tuple>

namespace f401trace {
namespace {

using f401emu::BoardTrace;
using f401emu::Cycle;
using f401emu::FrameStart;
using f401emu::TraceEvent;

// Times in these tests are 16 MHz cycles (62.5 ns), given to the trace as the board's time.
constexpr std::uint64_t kBit = 139;  // cycles per bit at BRR = 139
constexpr std::uint64_t kBitPs = kBit * 62'500;
Cycle at(Cycle cycles) { return f401emu::hsi_cycles(cycles); }

struct Traced {
    MemorySinkState sink;
    std::unique_ptr<f401emu::VcdWriter> writer;
    std::unique_ptr<BoardTrace> trace;
    explicit Traced(f401emu::SignalSet set = f401emu::default_signals())
    {
        writer = std::make_unique<f401emu::VcdWriter>(memory_sink(sink), "1 ns");
        trace = std::make_unique<BoardTrace>(*writer, set, 0);
    }
    VcdDump finish(Cycle end)
    {
        EXPECT_TRUE(trace->finish(end));
        return parse_vcd(sink.bytes);
    }
};

// The line's level at time t (ns) from its start value and changes.
std::uint32_t level_at(const VcdDump& d, const std::string& name, std::uint64_t t)
{
    std::uint32_t v = d.initial.at(name);
    if (d.changes.count(name) != 0) {
        for (const VcdChange& c : d.changes.at(name)) {
            if (c.t > t) {
                break;
            }
            v = c.value;
        }
    }
    return v;
}

TEST(BoardTrace, AFrameIsDrawnBitByBitAtItsBitTime)
{
    Traced t;
    const Cycle start = 1001;  // an odd cycle: 62 562.5 ns, rounded up
    t.trace->on_event(TraceEvent::UsartTxFrameStart, at(start), FrameStart::pack(0x4B, 8, kBitPs));
    t.trace->on_event(TraceEvent::RxFrameStart, at(start + 5), FrameStart::pack(0x0D, 8, kBitPs));
    const VcdDump d = t.finish(at(start + 20 * kBit));
    EXPECT_EQ(d.timescale, "1 ns");
    EXPECT_EQ(d.module, "board");
    for (const auto& [name, byte, when] :
         {std::tuple{"PA2_USART2_TX", 0x4Bu, start}, {"PA3_USART2_RX", 0x0Du, start + 5}}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(d.initial.at(name), 1u);  // idle high
        const std::vector<std::uint64_t> falls = d.edges(name, 0);
        ASSERT_FALSE(falls.empty());
        EXPECT_EQ(falls.front(), BoardTrace::ns_of(at(when)));
        // Sampled in the middle of each bit: start 0, data LSB first, stop 1.
        const double bit_ns = kBit * 62.5;
        const double origin = when * 62.5;
        EXPECT_EQ(level_at(d, name, static_cast<std::uint64_t>(origin + 0.5 * bit_ns)), 0u);
        std::uint32_t got = 0;
        for (int i = 0; i < 8; ++i) {
            got |= level_at(d, name, static_cast<std::uint64_t>(origin + (1.5 + i) * bit_ns)) << i;
        }
        EXPECT_EQ(got, byte);
        EXPECT_EQ(level_at(d, name, static_cast<std::uint64_t>(origin + 9.5 * bit_ns)), 1u);
        // Every edge lies on a bit boundary, to the nanosecond.
        for (const VcdChange& c : d.changes.at(name)) {
            const double bits = (static_cast<double>(c.t) - origin) / bit_ns;
            EXPECT_NEAR(bits, std::round(bits), 0.51 / bit_ns) << c.t;
        }
    }
}

TEST(BoardTrace, BackToBackFramesAndLaterEventsInterleaveInTimeOrder)
{
    Traced t;
    // 0x00 then 0xFF back to back: the second start bit right after the first stop bit.
    t.trace->on_event(TraceEvent::UsartTxFrameStart, at(100), FrameStart::pack(0x00, 8, kBitPs));
    t.trace->on_event(TraceEvent::DmaTcif0Set, at(100 + 3 * kBit), 0);  // in the middle of the first frame
    t.trace->on_event(TraceEvent::UsartTxFrameStart, at(100 + 10 * kBit), FrameStart::pack(0xFF, 8, kBitPs));
    t.trace->on_event(TraceEvent::DmaTcif0Cleared, at(100 + 12 * kBit), 0);
    const VcdDump d = t.finish(at(100 + 30 * kBit));
    const auto& tx = d.changes.at("PA2_USART2_TX");
    ASSERT_EQ(tx.size(), 4u);
    EXPECT_EQ(tx[0].t, BoardTrace::ns_of(at(100)));
    EXPECT_EQ(tx[0].value, 0u);
    EXPECT_EQ(tx[1].t, BoardTrace::ns_of(at(100 + 9 * kBit)));   // stop bit
    EXPECT_EQ(tx[2].t, BoardTrace::ns_of(at(100 + 10 * kBit)));  // next start bit
    EXPECT_EQ(tx[3].t, BoardTrace::ns_of(at(100 + 11 * kBit)));  // 0xFF: high from its first data bit on
    EXPECT_EQ(d.edges("DMA2_S0_TCIF", 1), std::vector<std::uint64_t>{BoardTrace::ns_of(at(100 + 3 * kBit))});
    EXPECT_EQ(d.edges("DMA2_S0_TCIF", 0), std::vector<std::uint64_t>{BoardTrace::ns_of(at(100 + 12 * kBit))});
}

TEST(BoardTrace, HandlersIdleSpansAndFlagsFollowTheirEvents)
{
    Traced t;
    t.trace->on_event(TraceEvent::IdleStart, at(50), 0);
    t.trace->on_event(TraceEvent::IdleEnd, at(1000), 0);  // announced at the jump, in the future
    t.trace->on_event(TraceEvent::ExceptionEntry, at(1000), 15);
    t.trace->on_event(TraceEvent::ExceptionEntry, at(1010), 16 + 38);  // USART2 pre-empts SysTick
    t.trace->on_event(TraceEvent::ExceptionReturn, at(1050), 16 + 38);
    t.trace->on_event(TraceEvent::ExceptionReturn, at(1060), 15);
    t.trace->on_event(TraceEvent::ExceptionEntry, at(1070), 16 + 30);  // another interrupt: not traced
    t.trace->on_event(TraceEvent::Tim4OcRef, at(1100), 3 << 1 | 1);    // channel 3: not traced
    t.trace->on_event(TraceEvent::Tim4OcRef, at(1100), 4 << 1 | 1);
    t.trace->on_event(TraceEvent::Tim2OcRef, at(1100), 4 << 1 | 0);  // another timer
    t.trace->on_event(TraceEvent::AdcEoc, at(1200), 1);
    t.trace->on_event(TraceEvent::AdcEoc, at(1210), 0);
    t.trace->on_event(TraceEvent::GpioOdrChanged, at(1300), 1u << 5);
    t.trace->on_event(TraceEvent::GpioOdrChanged, at(1310), 1u << 4 | 1u << 5);  // PA5 stays high
    t.trace->on_event(TraceEvent::GpioOdrChanged, at(1320), 0);
    const VcdDump d = t.finish(at(2000));
    using V = std::vector<std::uint64_t>;
    const auto ns = [](Cycle c) { return BoardTrace::ns_of(at(c)); };
    EXPECT_EQ(d.edges("CPU_IDLE", 1), V{ns(50)});
    EXPECT_EQ(d.edges("CPU_IDLE", 0), V{ns(1000)});
    EXPECT_EQ(d.edges("IRQ_SYSTICK", 1), V{ns(1000)});
    EXPECT_EQ(d.edges("IRQ_SYSTICK", 0), V{ns(1060)});
    EXPECT_EQ(d.edges("IRQ_USART2", 1), V{ns(1010)});
    EXPECT_EQ(d.edges("IRQ_USART2", 0), V{ns(1050)});
    EXPECT_EQ(d.edges("TIM4_OC4REF", 1), V{ns(1100)});
    EXPECT_TRUE(d.edges("TIM4_OC4REF", 0).empty());
    EXPECT_EQ(d.edges("ADC1_EOC", 1), V{ns(1200)});
    EXPECT_EQ(d.edges("ADC1_EOC", 0), V{ns(1210)});
    EXPECT_EQ(d.edges("PA5", 1), V{ns(1300)});
    EXPECT_EQ(d.edges("PA5", 0), V{ns(1320)});
    EXPECT_EQ(d.end, ns(2000));
}

TEST(BoardTrace, OnlyTheChosenSignalsAndVectorsAsReadByTheBus)
{
    f401emu::SignalSet set;
    set.set(static_cast<std::size_t>(f401emu::Signal::Tim5Cnt));
    set.set(static_cast<std::size_t>(f401emu::Signal::Adc1Dr));
    Traced t(set);
    t.trace->on_event(TraceEvent::UsartTxFrameStart, at(10), FrameStart::pack(0x41, 8, kBitPs));
    t.trace->on_event(TraceEvent::Tim5CntRead, at(20), 35999999);
    t.trace->on_event(TraceEvent::Tim5CntRead, at(30), 35999999);  // the same value again: no change
    t.trace->on_event(TraceEvent::Tim2CntRead, at(35), 7);         // another timer
    t.trace->on_event(TraceEvent::AdcDrRead, at(40), 4095);
    const VcdDump d = t.finish(at(100));
    EXPECT_EQ(d.order, (std::vector<std::string>{"TIM5_CNT", "ADC1_DR"}));
    EXPECT_EQ(d.widths.at("TIM5_CNT"), 32u);
    EXPECT_EQ(d.widths.at("ADC1_DR"), 12u);
    ASSERT_EQ(d.changes.at("TIM5_CNT").size(), 1u);
    EXPECT_EQ(d.changes.at("TIM5_CNT")[0].value, 35999999u);
    EXPECT_EQ(d.changes.at("ADC1_DR")[0].value, 4095u);
}

TEST(BoardTrace, TheEndCutsAFrameStillOnTheLine)
{
    Traced t;
    t.trace->on_event(TraceEvent::UsartTxFrameStart, at(10), FrameStart::pack(0x00, 8, kBitPs));
    const VcdDump d = t.finish(at(10 + 5 * kBit));
    EXPECT_EQ(d.edges("PA2_USART2_TX", 0).size(), 1u);
    EXPECT_EQ(d.edges("PA2_USART2_TX", 1).size(), 0u);  // the stop bit lies after the end
    EXPECT_EQ(d.end, BoardTrace::ns_of(at(10 + 5 * kBit)));
}

}  // namespace
}  // namespace f401trace

#include "trace/signal_set.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace f401trace {
namespace {

using f401emu::Signal;
using f401emu::SignalSet;

SignalSet of(std::initializer_list<Signal> list)
{
    SignalSet s;
    for (Signal x : list) {
        s.set(static_cast<std::size_t>(x));
    }
    return s;
}

TEST(SignalSet, DefaultHoldsEveryOneBitWireAndNoVector)
{
    // The buses' lines are there on request only: the project's own image drives none of them.
    const SignalSet d = f401emu::default_signals();
    for (const auto& s : f401emu::known_signals()) {
        const bool bus_line = s.id >= f401emu::kFirstBusSignal;
        EXPECT_EQ(d.test(static_cast<std::size_t>(s.id)), s.width == 1 && !bus_line) << s.name;
        EXPECT_EQ(s.by_default, !bus_line && s.width == 1) << s.name;
    }
    EXPECT_EQ(d.count(), 11u);
}

TEST(SignalSet, ListsPickByName)
{
    struct Case {
        const char* list;
        SignalSet want;
    };
    const Case cases[] = {
        {"PA5", of({Signal::Pa5})},
        {" PA2_USART2_TX , CPU_IDLE", of({Signal::Pa2Usart2Tx, Signal::CpuIdle})},
        {"TIM5_CNT,ADC1_DR,TIM5_CNT", of({Signal::Tim5Cnt, Signal::Adc1Dr})},
        {"all", SignalSet().set()},
        {"PA5,all", SignalSet().set()},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(f401emu::parse_signal_list(c.list), c.want) << c.list;
    }
}

TEST(SignalSet, UnknownOrEmptyNamesAreErrorsListingTheKnownOnes)
{
    for (const char* bad : {"PA6", "pa5", "PA5,,CPU_IDLE", "", "PA5,"}) {
        try {
            f401emu::parse_signal_list(bad);
            ADD_FAILURE() << "'" << bad << "' accepted";
        } catch (const std::invalid_argument& e) {
            const std::string what = e.what();
            for (const auto& s : f401emu::known_signals()) {
                EXPECT_NE(what.find(s.name), std::string::npos) << what;
            }
            if (std::string(bad) == "PA6") {
                EXPECT_NE(what.find("unknown signal 'PA6'"), std::string::npos) << what;
            }
        }
    }
}

}  // namespace
}  // namespace f401trace

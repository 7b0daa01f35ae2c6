// The real-time clock (RM0368 chapter 22) on the LSE: protection, the init and sync
// sequences, the calendar in BCD with its roll-overs and the 12-hour format, the sub-second
// counter and the shadow lock, both alarms, the wake-up timer and the backup registers.
#include "harness.h"

#include "periph/rtc.h"
#include "sim/time_units.h"

#include <string>
#include <vector>

namespace f401emu::test {
namespace {

constexpr std::uint64_t kLse = 32'768;

struct Clock {
    Clock()
        : rtc(
              sched, [this] { return hz; }, [this] { return dbp; })
    {
        rtc.on_alarm_line([this](bool level, Cycle when) { alarm.push_back({level, when}); });
        rtc.on_wakeup_line([this](bool level, Cycle when) { wakeup.push_back({level, when}); });
        rtc.on_unmodelled([this](const std::string& w) { unmodelled.push_back(w); });
    }
    void unlock()
    {
        wr(rtc, Rtc::WPR, Rtc::kKey1);
        wr(rtc, Rtc::WPR, Rtc::kKey2);
    }
    // The init sequence of RM0368 22.3.5: INIT, wait INITF, write, leave INIT.
    void set(std::uint32_t tr, std::uint32_t dr, std::uint32_t cr = 0)
    {
        unlock();
        wr(rtc, Rtc::ISR, Rtc::ISR_INIT);
        run_until(sched, sched.now() + cycles_to_time(2, kLse));
        ASSERT_NE(rd(rtc, Rtc::ISR) & Rtc::ISR_INITF, 0u);
        if (cr != 0) {
            wr(rtc, Rtc::CR, cr);
        }
        wr(rtc, Rtc::TR, tr);
        wr(rtc, Rtc::DR, dr);
        wr(rtc, Rtc::ISR, 0);
        started = sched.now();
    }
    // The moment `seconds` after the calendar started counting, 4 RTCCLK periods after INIT
    // cleared, on the LSE's own cycles.
    Cycle at(double seconds) const
    {
        const auto cycles = static_cast<std::uint64_t>(seconds * kLse + 0.5);
        return cycles_to_time(time_to_cycles(started, kLse) + 4 + cycles, kLse);
    }
    Scheduler sched;
    std::uint64_t hz = kLse;
    bool dbp = true;
    Rtc rtc;
    Cycle started = 0;
    std::vector<std::pair<bool, Cycle>> alarm;
    std::vector<std::pair<bool, Cycle>> wakeup;
    std::vector<std::string> unmodelled;
};

TEST(Rtc, ResetValues)
{
    Clock c;
    const std::pair<std::uint32_t, std::uint32_t> cases[] = {
        {Rtc::TR, 0},          {Rtc::DR, 0x2101},   {Rtc::CR, 0},     {Rtc::ISR, 0x7},
        {Rtc::PRER, 0x7F00FF}, {Rtc::WUTR, 0xFFFF}, {Rtc::ALRMAR, 0}, {Rtc::BKP0R + 76, 0},
    };
    for (const auto& [offset, value] : cases) {
        EXPECT_EQ(rd(c.rtc, offset), value) << "offset 0x" << std::hex << offset;
    }
}

// RM0368 22.3.5: the RTC registers take writes only after 0xCA, 0x53 in WPR; any other key
// closes them; the backup registers and the event flags need only PWR_CR.DBP.
TEST(Rtc, WriteProtectionKeysAndDbp)
{
    Clock c;
    c.dbp = false;
    c.unlock();
    wr(c.rtc, Rtc::CR, Rtc::CR_FMT);
    wr(c.rtc, Rtc::BKP0R, 0x1234);
    EXPECT_EQ(rd(c.rtc, Rtc::CR), 0u);
    EXPECT_EQ(rd(c.rtc, Rtc::BKP0R), 0u) << "the backup domain is protected until DBP";
    c.dbp = true;
    wr(c.rtc, Rtc::BKP0R, 0x1234);
    EXPECT_EQ(rd(c.rtc, Rtc::BKP0R), 0x1234u);
    wr(c.rtc, Rtc::CR, Rtc::CR_ALRAIE);
    EXPECT_EQ(rd(c.rtc, Rtc::CR), 0u) << "no keys yet";
    c.unlock();
    wr(c.rtc, Rtc::CR, Rtc::CR_ALRAIE);
    EXPECT_EQ(rd(c.rtc, Rtc::CR), Rtc::CR_ALRAIE.mask());
    wr(c.rtc, Rtc::WPR, 0xFF);
    wr(c.rtc, Rtc::CR, 0);
    EXPECT_EQ(rd(c.rtc, Rtc::CR), Rtc::CR_ALRAIE.mask()) << "protected again";
    // TR and DR outside init mode: ignored.
    c.unlock();
    wr(c.rtc, Rtc::TR, 0x123456);
    EXPECT_EQ(rd(c.rtc, Rtc::TR) & 0x3F0000u, 0u);
}

// RM0368 22.3.5 and 22.3.6: INITF two RTCCLK periods after INIT; the calendar counts from
// the values written; RSF rises after the next shadow copy and again after being cleared.
TEST(Rtc, InitSequenceAndSync)
{
    Clock c;
    c.unlock();
    wr(c.rtc, Rtc::ISR, Rtc::ISR_INIT);
    EXPECT_EQ(rd(c.rtc, Rtc::ISR) & Rtc::ISR_INITF, 0u);
    run_until(c.sched, cycles_to_time(2, kLse));
    EXPECT_NE(rd(c.rtc, Rtc::ISR) & Rtc::ISR_INITF, 0u);
    wr(c.rtc, Rtc::TR, 0x00235958);  // 23:59:58
    wr(c.rtc, Rtc::DR, 0x0024E228);  // Sunday 28 February 2024 (weekday 7)
    EXPECT_EQ(rd(c.rtc, Rtc::TR), 0x00235958u) << "frozen in init mode";
    wr(c.rtc, Rtc::ISR, 0);
    c.started = c.sched.now();
    EXPECT_NE(rd(c.rtc, Rtc::ISR) & Rtc::ISR_INITS, 0u) << "a year other than 0 is set";
    EXPECT_EQ(rd(c.rtc, Rtc::ISR) & Rtc::ISR_RSF, 0u);
    run_until(c.sched, c.at(0) + cycles_to_time(2, kLse));
    EXPECT_NE(rd(c.rtc, Rtc::ISR) & Rtc::ISR_RSF, 0u);
    wr(c.rtc, Rtc::ISR, ~Rtc::ISR_RSF.mask() & ~Rtc::ISR_INIT.mask());
    EXPECT_EQ(rd(c.rtc, Rtc::ISR) & Rtc::ISR_RSF, 0u);
    run_until(c.sched, c.sched.now() + cycles_to_time(2, kLse));
    EXPECT_NE(rd(c.rtc, Rtc::ISR) & Rtc::ISR_RSF, 0u);

    // Roll-overs (RM0368 22.3.1): into the leap day, and the weekday from 7 to 1.
    run_until(c.sched, c.at(1) - 1);
    EXPECT_EQ(rd(c.rtc, Rtc::TR), 0x00235958u);
    run_until(c.sched, c.at(1));
    EXPECT_EQ(rd(c.rtc, Rtc::TR), 0x00235959u);
    EXPECT_EQ(rd(c.rtc, Rtc::DR), 0x0024E228u);
    run_until(c.sched, c.at(2));
    EXPECT_EQ(rd(c.rtc, Rtc::TR), 0u);
    EXPECT_EQ(rd(c.rtc, Rtc::DR), 0x00242229u) << "Monday 29 February 2024";
    run_until(c.sched, c.at(2 + 86'400));
    EXPECT_EQ(rd(c.rtc, Rtc::DR), 0x00244301u) << "Tuesday 1 March 2024";
}

TEST(Rtc, CalendarRollOvers)
{
    struct Case {
        std::uint32_t tr, dr, cr;
        double after;
        std::uint32_t tr_then, dr_then;
    };
    const Case cases[] = {
        // Sunday 31 December 2099 23:59:59 to Monday 1 January 2000 (the year counts 00..99).
        {0x235959, 0x99F231, 0, 1, 0x000000, 0x002101},
        // Not a leap year: Sunday 28 February 2023 to Monday 1 March.
        {0x235959, 0x23E228, 0, 1, 0x000000, 0x232301},
        // Wednesday 30 April to Thursday 1 May.
        {0x235959, 0x236430, 0, 1, 0x000000, 0x238501},
        // 12-hour format (FMT): 11:59:59 PM to 12:00:00 AM, and 11:59:59 AM to 12:00:00 PM.
        {0x400000 | 0x115959, 0x236430, Rtc::CR_FMT, 1, 0x120000, 0x238501},
        {0x115959, 0x236430, Rtc::CR_FMT, 1, 0x400000 | 0x120000, 0x236430},
        {0x400000 | 0x125959, 0x236430, Rtc::CR_FMT, 1, 0x400000 | 0x010000, 0x236430},
    };
    for (const Case& k : cases) {
        Clock c;
        c.set(k.tr, k.dr, k.cr);
        run_until(c.sched, c.at(k.after));
        EXPECT_EQ(rd(c.rtc, Rtc::TR), k.tr_then) << std::hex << k.tr << " " << k.dr;
        EXPECT_EQ(rd(c.rtc, Rtc::DR), k.dr_then) << std::hex << k.tr << " " << k.dr;
    }
}

// RM0368 22.6.10 and 22.3.6: SSR counts PREDIV_S down to 0 at ck_apre (256 Hz with the
// reset prescalers); reading SSR locks TR and DR until DR is read.
TEST(Rtc, SubSecondsAndTheShadowLock)
{
    Clock c;
    c.set(0x105958, 0x232101);
    run_until(c.sched, c.at(0));
    EXPECT_EQ(rd(c.rtc, Rtc::SSR), 255u);
    run_until(c.sched, c.at(0.5));
    EXPECT_EQ(rd(c.rtc, Rtc::SSR), 127u);
    rd(c.rtc, Rtc::DR);  // unlock
    run_until(c.sched, c.at(1) - cycles_to_time(1, kLse));
    EXPECT_EQ(rd(c.rtc, Rtc::SSR), 0u);
    run_until(c.sched, c.at(1.5));
    EXPECT_EQ(rd(c.rtc, Rtc::TR), 0x105958u) << "locked at the SSR read";
    EXPECT_EQ(rd(c.rtc, Rtc::DR), 0x232101u);
    EXPECT_EQ(rd(c.rtc, Rtc::TR), 0x105959u) << "DR read: unlocked";
    rd(c.rtc, Rtc::DR);
}

// RM0368 22.3.4: alarm A every day at 00:00:05 (date masked), with its interrupt enable to
// EXTI line 17; ALRAF clears by writing 0. Alarm B with every field masked but the seconds,
// on an exact sub-second.
TEST(Rtc, AlarmsMatchTheirUnmaskedFields)
{
    Clock c;
    c.set(0x000000, 0x232101);
    c.unlock();
    wr(c.rtc, Rtc::ALRMAR, Rtc::ALRM_MSK4 | 0x000005);
    wr(c.rtc, Rtc::CR, Rtc::CR_ALRAE | Rtc::CR_ALRAIE);
    EXPECT_EQ(rd(c.rtc, Rtc::ISR) & Rtc::ISR_ALRAWF, 0u);
    wr(c.rtc, Rtc::ALRMAR, 0);
    EXPECT_EQ(rd(c.rtc, Rtc::ALRMAR), Rtc::ALRM_MSK4 | 0x000005u) << "not writable while enabled";
    run_until(c.sched, c.at(5) - 1);
    EXPECT_TRUE(c.alarm.empty());
    run_until(c.sched, c.at(5));
    ASSERT_EQ(c.alarm.size(), 1u);
    EXPECT_EQ(c.alarm[0], std::make_pair(true, c.at(5)));
    EXPECT_NE(rd(c.rtc, Rtc::ISR) & Rtc::ISR_ALRAF, 0u);
    wr(c.rtc, Rtc::ISR, ~Rtc::ISR_ALRAF.mask() & ~Rtc::ISR_INIT.mask());
    EXPECT_EQ(rd(c.rtc, Rtc::ISR) & Rtc::ISR_ALRAF, 0u);
    ASSERT_EQ(c.alarm.size(), 2u);
    run_until(c.sched, c.at(86'405));
    EXPECT_EQ(c.alarm.size(), 3u) << "the next day at the same time";

    Clock b;
    b.set(0x000000, 0x232101);
    b.unlock();
    wr(b.rtc, Rtc::ALRMBR, Rtc::ALRM_MSK4 | Rtc::ALRM_MSK3 | Rtc::ALRM_MSK2 | 0x000003);
    wr(b.rtc, Rtc::ALRMBSSR, Rtc::ALRMSSR_MASKSS.of(15) | 63);
    wr(b.rtc, Rtc::CR, Rtc::CR_ALRBE | Rtc::CR_ALRBIE);
    run_until(b.sched, b.at(3.75) - 1);
    EXPECT_TRUE(b.alarm.empty());
    run_until(b.sched, b.at(3.75) + 1);
    ASSERT_EQ(b.alarm.size(), 1u) << "SS 63 is three quarters into second 3";
    EXPECT_TRUE(b.unmodelled.empty());
}

// RM0368 22.3.7: the wake-up timer fires every WUT + 1 periods of its clock: 1 Hz with
// WUCKSEL 4, RTCCLK / 16 with WUCKSEL 0; WUTF with WUTIE drives EXTI line 22.
TEST(Rtc, WakeupTimerPeriods)
{
    struct Case {
        std::uint32_t wucksel, wut;
        Cycle period;
    };
    for (const Case k :
         {Case{4, 2, from_seconds(3)}, Case{0, 2047, from_seconds(1)}, Case{3, 1, cycles_to_time(4, kLse)}}) {
        Clock c;
        c.set(0, 0x232101);
        c.unlock();
        wr(c.rtc, Rtc::WUTR, k.wut);
        wr(c.rtc, Rtc::CR, Rtc::CR_WUCKSEL.of(k.wucksel));
        wr(c.rtc, Rtc::CR, Rtc::CR_WUCKSEL.of(k.wucksel) | Rtc::CR_WUTE | Rtc::CR_WUTIE);
        const Cycle t0 = c.sched.now();
        run_until(c.sched, t0 + 3 * k.period + k.period / 2);
        std::size_t rises = 0;
        for (const auto& [level, when] : c.wakeup) {
            rises += level ? 1 : 0;
            if (level) {
                wr(c.rtc, Rtc::ISR, ~Rtc::ISR_WUTF.mask() & ~Rtc::ISR_INIT.mask());
            }
        }
        ASSERT_GE(c.wakeup.size(), 1u) << "WUCKSEL " << k.wucksel;
        EXPECT_NEAR(static_cast<double>(c.wakeup[0].second - t0), static_cast<double>(k.period),
                    static_cast<double>(k.period) / 100 + static_cast<double>(cycles_to_time(16, kLse)))
            << "WUCKSEL " << k.wucksel;
        EXPECT_EQ(rises, 1u) << "the line stays high until WUTF is cleared";
    }
}

TEST(Rtc, BackupDomainKeepsItsValuesAcrossASystemReset)
{
    Clock c;
    c.set(0x120000, 0x232101);
    wr(c.rtc, Rtc::BKP0R + 4 * 19, 0xCAFEF00D);
    run_until(c.sched, c.at(10));
    c.rtc.reset();
    EXPECT_EQ(rd(c.rtc, Rtc::BKP0R + 4 * 19), 0xCAFEF00Du);
    EXPECT_EQ(rd(c.rtc, Rtc::TR), 0x120010u) << "the calendar runs on through a system reset";
    EXPECT_EQ(rd(c.rtc, Rtc::ISR) & Rtc::ISR_RSF, 0u) << "RSF is to be awaited after a reset";
    wr(c.rtc, Rtc::CR, Rtc::CR_FMT);
    EXPECT_EQ(rd(c.rtc, Rtc::CR), 0u) << "write protection armed again";
    c.rtc.backup_domain_reset();
    EXPECT_EQ(rd(c.rtc, Rtc::BKP0R + 4 * 19), 0u);
    EXPECT_EQ(rd(c.rtc, Rtc::DR), 0x2101u);
}

TEST(Rtc, TimestampTamperAndCalibrationAreRefusedByName)
{
    Clock c;
    c.unlock();
    wr(c.rtc, Rtc::CR, Rtc::CR_TSE);
    wr(c.rtc, Rtc::TAFCR, Rtc::TAFCR_TAMP1E);
    wr(c.rtc, Rtc::CALR, 0x100);
    ASSERT_EQ(c.unmodelled.size(), 3u);
    EXPECT_NE(c.unmodelled[0].find("timestamp"), std::string::npos);
    EXPECT_NE(c.unmodelled[1].find("tamper"), std::string::npos);
    EXPECT_NE(c.unmodelled[2].find("CALR"), std::string::npos);
}

}  // namespace
}  // namespace f401emu::test

#include "rtc.h"

#include <string>

namespace f401emu {

namespace {

using R = Rtc;

constexpr std::uint32_t kTrMask = R::TR_SU | R::TR_ST | R::TR_MNU | R::TR_MNT | R::TR_HU | R::TR_HT | R::TR_PM;
constexpr std::uint32_t kDrMask = R::DR_DU | R::DR_DT | R::DR_MU | R::DR_MT | R::DR_WDU | R::DR_YU | R::DR_YT;
constexpr std::uint32_t kCrMask = R::CR_WUCKSEL | R::CR_TSEDGE | R::CR_REFCKON | R::CR_BYPSHAD | R::CR_FMT | R::CR_DCE |
                                  R::CR_ALRAE | R::CR_ALRBE | R::CR_WUTE | R::CR_TSE | R::CR_ALRAIE | R::CR_ALRBIE |
                                  R::CR_WUTIE | R::CR_TSIE | R::CR_BKP | R::CR_COSEL | R::CR_POL | R::CR_OSEL |
                                  R::CR_COE;
// ISR bits 13:8 are flags software clears by writing 0, outside the write protection.
constexpr std::uint32_t kIsrUnprotectedFlags =
    R::ISR_ALRAF | R::ISR_ALRBF | R::ISR_WUTF | R::ISR_TSF | R::ISR_TSOVF | R::ISR_TAMP1F | R::ISR_TAMP2F;
constexpr std::uint32_t kAlrmMask = 0xFFFFFFFFu;
constexpr std::uint32_t kAlrmSsrMask = R::ALRMSSR_SS | R::ALRMSSR_MASKSS;
constexpr std::uint32_t kTafcrMask = 0x00EF7FFF;

constexpr unsigned bcd(unsigned tens, unsigned units) { return tens * 10 + units; }
constexpr bool leap(unsigned year) { return year % 4 == 0; }  // 2000..2099
constexpr unsigned days_in_month(unsigned year, unsigned month)
{
    constexpr unsigned kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && leap(year) ? 29 : kDays[month - 1];
}
constexpr std::int64_t kDay = 86'400;
// The calendar's years 00..99 (every fourth a leap year) come round every 36525 days.
constexpr std::int64_t kCentury = 36'525 * kDay;

#define BKP(n)                                                                       \
    {                                                                                \
        .offset = R::BKP0R + 4 * (n), .name = "BKP" #n "R", .writable = 0xFFFFFFFFu, \
        .on_write = writes<&Rtc::write_bkp>                                          \
    }

}  // namespace

// The RTC takes word accesses only.
const DeclaredRegister Rtc::kRegisters[] = {
    {.offset = TR,
     .name = "TR",
     .writable = kTrMask,
     .widths = Widths::Word,
     .read_effects = true,
     .on_read = reads<&Rtc::read_tr>,
     .on_write = writes<&Rtc::write_protected>},
    {.offset = DR,
     .name = "DR",
     .reset = kDrReset,
     .writable = kDrMask,
     .widths = Widths::Word,
     .read_effects = true,
     .on_read = reads<&Rtc::read_dr>,
     .on_write = writes<&Rtc::write_protected>},
    {.offset = CR, .name = "CR", .writable = kCrMask, .widths = Widths::Word, .on_write = writes<&Rtc::write_cr>},
    {.offset = ISR,
     .name = "ISR",
     .reset = kIsrReset,
     .widths = Widths::Word,
     .on_read = reads<&Rtc::read_isr>,
     .on_write = writes<&Rtc::write_isr>},
    {.offset = PRER,
     .name = "PRER",
     .reset = kPrerReset,
     .writable = PRER_PREDIV_S | PRER_PREDIV_A,
     .widths = Widths::Word,
     .on_write = writes<&Rtc::write_protected>},
    {.offset = WUTR,
     .name = "WUTR",
     .reset = kWutrReset,
     .writable = WUTR_WUT,
     .widths = Widths::Word,
     .on_write = writes<&Rtc::write_protected>},
    {.offset = CALIBR,
     .name = "CALIBR",
     .writable = 0xBF,
     .widths = Widths::Word,
     .on_write = writes<&Rtc::write_refused>},
    {.offset = ALRMAR,
     .name = "ALRMAR",
     .writable = kAlrmMask,
     .widths = Widths::Word,
     .on_write = writes<&Rtc::write_protected>},
    {.offset = ALRMBR,
     .name = "ALRMBR",
     .writable = kAlrmMask,
     .widths = Widths::Word,
     .on_write = writes<&Rtc::write_protected>},
    {.offset = WPR, .name = "WPR", .widths = Widths::Word, .on_write = writes<&Rtc::write_wpr>},
    {.offset = SSR,
     .name = "SSR",
     .widths = Widths::Word,
     .read_effects = true,
     .on_read = reads<&Rtc::read_ssr>,
     .on_write = writes<&Rtc::write_refused>},
    {.offset = SHIFTR, .name = "SHIFTR", .widths = Widths::Word, .on_write = writes<&Rtc::write_refused>},
    {.offset = TSTR, .name = "TSTR", .widths = Widths::Word},
    {.offset = TSDR, .name = "TSDR", .widths = Widths::Word},
    {.offset = TSSSR, .name = "TSSSR", .widths = Widths::Word},
    {.offset = CALR,
     .name = "CALR",
     .writable = 0xE1FF,
     .widths = Widths::Word,
     .on_write = writes<&Rtc::write_refused>},
    {.offset = TAFCR,
     .name = "TAFCR",
     .writable = kTafcrMask,
     .widths = Widths::Word,
     .on_write = writes<&Rtc::write_refused>},
    {.offset = ALRMASSR,
     .name = "ALRMASSR",
     .writable = kAlrmSsrMask,
     .widths = Widths::Word,
     .on_write = writes<&Rtc::write_protected>},
    {.offset = ALRMBSSR,
     .name = "ALRMBSSR",
     .writable = kAlrmSsrMask,
     .widths = Widths::Word,
     .on_write = writes<&Rtc::write_protected>},
    BKP(0),
    BKP(1),
    BKP(2),
    BKP(3),
    BKP(4),
    BKP(5),
    BKP(6),
    BKP(7),
    BKP(8),
    BKP(9),
    BKP(10),
    BKP(11),
    BKP(12),
    BKP(13),
    BKP(14),
    BKP(15),
    BKP(16),
    BKP(17),
    BKP(18),
    BKP(19),
};
#undef BKP

Rtc::Rtc(Scheduler& sched, ClockHz rtcclk, std::function<bool()> backup_writable)
    : RegisterBlock("RTC", std::span<const DeclaredRegister>(kRegisters, std::size(kRegisters))),
      sched_(sched),
      rtcclk_(std::move(rtcclk)),
      backup_writable_(std::move(backup_writable))
{
    backup_domain_reset();
}

void Rtc::backup_domain_reset()
{
    for (Scheduler::Id* id : {&next_second_, &wakeup_}) {
        if (*id != 0) {
            sched_.cancel(*id);
            *id = 0;
        }
    }
    reset_registers();
    clock_ = ClockDomain(0);
    clock_.set_hz(rtcclk_ ? rtcclk_() : 0, sched_.now());
    epoch_seconds_ = seconds_of(0, kDrReset);
    epoch_weekday_ = DR_WDU.get(kDrReset);
    epoch_cycles_ = clock_.cycles_at(sched_.now());
    running_ = true;
    fresh_ = true;
    key_step_ = 0;
    unlocked_ = false;
    latched_ = 0;
    rsf_at_ = kNever;
    initf_at_ = kNever;
    update_lines(sched_.now());
    schedule();
}

void Rtc::reset()
{
    // The registers and the calendar live in the backup domain and keep counting.
    key_step_ = 0;
    unlocked_ = false;
    latched_ = 0;
    const std::uint64_t hz = clock_.hz();
    rsf_at_ = hz == 0 ? kNever : clock_.time_of(clock_.cycles_at(sched_.now()) + 2);
}

void Rtc::clock_changed()
{
    const std::uint64_t hz = rtcclk_ ? rtcclk_() : 0;
    if (hz == clock_.hz()) {
        return;
    }
    clock_.set_hz(hz, sched_.now());
    schedule();
    schedule_wakeup();
}

std::uint64_t Rtc::apre_ticks_at(Cycle t) const
{
    if (!running_ || clock_.hz() == 0) {
        return 0;
    }
    const std::uint64_t cycles = clock_.cycles_at(t);
    return cycles < epoch_cycles_ ? 0 : (cycles - epoch_cycles_) / (PRER_PREDIV_A.get(stored(PRER)) + 1u);
}

std::int64_t Rtc::seconds_now() const
{
    if (!running_) {
        return seconds_of(stored(TR), stored(DR));
    }
    return epoch_seconds_ + static_cast<std::int64_t>(apre_ticks_at(sched_.now()) / ticks_per_second());
}

unsigned Rtc::weekday_at(std::int64_t seconds) const
{
    const std::int64_t days = seconds / kDay - epoch_seconds_ / kDay;
    return static_cast<unsigned>(((epoch_weekday_ - 1 + days) % 7 + 7) % 7) + 1;
}

std::uint32_t Rtc::tr_of(std::int64_t seconds) const
{
    const auto s = static_cast<unsigned>(seconds % kDay);
    unsigned hour = s / 3600;
    const unsigned min = s / 60 % 60;
    const unsigned sec = s % 60;
    bool pm = false;
    if ((stored(CR) & CR_FMT) != 0) {
        pm = hour >= 12;
        hour %= 12;
        if (hour == 0) {
            hour = 12;
        }
    }
    return TR_SU.of(sec % 10) | TR_ST.of(sec / 10) | TR_MNU.of(min % 10) | TR_MNT.of(min / 10) | TR_HU.of(hour % 10) |
           TR_HT.of(hour / 10) | TR_PM.of(pm);
}

std::uint32_t Rtc::dr_of(std::int64_t seconds, unsigned weekday) const
{
    std::int64_t days = (seconds % kCentury) / kDay;
    unsigned year = 0;
    while (days >= (leap(year) ? 366 : 365)) {
        days -= leap(year) ? 366 : 365;
        ++year;
    }
    unsigned month = 1;
    while (days >= days_in_month(year, month)) {
        days -= days_in_month(year, month);
        ++month;
    }
    const auto day = static_cast<unsigned>(days) + 1;
    return DR_DU.of(day % 10) | DR_DT.of(day / 10) | DR_MU.of(month % 10) | DR_MT.of(month / 10) | DR_WDU.of(weekday) |
           DR_YU.of(year % 10) | DR_YT.of(year / 10);
}

std::int64_t Rtc::seconds_of(std::uint32_t tr, std::uint32_t dr) const
{
    const unsigned su = TR_SU.get(tr), st = TR_ST.get(tr), mnu = TR_MNU.get(tr), mnt = TR_MNT.get(tr);
    const unsigned hu = TR_HU.get(tr), ht = TR_HT.get(tr);
    const unsigned du = DR_DU.get(dr), dt = DR_DT.get(dr), mu = DR_MU.get(dr), mt = DR_MT.get(dr);
    const unsigned yu = DR_YU.get(dr), yt = DR_YT.get(dr);
    if (su > 9 || mnu > 9 || hu > 9 || du > 9 || mu > 9 || yu > 9 || yt > 9 || st > 5 || mnt > 5) {
        return -1;
    }
    unsigned hour = bcd(ht, hu);
    if ((stored(CR) & CR_FMT) != 0) {
        if (hour < 1 || hour > 12) {
            return -1;
        }
        hour = hour % 12 + (TR_PM.get(tr) != 0 ? 12 : 0);
    } else if (hour > 23 || TR_PM.get(tr) != 0) {
        return -1;
    }
    const unsigned year = bcd(yt, yu);
    const unsigned month = bcd(mt, mu);
    const unsigned day = bcd(dt, du);
    if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) || DR_WDU.get(dr) == 0) {
        return -1;
    }
    std::int64_t days = day - 1;
    for (unsigned y = 0; y < year; ++y) {
        days += leap(y) ? 366 : 365;
    }
    for (unsigned m = 1; m < month; ++m) {
        days += days_in_month(year, m);
    }
    return days * kDay + hour * 3600 + bcd(mnt, mnu) * 60 + bcd(st, su);
}

bool Rtc::peek_register(const DeclaredRegister& r, std::uint32_t& value)
{
    const std::int64_t now = seconds_now();
    switch (r.offset) {
    case TR: value = !running_ ? stored(TR) : latched_ == 2 ? tr_latch_ : tr_of(now); return true;
    case DR: value = !running_ ? stored(DR) : latched_ != 0 ? dr_latch_ : dr_of(now, weekday_at(now)); return true;
    case SSR:
        if (fresh_ && (clock_.hz() == 0 || clock_.cycles_at(sched_.now()) <= epoch_cycles_)) {
            value = 0;
            return true;
        }
        value = PRER_PREDIV_S.get(stored(PRER)) -
                (running_ ? static_cast<std::uint32_t>(apre_ticks_at(sched_.now()) % ticks_per_second()) : 0u);
        return true;
    default: return false;
    }
}

std::uint32_t Rtc::read_tr(std::uint32_t mask)
{
    (void)mask;
    if (!running_) {
        return stored(TR);
    }
    if (latched_ == 2) {
        return tr_latch_;
    }
    const std::int64_t now = seconds_now();
    // Reading TR locks DR's shadow until DR is read (with the shadow registers in use).
    if ((stored(CR) & CR_BYPSHAD) == 0) {
        dr_latch_ = dr_of(now, weekday_at(now));
        latched_ = 1;
    }
    return tr_of(now);
}

std::uint32_t Rtc::read_dr(std::uint32_t mask)
{
    (void)mask;
    if (!running_) {
        return stored(DR);
    }
    if (latched_ != 0) {
        latched_ = 0;
        return dr_latch_;
    }
    const std::int64_t now = seconds_now();
    return dr_of(now, weekday_at(now));
}

std::uint32_t Rtc::read_ssr(std::uint32_t mask)
{
    (void)mask;
    const std::uint32_t prediv_s = PRER_PREDIV_S.get(stored(PRER));
    if (!running_) {
        return prediv_s;
    }
    const std::uint64_t ticks = apre_ticks_at(sched_.now());
    if (fresh_ && (clock_.hz() == 0 || clock_.cycles_at(sched_.now()) <= epoch_cycles_)) {
        return 0;  // after a backup domain reset, until the first RTCCLK period
    }
    const std::int64_t now = epoch_seconds_ + static_cast<std::int64_t>(ticks / ticks_per_second());
    // Reading SSR locks TR and DR until DR is read.
    if ((stored(CR) & CR_BYPSHAD) == 0) {
        tr_latch_ = tr_of(now);
        dr_latch_ = dr_of(now, weekday_at(now));
        latched_ = 2;
    }
    return prediv_s - static_cast<std::uint32_t>(ticks % ticks_per_second());
}

std::uint32_t Rtc::read_isr(std::uint32_t mask)
{
    (void)mask;
    std::uint32_t v = stored(ISR) & ~(ISR_ALRAWF | ISR_ALRBWF | ISR_WUTWF | ISR_INITS | ISR_RSF | ISR_INITF);
    const std::uint32_t cr = stored(CR);
    const bool init = in_init();
    // The alarm and wake-up registers are writable while their unit is off (or in init mode).
    v = ISR_ALRAWF.put(v, (cr & CR_ALRAE) == 0 || init);
    v = ISR_ALRBWF.put(v, (cr & CR_ALRBE) == 0 || init);
    v = ISR_WUTWF.put(v, (cr & CR_WUTE) == 0 || init);
    const std::uint32_t dr = running_ ? dr_of(seconds_now(), 1) : stored(DR);
    v = ISR_INITS.put(v, (DR_YU.get(dr) | DR_YT.get(dr)) != 0);
    v = ISR_INITF.put(v, init && sched_.now() >= initf_at_);
    v = ISR_RSF.put(v, !init && sched_.now() >= rsf_at_);
    return v;
}

void Rtc::write_wpr(std::uint32_t v, std::uint32_t mask)
{
    if (!writable()) {
        return;
    }
    const std::uint32_t key = v & mask & 0xFFu;
    // 0xCA then 0x53 opens the protection; any other write closes it again.
    if (key_step_ == 0 && key == kKey1) {
        key_step_ = 1;
        return;
    }
    if (key_step_ == 1 && key == kKey2) {
        key_step_ = 0;
        unlocked_ = true;
        return;
    }
    key_step_ = 0;
    unlocked_ = false;
}

void Rtc::write_protected(const DeclaredRegister& r, std::uint32_t v, std::uint32_t mask)
{
    if (!writable() || !unlocked_) {
        return;
    }
    const std::uint32_t cr = stored(CR);
    switch (r.offset) {
    case TR:
    case DR:
    case PRER:
        if (!in_init()) {
            return;  // the calendar and its prescalers take writes in init mode only
        }
        break;
    case WUTR:
        if ((cr & CR_WUTE) != 0 && !in_init()) {
            return;
        }
        break;
    case ALRMAR:
    case ALRMASSR:
        if ((cr & CR_ALRAE) != 0 && !in_init()) {
            return;
        }
        break;
    case ALRMBR:
    case ALRMBSSR:
        if ((cr & CR_ALRBE) != 0 && !in_init()) {
            return;
        }
        break;
    default: break;
    }
    const std::uint32_t now = store(r, v, mask);
    if (r.offset == ALRMASSR || r.offset == ALRMBSSR) {
        const unsigned maskss = ALRMSSR_MASKSS.get(now);
        const std::uint32_t prediv_s = PRER_PREDIV_S.get(stored(PRER));
        if (maskss != 0 && (std::uint32_t{1} << maskss) <= prediv_s) {
            unmodelled("an alarm comparing only the low " + std::to_string(maskss) + " bits of the sub-seconds (" +
                       r.name + " MASKSS; 0, or all of them, are modelled)");
        }
    }
    schedule();
}

void Rtc::write_isr(std::uint32_t v, std::uint32_t mask)
{
    if (!writable()) {
        return;
    }
    const std::uint32_t w = v & mask;
    std::uint32_t& isr = stored(ISR);
    // The event flags clear by writing 0, without the key.
    isr &= ~(kIsrUnprotectedFlags & mask & ~w);
    if (unlocked_) {
        const bool was_init = in_init();
        if ((mask & ISR_RSF) != 0 && (w & ISR_RSF) == 0) {
            // Cleared by software; the next shadow copy, two RTCCLK periods on, sets it again.
            rsf_at_ = clock_.hz() == 0 ? kNever : clock_.time_of(clock_.cycles_at(sched_.now()) + 2);
        }
        if ((mask & ISR_INIT) != 0) {
            isr = ISR_INIT.put(isr, (w & ISR_INIT) != 0);
        }
        const bool init = in_init();
        if (init && !was_init) {
            // The calendar stops and shows where it stands; INITF follows in 2 RTCCLK periods.
            const std::int64_t now = seconds_now();
            stored(TR) = tr_of(now);
            stored(DR) = dr_of(now, weekday_at(now));
            running_ = false;
            initf_at_ = clock_.hz() == 0 ? kNever : clock_.time_of(clock_.cycles_at(sched_.now()) + 2);
            rsf_at_ = kNever;
            latched_ = 0;
            if (initf_at_ != kNever) {
                sched_.post(initf_at_, [] {});  // so a loop polling INITF is not skipped past it
            }
        } else if (!init && was_init) {
            start_counting();
        }
    }
    update_lines(sched_.now());
}

// Init mode left: the calendar counts from the values written, 4 RTCCLK periods later.
void Rtc::start_counting()
{
    const std::int64_t s = seconds_of(stored(TR), stored(DR));
    if (s < 0) {
        unmodelled("a calendar value out of range (TR " + std::to_string(stored(TR)) + ", DR " +
                   std::to_string(stored(DR)) + "): the chip's count from it is undefined");
    }
    epoch_seconds_ = s < 0 ? 0 : s;
    epoch_weekday_ = DR_WDU.get(stored(DR)) == 0 ? 1 : DR_WDU.get(stored(DR));
    epoch_cycles_ = clock_.cycles_at(sched_.now()) + 4;
    running_ = true;
    fresh_ = false;
    rsf_at_ = clock_.hz() == 0 ? kNever : clock_.time_of(epoch_cycles_ + 2);
    if (rsf_at_ != kNever) {
        sched_.post(rsf_at_, [] {});
    }
    schedule();
    schedule_wakeup();
}

void Rtc::write_cr(std::uint32_t v, std::uint32_t mask)
{
    if (!writable() || !unlocked_) {
        return;
    }
    const std::uint32_t old = stored(CR);
    std::uint32_t next = merge(old, v, mask, kCrMask);
    // WUCKSEL changes only while the wake-up timer is off.
    if ((old & CR_WUTE) != 0 && (next & CR_WUTE) != 0) {
        next = CR_WUCKSEL.put(next, CR_WUCKSEL.get(old));
    }
    stored(CR) = next;
    const std::uint32_t w = v & mask;
    // Daylight saving: one hour added or taken away at once, outside init mode.
    if (running_ && (w & CR_ADD1H) != 0) {
        epoch_seconds_ += 3600;
    }
    if (running_ && (w & CR_SUB1H) != 0 && seconds_now() % kDay >= 3600) {
        epoch_seconds_ -= 3600;
    }
    if ((next & (CR_TSE | CR_TSIE)) != 0) {
        unmodelled("the timestamp unit (CR TSE, TSIE)");
    }
    if ((next & (CR_COE | CR_OSEL | CR_REFCKON | CR_DCE)) != 0) {
        unmodelled(
            "the RTC_AF1 outputs, the reference clock detection and coarse calibration (CR COE, OSEL, "
            "REFCKON, DCE)");
    }
    if ((next & CR_FMT) != (old & CR_FMT) && !in_init()) {
        stored(CR) = CR_FMT.put(stored(CR), CR_FMT.get(old));  // the hour format changes in init mode only
    }
    if ((next & CR_WUTE) != 0 && (old & CR_WUTE) == 0) {
        wut_epoch_ = 0;
        wakeup_line_ = false;
    }
    schedule();
    schedule_wakeup();
    update_lines(sched_.now());
}

void Rtc::write_bkp(const DeclaredRegister& r, std::uint32_t v, std::uint32_t mask)
{
    if (writable()) {
        store(r, v, mask);
    }
}

void Rtc::write_refused(const DeclaredRegister& r, std::uint32_t v, std::uint32_t mask)
{
    if (!writable()) {
        return;
    }
    const std::uint32_t w = v & mask;
    if (r.offset == TAFCR) {
        store(r, v, mask);
        if ((w & (TAFCR_TAMP1E | TAFCR_TAMP2E | TAFCR_TAMPIE)) != 0) {
            unmodelled("tamper detection (TAFCR TAMP1E, TAMP2E, TAMPIE)");
        }
        return;
    }
    if (!unlocked_) {
        return;
    }
    if (r.offset == SSR) {
        return;  // read-only
    }
    if (w != 0 || r.offset == SHIFTR) {
        unmodelled(std::string("calibration and shifting (") + r.name + ")");
    }
    store(r, v, mask);
}

// The next second boundary while an alarm is enabled: alarms are matched there.
void Rtc::schedule()
{
    if (next_second_ != 0) {
        sched_.cancel(next_second_);
        next_second_ = 0;
    }
    const std::uint32_t cr = stored(CR);
    if (!running_ || clock_.hz() == 0 || (cr & (CR_ALRAE | CR_ALRBE)) == 0) {
        return;
    }
    const std::uint64_t per_second = ticks_per_second() * (PRER_PREDIV_A.get(stored(PRER)) + 1u);
    const std::uint64_t cycles = clock_.cycles_at(sched_.now());
    const std::uint64_t since = cycles < epoch_cycles_ ? 0 : cycles - epoch_cycles_;
    const std::uint64_t next = epoch_cycles_ + (since / per_second + 1) * per_second;
    const Cycle when = clock_.time_of(next);
    next_second_ = sched_.post(when, [this, when] {
        next_second_ = 0;
        on_second(when);
    });
}

bool Rtc::alarm_matches(std::uint32_t alrm, std::int64_t seconds) const
{
    const std::uint32_t tr = tr_of(seconds);
    if ((alrm & ALRM_MSK1) == 0 && (alrm & (TR_SU | TR_ST)) != (tr & (TR_SU | TR_ST))) {
        return false;
    }
    if ((alrm & ALRM_MSK2) == 0 && (alrm & (TR_MNU | TR_MNT)) != (tr & (TR_MNU | TR_MNT))) {
        return false;
    }
    if ((alrm & ALRM_MSK3) == 0 && (alrm & (TR_HU | TR_HT | TR_PM)) != (tr & (TR_HU | TR_HT | TR_PM))) {
        return false;
    }
    if ((alrm & ALRM_MSK4) == 0) {
        const unsigned weekday = weekday_at(seconds);
        const std::uint32_t dr = dr_of(seconds, weekday);
        if ((alrm & ALRM_WDSEL) != 0) {
            return ALRM_DU.get(alrm) == weekday;
        }
        return ALRM_DU.get(alrm) == DR_DU.get(dr) && ALRM_DT.get(alrm) == DR_DT.get(dr);
    }
    return true;
}

void Rtc::check_alarms(Cycle when, std::int64_t seconds)
{
    struct Unit {
        Field enable;
        std::uint32_t alrm;
        std::uint32_t ssr;
        Field flag;
    };
    const Unit units[] = {{CR_ALRAE, ALRMAR, ALRMASSR, ISR_ALRAF}, {CR_ALRBE, ALRMBR, ALRMBSSR, ISR_ALRBF}};
    for (const Unit& u : units) {
        if ((stored(CR) & u.enable) == 0 || !alarm_matches(stored(u.alrm), seconds)) {
            continue;
        }
        const std::uint32_t ssr = stored(u.ssr);
        if (ALRMSSR_MASKSS.get(ssr) == 0) {
            stored(ISR) |= u.flag;
            continue;
        }
        // All the sub-second bits compared: the flag rises at that sub-second step.
        const std::uint32_t prediv_s = PRER_PREDIV_S.get(stored(PRER));
        const std::uint32_t ss = ALRMSSR_SS.get(ssr);
        if (ss > prediv_s) {
            continue;
        }
        const std::uint64_t step = std::uint64_t{prediv_s - ss} * (PRER_PREDIV_A.get(stored(PRER)) + 1u);
        const Cycle at = clock_.time_of(clock_.cycles_at(when) + step);
        const Field flag = u.flag;
        sched_.post(at, [this, flag, at] {
            stored(ISR) |= flag;
            update_lines(at);
        });
    }
    update_lines(when);
}

void Rtc::on_second(Cycle when)
{
    const std::int64_t seconds = epoch_seconds_ + static_cast<std::int64_t>(apre_ticks_at(when) / ticks_per_second());
    check_alarms(when, seconds);
    schedule();
}

// The wake-up timer: WUT + 1 periods of the clock WUCKSEL selects (RTCCLK / 16, 8, 4 or 2,
// or ck_spre, 1 Hz; with 2^16 more periods for WUCKSEL 6 and 7).
void Rtc::schedule_wakeup()
{
    if (wakeup_ != 0) {
        sched_.cancel(wakeup_);
        wakeup_ = 0;
    }
    const std::uint32_t cr = stored(CR);
    if ((cr & CR_WUTE) == 0 || clock_.hz() == 0) {
        return;
    }
    const unsigned sel = CR_WUCKSEL.get(cr);
    std::uint64_t period = WUTR_WUT.get(stored(WUTR)) + 1u;
    if (sel >= 6) {
        period += 0x10000;
    }
    const std::uint64_t cycles = clock_.cycles_at(sched_.now());
    std::uint64_t when_cycles = 0;
    if (sel < 4) {
        const std::uint64_t div = 16u >> sel;
        const std::uint64_t ticks = cycles / div;
        if (wut_epoch_ == 0) {
            wut_epoch_ = ticks;
        }
        const std::uint64_t done = (ticks - wut_epoch_) / period + 1;
        when_cycles = (wut_epoch_ + done * period) * div;
    } else {
        if (!running_) {
            return;  // ck_spre stands still in init mode
        }
        const std::uint64_t per_second = ticks_per_second() * (PRER_PREDIV_A.get(stored(PRER)) + 1u);
        const std::uint64_t since = cycles < epoch_cycles_ ? 0 : cycles - epoch_cycles_;
        const std::uint64_t seconds = since / per_second;
        if (wut_epoch_ == 0) {
            wut_epoch_ = seconds + 1;  // counted in ck_spre periods, from 1 so 0 means unset
        }
        const std::uint64_t from = wut_epoch_ - 1;
        const std::uint64_t done = (seconds - from) / period + 1;
        when_cycles = epoch_cycles_ + (from + done * period) * per_second;
    }
    const Cycle when = clock_.time_of(when_cycles);
    wakeup_ = sched_.post(when, [this, when] {
        wakeup_ = 0;
        on_wakeup(when);
    });
}

void Rtc::on_wakeup(Cycle when)
{
    stored(ISR) |= ISR_WUTF;
    update_lines(when);
    schedule_wakeup();
}

void Rtc::update_lines(Cycle when)
{
    const std::uint32_t isr = stored(ISR);
    const std::uint32_t cr = stored(CR);
    const bool alarm =
        ((isr & ISR_ALRAF) != 0 && (cr & CR_ALRAIE) != 0) || ((isr & ISR_ALRBF) != 0 && (cr & CR_ALRBIE) != 0);
    const bool wakeup = (isr & ISR_WUTF) != 0 && (cr & CR_WUTIE) != 0;
    if (alarm != alarm_line_) {
        alarm_line_ = alarm;
        if (alarm_out_) {
            alarm_out_(alarm, when);
        }
    }
    if (wakeup != wakeup_line_) {
        wakeup_line_ = wakeup;
        if (wakeup_out_) {
            wakeup_out_(wakeup, when);
        }
    }
}

}  // namespace f401emu

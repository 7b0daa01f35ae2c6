// Real-time clock (RTC, 0x40002800) in the backup domain: the calendar in BCD (TR, DR, the
// sub-second counter SSR, 24 h or 12 h with AM/PM), the prescalers (PRER), the init and the
// shadow-register sync sequences (INIT/INITF, RSF), the write protection (WPR keys 0xCA,
// 0x53, besides PWR_CR.DBP), alarms A and B with their masks, the wake-up timer and the 20
// backup registers. It runs from RTCCLK as the RCC selects it (LSE, LSI or HSE / RTCPRE).
//
// Every register keeps its value across a system reset and in Standby; only a backup domain
// reset (RCC_BDCR.BDRST, power on) clears them. Timestamp, tamper detection, the calibration
// (coarse and smooth), the shift register and the RTC_AF1 outputs are refused by name.
//
// Reads give the calendar at the moment of the read; the chip's shadow registers follow it
// every two RTCCLK periods (61 us with the LSE): a read can be one sub-second step ahead of
// the chip's. As for the watchdogs, the board's time stands still while a debugger holds it.
#pragma once

#include "register_block.h"
#include "sim/field.h"
#include "sim/time_units.h"

#include <array>
#include <cstdint>
#include <functional>

namespace f401emu {

class Rtc final : public RegisterBlock {
public:
    enum Reg : std::uint32_t {
        TR = 0x00,
        DR = 0x04,
        CR = 0x08,
        ISR = 0x0C,
        PRER = 0x10,
        WUTR = 0x14,
        CALIBR = 0x18,
        ALRMAR = 0x1C,
        ALRMBR = 0x20,
        WPR = 0x24,
        SSR = 0x28,
        SHIFTR = 0x2C,
        TSTR = 0x30,
        TSDR = 0x34,
        TSSSR = 0x38,
        CALR = 0x3C,
        TAFCR = 0x40,
        ALRMASSR = 0x44,
        ALRMBSSR = 0x48,
        BKP0R = 0x50,
    };
    static constexpr unsigned kBackupRegisters = 20;

    // TR (and the time fields of the alarms).
    static constexpr Field TR_SU{0, 4};
    static constexpr Field TR_ST{4, 3};
    static constexpr Field TR_MNU{8, 4};
    static constexpr Field TR_MNT{12, 3};
    static constexpr Field TR_HU{16, 4};
    static constexpr Field TR_HT{20, 2};
    static constexpr Field TR_PM = bit(22);
    // DR.
    static constexpr Field DR_DU{0, 4};
    static constexpr Field DR_DT{4, 2};
    static constexpr Field DR_MU{8, 4};
    static constexpr Field DR_MT = bit(12);
    static constexpr Field DR_WDU{13, 3};
    static constexpr Field DR_YU{16, 4};
    static constexpr Field DR_YT{20, 4};
    // CR.
    static constexpr Field CR_WUCKSEL{0, 3};
    static constexpr Field CR_TSEDGE = bit(3);
    static constexpr Field CR_REFCKON = bit(4);
    static constexpr Field CR_BYPSHAD = bit(5);
    static constexpr Field CR_FMT = bit(6);
    static constexpr Field CR_DCE = bit(7);
    static constexpr Field CR_ALRAE = bit(8);
    static constexpr Field CR_ALRBE = bit(9);
    static constexpr Field CR_WUTE = bit(10);
    static constexpr Field CR_TSE = bit(11);
    static constexpr Field CR_ALRAIE = bit(12);
    static constexpr Field CR_ALRBIE = bit(13);
    static constexpr Field CR_WUTIE = bit(14);
    static constexpr Field CR_TSIE = bit(15);
    static constexpr Field CR_ADD1H = bit(16);
    static constexpr Field CR_SUB1H = bit(17);
    static constexpr Field CR_BKP = bit(18);
    static constexpr Field CR_COSEL = bit(19);
    static constexpr Field CR_POL = bit(20);
    static constexpr Field CR_OSEL{21, 2};
    static constexpr Field CR_COE = bit(23);
    // ISR.
    static constexpr Field ISR_ALRAWF = bit(0);
    static constexpr Field ISR_ALRBWF = bit(1);
    static constexpr Field ISR_WUTWF = bit(2);
    static constexpr Field ISR_SHPF = bit(3);
    static constexpr Field ISR_INITS = bit(4);
    static constexpr Field ISR_RSF = bit(5);
    static constexpr Field ISR_INITF = bit(6);
    static constexpr Field ISR_INIT = bit(7);
    static constexpr Field ISR_ALRAF = bit(8);
    static constexpr Field ISR_ALRBF = bit(9);
    static constexpr Field ISR_WUTF = bit(10);
    static constexpr Field ISR_TSF = bit(11);
    static constexpr Field ISR_TSOVF = bit(12);
    static constexpr Field ISR_TAMP1F = bit(13);
    static constexpr Field ISR_TAMP2F = bit(14);
    static constexpr Field ISR_RECALPF = bit(16);
    // PRER, WUTR.
    static constexpr Field PRER_PREDIV_S{0, 15};
    static constexpr Field PRER_PREDIV_A{16, 7};
    static constexpr Field WUTR_WUT{0, 16};
    // ALRMxR: the time fields as in TR, the date as in DR (or the weekday), and the masks.
    static constexpr Field ALRM_MSK1 = bit(7);
    static constexpr Field ALRM_MSK2 = bit(15);
    static constexpr Field ALRM_MSK3 = bit(23);
    static constexpr Field ALRM_DU{24, 4};
    static constexpr Field ALRM_DT{28, 2};
    static constexpr Field ALRM_WDSEL = bit(30);
    static constexpr Field ALRM_MSK4 = bit(31);
    // ALRMxSSR.
    static constexpr Field ALRMSSR_SS{0, 15};
    static constexpr Field ALRMSSR_MASKSS{24, 4};
    // TAFCR.
    static constexpr Field TAFCR_TAMP1E = bit(0);
    static constexpr Field TAFCR_TAMP2E = bit(3);
    static constexpr Field TAFCR_TAMPIE = bit(2);
    static constexpr Field TAFCR_ALARMOUTTYPE = bit(18);

    static constexpr std::uint32_t kKey1 = 0xCA;
    static constexpr std::uint32_t kKey2 = 0x53;
    static constexpr std::uint32_t kDrReset = 0x00002101;  // Monday 1 January 2000
    static constexpr std::uint32_t kIsrReset = 0x00000007;
    static constexpr std::uint32_t kPrerReset = 0x007F00FF;
    static constexpr std::uint32_t kWutrReset = 0x0000FFFF;

    // rtcclk: RTCCLK now (0 without a clock or with RTCEN clear); backup_writable: PWR_CR.DBP.
    Rtc(Scheduler& sched, ClockHz rtcclk, std::function<bool()> backup_writable);

    // A system reset: the backup domain keeps everything; RSF is cleared (the shadow
    // registers are to be synchronised again) and the write protection is armed again.
    void reset() override;
    // RCC_BDCR.BDRST or power on: every register to its reset value, the backup registers too.
    void backup_domain_reset();
    // RTCCLK changed (RTCSEL, RTCEN, the oscillator starting or stopping).
    void clock_changed();

    template <class Ar>
    void state(Ar& ar)
    {
        block_state(ar);
        ar(clock_, epoch_cycles_, epoch_seconds_, epoch_weekday_, running_, fresh_, initf_at_, rsf_at_, key_step_,
           unlocked_, dr_latch_, tr_latch_, latched_, next_second_, wakeup_, wut_epoch_, alarm_line_, wakeup_line_);
    }

    // CR as stored: the alarm and wake-up interrupt enables, for the board's low-power modes.
    std::uint32_t control() const { return stored(CR); }
    // The alarm (A or B) and wake-up outputs to EXTI lines 17 and 22: level and time.
    void on_alarm_line(std::function<void(bool, Cycle)> fn) { alarm_out_ = std::move(fn); }
    void on_wakeup_line(std::function<void(bool, Cycle)> fn) { wakeup_out_ = std::move(fn); }

    // The calendar now as seconds since 2000-01-01 00:00:00 (for tests and the report).
    std::int64_t seconds_now() const;

    // The calendar registers change with time, not at scheduled events.
    bool read_is_stable(std::uint32_t offset) const override { return offset != TR && offset != DR && offset != SSR; }

protected:
    bool peek_register(const DeclaredRegister& r, std::uint32_t& value) override;

private:
    static const DeclaredRegister kRegisters[];

    std::uint32_t read_tr(std::uint32_t mask);
    std::uint32_t read_dr(std::uint32_t mask);
    std::uint32_t read_ssr(std::uint32_t mask);
    std::uint32_t read_isr(std::uint32_t mask);
    void write_wpr(std::uint32_t v, std::uint32_t mask);
    void write_protected(const DeclaredRegister& r, std::uint32_t v, std::uint32_t mask);
    void write_isr(std::uint32_t v, std::uint32_t mask);
    void write_cr(std::uint32_t v, std::uint32_t mask);
    void write_bkp(const DeclaredRegister& r, std::uint32_t v, std::uint32_t mask);
    void write_refused(const DeclaredRegister& r, std::uint32_t v, std::uint32_t mask);

    bool writable() const { return backup_writable_ && backup_writable_(); }
    bool in_init() const { return (stored(ISR) & ISR_INIT) != 0; }
    std::uint64_t apre_ticks_at(Cycle t) const;  // ck_apre ticks since the epoch
    std::uint64_t ticks_per_second() const { return PRER_PREDIV_S.get(stored(PRER)) + 1u; }
    std::uint32_t tr_of(std::int64_t seconds) const;
    std::uint32_t dr_of(std::int64_t seconds, unsigned weekday) const;
    unsigned weekday_at(std::int64_t seconds) const;
    // The calendar written in TR and DR (in init mode) as seconds since 2000, or -1 when a
    // field is out of range.
    std::int64_t seconds_of(std::uint32_t tr, std::uint32_t dr) const;
    void start_counting();
    void schedule();
    void on_second(Cycle when);
    bool alarm_matches(std::uint32_t alrm, std::int64_t seconds) const;
    void check_alarms(Cycle when, std::int64_t seconds);
    void schedule_wakeup();
    void on_wakeup(Cycle when);
    void update_lines(Cycle when);

    Scheduler& sched_;
    ClockHz rtcclk_;
    std::function<bool()> backup_writable_;
    std::function<void(bool, Cycle)> alarm_out_;
    std::function<void(bool, Cycle)> wakeup_out_;

    ClockDomain clock_{0};
    std::uint64_t epoch_cycles_ = 0;  // RTCCLK cycles at the calendar's epoch
    std::int64_t epoch_seconds_ = 0;  // the calendar then
    unsigned epoch_weekday_ = 1;
    bool running_ = false;
    bool fresh_ = true;  // counting from the backup domain reset's values, not from an init
    Cycle initf_at_ = 0;
    Cycle rsf_at_ = 0;  // RSF reads 1 from then on (kNever: cleared until the next sync)
    unsigned key_step_ = 0;
    bool unlocked_ = false;
    std::uint32_t dr_latch_ = 0;
    std::uint32_t tr_latch_ = 0;
    unsigned latched_ = 0;  // 1: DR latched by a TR read; 2: TR and DR latched by an SSR read
    Scheduler::Id next_second_ = 0;
    Scheduler::Id wakeup_ = 0;
    std::uint64_t wut_epoch_ = 0;  // wake-up clock ticks at the timer's start
    bool alarm_line_ = false;
    bool wakeup_line_ = false;
};

}  // namespace f401emu

// Independent watchdog (IWDG, 0x40003000): a 12-bit down-counter clocked by the LSI through a
// prescaler (/4 .. /256), started by the key 0xCCCC (which forces the LSI on), reloaded from
// RLR by 0xAAAA; PR and RLR take writes only after the key 0x5555, and each update crosses
// into the LSI's domain while PVU / RVU read 1. At 0 it requests a system reset.
//
// The board's time stands still while a debugger holds it, so the counter never runs during
// a halt: as the chip does with DBGMCU_APB1_FZ DBG_IWDG_STOP set. (With the bit clear the
// chip's counter runs on through a halt; the board cannot show that.)
#pragma once

#include "register_block.h"
#include "sim/field.h"
#include "sim/reset_cause.h"
#include "sim/time_units.h"

#include <cstdint>
#include <functional>
#include <vector>

namespace f401emu {

class Iwdg final : public RegisterBlock {
public:
    enum Reg : std::uint32_t { KR = 0x00, PR = 0x04, RLR = 0x08, SR = 0x0C };

    static constexpr Field KR_KEY{0, 16};
    static constexpr Field PR_PR{0, 3};
    static constexpr Field RLR_RL{0, 12};
    static constexpr Field SR_PVU = bit(0);
    static constexpr Field SR_RVU = bit(1);

    static constexpr std::uint32_t kKeyStart = 0xCCCC;
    static constexpr std::uint32_t kKeyReload = 0xAAAA;
    static constexpr std::uint32_t kKeyAccess = 0x5555;
    static constexpr std::uint32_t kRlrReset = 0xFFF;
    // An update of PR or RLR reaches the counter's domain within 5 LSI cycles.
    static constexpr std::uint64_t kUpdateLsiCycles = 5;

    // lsi: the LSI's frequency now (0 while it is off); force_lsi: the LSI is forced on (the
    // watchdog started) or released (by a reset).
    Iwdg(Scheduler& sched, ClockHz lsi, std::function<void(bool)> force_lsi);

    // A system reset stops the watchdog (this part's option bytes select the software
    // watchdog: WDG_SW = 1).
    void reset() override;

    template <class Ar>
    void state(Ar& ar)
    {
        block_state(ar);
        ar(running_, access_, prescaler_, reload_, epoch_, epoch_count_, hz_, expiry_, pvu_, rvu_, pvu_at_, rvu_at_,
           updates_);
    }

    bool running() const { return running_; }
    // The counter's value now (what a debugger would see; the chip has no register for it).
    std::uint32_t counter() const;
    // The timeout from a reload: (RL + 1) x prescaler / LSI.
    static Cycle timeout(std::uint32_t pr, std::uint32_t rl, std::uint64_t lsi_hz);

    // The counter reached 0: the system reset it requests.
    void on_reset_request(std::function<void(ResetCause)> fn) { reset_request_ = std::move(fn); }

private:
    static const DeclaredRegister kRegisters[];

    void write_kr(std::uint32_t v, std::uint32_t mask);
    void write_pr(std::uint32_t v, std::uint32_t mask);
    void write_rlr(std::uint32_t v, std::uint32_t mask);
    std::uint32_t read_sr(std::uint32_t mask);
    void reload(std::uint32_t value);
    void update_flags();
    void post_update(Cycle at);
    std::uint32_t counter_at(Cycle t) const;
    void arm();
    void expire();

    Scheduler& sched_;
    ClockHz lsi_;
    std::function<void(bool)> force_lsi_;
    std::function<void(ResetCause)> reset_request_;

    bool running_ = false;
    bool access_ = false;          // 0x5555 written: PR and RLR take writes
    std::uint32_t prescaler_ = 0;  // PR as the counter's domain has it
    std::uint32_t reload_ = kRlrReset;
    Cycle epoch_ = 0;  // the counter held epoch_count_ at epoch_
    std::uint32_t epoch_count_ = kRlrReset;
    std::uint64_t hz_ = 0;  // the counter's tick rate: LSI / prescaler
    Scheduler::Id expiry_ = 0;
    bool pvu_ = false;
    bool rvu_ = false;
    Cycle pvu_at_ = 0;  // when the update in flight lands
    Cycle rvu_at_ = 0;
    std::vector<Scheduler::Id> updates_;  // the landings of PR and RLR updates in flight
};

}  // namespace f401emu

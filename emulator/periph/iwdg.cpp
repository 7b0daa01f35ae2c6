#include "iwdg.h"

#include <algorithm>

namespace f401emu {

namespace {

unsigned divider(std::uint32_t pr) { return 4u << (pr > 6 ? 6 : pr); }  // /4 .. /256, 7 is /256 too

}  // namespace

// The watchdog takes half-word and word accesses; KR is write-only and reads 0.
const DeclaredRegister Iwdg::kRegisters[] = {
    {.offset = KR, .name = "KR", .widths = Widths::HalfWordAndWord, .on_write = writes<&Iwdg::write_kr>},
    {.offset = PR,
     .name = "PR",
     .writable = PR_PR,
     .widths = Widths::HalfWordAndWord,
     .on_write = writes<&Iwdg::write_pr>},
    {.offset = RLR,
     .name = "RLR",
     .reset = kRlrReset,
     .writable = RLR_RL,
     .widths = Widths::HalfWordAndWord,
     .on_write = writes<&Iwdg::write_rlr>},
    {.offset = SR, .name = "SR", .widths = Widths::HalfWordAndWord, .on_read = reads<&Iwdg::read_sr>},
};

Iwdg::Iwdg(Scheduler& sched, ClockHz lsi, std::function<void(bool)> force_lsi)
    : RegisterBlock("IWDG", std::span<const DeclaredRegister>(kRegisters, std::size(kRegisters))),
      sched_(sched),
      lsi_(std::move(lsi)),
      force_lsi_(std::move(force_lsi))
{
    reset();
}

void Iwdg::reset()
{
    if (expiry_ != 0) {
        sched_.cancel(expiry_);
        expiry_ = 0;
    }
    for (Scheduler::Id id : updates_) {
        sched_.cancel(id);
    }
    updates_.clear();
    reset_registers();
    running_ = false;
    access_ = false;
    prescaler_ = 0;
    reload_ = kRlrReset;
    epoch_count_ = kRlrReset;
    pvu_ = rvu_ = false;
    if (force_lsi_) {
        force_lsi_(false);
    }
}

Cycle Iwdg::timeout(std::uint32_t pr, std::uint32_t rl, std::uint64_t lsi_hz)
{
    return cycles_to_time(std::uint64_t{rl + 1} * divider(pr), lsi_hz);
}

std::uint32_t Iwdg::counter() const { return counter_at(sched_.now()); }

std::uint32_t Iwdg::counter_at(Cycle t) const
{
    if (!running_ || hz_ == 0 || t < epoch_) {
        return epoch_count_;
    }
    const std::uint64_t ticks = time_to_cycles(t - epoch_, hz_);
    return ticks >= epoch_count_ ? 0 : epoch_count_ - static_cast<std::uint32_t>(ticks);
}

void Iwdg::update_flags()
{
    const Cycle now = sched_.now();
    if (pvu_ && now >= pvu_at_) {
        pvu_ = false;
        // The running count goes on from where it stands at the new rate.
        const std::uint32_t count = counter_at(pvu_at_);
        prescaler_ = PR_PR.get(stored(PR));
        if (running_) {
            epoch_count_ = count;
            epoch_ = std::max(epoch_, pvu_at_);
            const std::uint64_t lsi = lsi_ ? lsi_() : 0;
            hz_ = (lsi != 0 ? lsi : 32'000) / divider(prescaler_);
            arm();
        }
    }
    if (rvu_ && now >= rvu_at_) {
        rvu_ = false;
        reload_ = RLR_RL.get(stored(RLR));
    }
}

void Iwdg::post_update(Cycle at)
{
    updates_.push_back(sched_.post(at, [this] {
        updates_.erase(updates_.begin());
        update_flags();
    }));
}

std::uint32_t Iwdg::read_sr(std::uint32_t mask)
{
    (void)mask;
    update_flags();
    return SR_PVU.of(pvu_) | SR_RVU.of(rvu_);
}

void Iwdg::write_kr(std::uint32_t v, std::uint32_t mask)
{
    if ((mask & KR_KEY) != KR_KEY.mask()) {
        access_ = false;
        return;
    }
    const std::uint32_t key = KR_KEY.get(v);
    update_flags();
    switch (key) {
    case kKeyAccess: access_ = true; return;
    case kKeyReload:
        access_ = false;
        if (running_) {
            reload(reload_);
        }
        return;
    case kKeyStart:
        access_ = false;
        if (!running_) {
            running_ = true;
            if (force_lsi_) {
                force_lsi_(true);
            }
            reload(kRlrReset);
        }
        return;
    default: access_ = false; return;
    }
}

void Iwdg::write_pr(std::uint32_t v, std::uint32_t mask)
{
    update_flags();
    if (!access_ || pvu_) {
        return;  // write-protected, or the last update has not landed yet
    }
    store(declared(PR), v, mask);
    pvu_ = true;
    const std::uint64_t lsi = lsi_ ? lsi_() : 0;
    pvu_at_ = sched_.now() + cycles_to_time(kUpdateLsiCycles, lsi != 0 ? lsi : 32'000);
    post_update(pvu_at_);
}

void Iwdg::write_rlr(std::uint32_t v, std::uint32_t mask)
{
    update_flags();
    if (!access_ || rvu_) {
        return;
    }
    store(declared(RLR), v, mask);
    rvu_ = true;
    const std::uint64_t lsi = lsi_ ? lsi_() : 0;
    rvu_at_ = sched_.now() + cycles_to_time(kUpdateLsiCycles, lsi != 0 ? lsi : 32'000);
    post_update(rvu_at_);
}

void Iwdg::reload(std::uint32_t value)
{
    epoch_count_ = value;
    // The LSI, forced on by the start, counts once it runs.
    const std::uint64_t lsi = lsi_ ? lsi_() : 0;
    epoch_ = sched_.now() + (lsi == 0 ? from_us(40) : 0);
    hz_ = (lsi != 0 ? lsi : 32'000) / divider(prescaler_);
    arm();
}

void Iwdg::arm()
{
    if (expiry_ != 0) {
        sched_.cancel(expiry_);
        expiry_ = 0;
    }
    const std::uint64_t lsi = lsi_ ? lsi_() : 0;
    const Cycle when = epoch_ + timeout(prescaler_, epoch_count_, lsi != 0 ? lsi : 32'000);
    expiry_ = sched_.post(when, [this] {
        expiry_ = 0;
        expire();
    });
}

void Iwdg::expire()
{
    epoch_count_ = 0;
    epoch_ = sched_.now();
    if (reset_request_) {
        reset_request_(ResetCause::IndependentWatchdog);
    } else {
        unmodelled("the system reset of its timeout (no reset path wired)");
    }
}

}  // namespace f401emu

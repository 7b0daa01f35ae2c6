#include "systick.h"

#include "sim/byte_lanes.h"

namespace f401emu {
namespace {

constexpr std::uint32_t kCtrl = 0x0;
constexpr std::uint32_t kLoad = 0x4;
constexpr std::uint32_t kVal = 0x8;
constexpr std::uint32_t kCalibOffset = 0xC;
constexpr std::uint32_t kCounterMask = 0x00FFFFFF;

}  // namespace

SysTick::SysTick(Scheduler& sched, const ClockDomain& hclk, std::function<void()> pend)
    : sched_(sched), hclk_(hclk), pend_(std::move(pend))
{
}

SysTick::~SysTick() { cancel_wrap(); }

void SysTick::reset()
{
    cancel_wrap();
    ctrl_ = 0;
    reload_ = 0;
    frozen_ = 0;
    countflag_ = false;
    zero_at_ = kNever;
    last_zero_ = kNever;
}

std::uint32_t SysTick::value_at(Cycle t) const
{
    if (!running()) {
        return frozen_;
    }
    if (zero_at_ == kNever || t >= zero_at_ || (last_zero_ != kNever && t / divider() == last_zero_ / divider())) {
        return 0;
    }
    return static_cast<std::uint32_t>(zero_at_ / divider() - t / divider());
}

// Applies every transition to 0 up to and including cycle t: COUNTFLAG, and the exception
// when TICKINT is set. After a 0 the next clock edge reloads LOAD; LOAD = 0 stops the wraps.
void SysTick::catch_up(Cycle t)
{
    if (!running() || zero_at_ == kNever || t < zero_at_) {
        return;
    }
    countflag_ = true;
    if (ctrl_ & kTickInt) {
        pend_();
    }
    if (reload_ == 0) {
        last_zero_ = zero_at_;
        zero_at_ = kNever;
        return;
    }
    const Cycle period = divider() * (Cycle{reload_} + 1);
    const Cycle wraps = (t - zero_at_) / period;
    last_zero_ = zero_at_ + wraps * period;
    zero_at_ = last_zero_ + period;
}

void SysTick::start(Cycle now)
{
    if (frozen_ == 0) {
        zero_at_ = reload_ == 0 ? kNever : next_edge(now) + divider() * Cycle{reload_};
    } else {
        zero_at_ = next_edge(now) + divider() * (Cycle{frozen_} - 1);
    }
}

void SysTick::cancel_wrap()
{
    if (wrap_posted_) {
        sched_.cancel(wrap_event_);
        wrap_posted_ = false;
    }
}

void SysTick::post_wrap()
{
    cancel_wrap();
    if (!running() || !(ctrl_ & kTickInt) || zero_at_ == kNever) {
        return;
    }
    const Cycle when = zero_at_;
    wrap_posted_ = true;
    wrap_event_ = sched_.post(hclk_.time_of(when), [this, when] {
        wrap_posted_ = false;
        catch_up(when);
        post_wrap();
    });
}

bool SysTick::read(std::uint32_t offset, unsigned size, std::uint32_t& value, Cycle now, bool debugger)
{
    const auto lanes = ByteLanes::of(offset, size);
    if (!holds(offset) || !lanes) {
        return false;
    }
    catch_up(now);
    std::uint32_t w = 0;
    switch (lanes->word) {
    case kCtrl:
        w = ctrl_ | (countflag_ ? kCountFlag : 0);
        // COUNTFLAG lies in byte 2: only a read that covers it clears it.
        if (!debugger && lanes->covers(2)) {
            countflag_ = false;
        }
        break;
    case kLoad: w = reload_; break;
    case kVal: w = value_at(now); break;
    case kCalibOffset: w = kCalib; break;
    default: return false;
    }
    value = lanes->extract(w);
    return true;
}

bool SysTick::write(std::uint32_t offset, unsigned size, std::uint32_t value, Cycle now)
{
    const auto lanes = ByteLanes::of(offset, size);
    if (!holds(offset) || !lanes) {
        return false;
    }
    catch_up(now);
    const auto merge = [&](std::uint32_t old) { return lanes->merge(old, value); };
    switch (lanes->word) {
    case kCtrl: {
        const std::uint32_t old = ctrl_;
        const std::uint32_t next = merge(ctrl_) & (kEnable | kTickInt | kClkSource);
        if (running()) {
            frozen_ = value_at(now);
        }
        ctrl_ = next;
        if (!running()) {
            zero_at_ = kNever;
        } else if (!(old & kEnable) || ((old ^ next) & kClkSource)) {
            start(now);  // starting, or a new clock source: count on from the current value
        }
        break;
    }
    case kLoad: {
        const bool stuck = running() && zero_at_ == kNever;
        reload_ = merge(reload_) & kCounterMask;
        if (stuck && reload_ != 0) {
            zero_at_ = next_edge(now) + divider() * Cycle{reload_};  // the counter sat at 0
        }
        break;
    }
    case kVal:
        // Any write clears the counter and COUNTFLAG; the next clock edge reloads LOAD.
        countflag_ = false;
        frozen_ = 0;
        last_zero_ = now;
        if (running()) {
            start(now);
        }
        break;
    case kCalibOffset: break;  // read-only
    default: return false;
    }
    post_wrap();
    return true;
}

bool SysTick::read_is_stable(std::uint32_t offset, Cycle now)
{
    catch_up(now);
    switch (offset & ~3u) {
    case kCtrl: return !countflag_;
    case kVal: return !running();
    default: return true;
    }
}

}  // namespace f401emu

#include "board.h"
#include "sim/hex.h"

#include "peripheral_set.h"

#include <cstdio>
#include <stdexcept>
#include <vector>

namespace f401emu {

namespace {

// Where the board's models answer a debugger's peek or poke rather than the core's memory.
bool in_peripheral_window(std::uint32_t addr)
{
    return (addr >= kPeripheralRegionBase && addr < kPeripheralRegionEnd) || SystemMemory::holds(addr) ||
           block_at(addr) != nullptr;
}

SystemMemory::UniqueId unique_id_of(const BoardOptions& o)
{
    const bool unset = o.unique_id[0] == 0 && o.unique_id[1] == 0 && o.unique_id[2] == 0;
    return unset ? SystemMemory::kDefaultUniqueId : o.unique_id;
}

RccFault rcc_fault(ClockFault f)
{
    switch (f) {
    case ClockFault::HsiNotReady: return RccFault::HsiNotReady;
    case ClockFault::ClockSwitchFails: return RccFault::ClockSwitchFails;
    default: return RccFault::None;
    }
}

PeripheralOptions peripheral_options(const BoardOptions& o)
{
    PeripheralOptions p{o.strict, rcc_fault(o.fault), o.vref, unique_id_of(o)};
    p.hse = {o.hse_hz, o.hse_crystal};
    p.flash_store = o.flash_store;
    p.flash_store_read_only = o.flash_store_read_only;
    return p;
}

// The models drive interrupt lines before the CPU that takes them exists.
class IrqForwarder final : public InterruptLines {
public:
    // A level driven while target is null is dropped, not kept for later.
    void set_irq_level(int irq, bool level) override
    {
        if (target != nullptr) {
            target->set_irq_level(irq, level);
        }
    }
    InterruptLines* target = nullptr;
};

}  // namespace

struct Board::Impl final : MemoryPort {
    explicit Impl(BoardOptions o) : opts(o), periph(sched, irqs, *this, peripheral_options(o))
    {
        cpu = std::make_unique<Cpu>(sched, periph);
        irqs.target = &cpu->irq_lines();
        periph.set_program_counter([this] { return cpu->pc(); });
        periph.on_strict_violation([this](const std::string& msg) { cpu->fail(StopReason::StrictViolation, msg); });
        periph.on_event([this](Cycle) { cpu->signal_event(); });
        periph.rcc().on_css_nmi([this] { cpu->set_nmi_level(true); });
        periph.rcc().on_css_nmi_cleared([this] { cpu->set_nmi_level(false); });
        // The core runs at HCLK: SYSCLK through the AHB prescaler, as the RCC sets them.
        periph.rcc().on_hclk_change([this](std::uint64_t hz, Cycle when) { cpu->set_core_clock(hz, when); });
        cpu->on_deep_sleep([this](Cycle when) { deep_sleep(when); });
        periph.pins().on_change([this](PinId pin, bool level, Cycle) { wkup_pin_changed(pin, level); });
        // ARMv7-M B3.2.6: AIRCR.SYSRESETREQ asks the reset controller for a system reset.
        cpu->on_system_reset_request([this] { request_reset(ResetCause::Software); });
        // RM0368 6.1.2: the IWDG and WWDG timeouts reset the system (IWDGRSTF, WWDGRSTF).
        periph.on_system_reset_request([this](ResetCause cause) { request_reset(cause); });
        // RM0368 5.3.5: an EXTI line's interrupt or event ends Stop mode, with the HSI as SYSCLK.
        periph.exti().on_wakeup([this](Cycle) {
            if (periph.rcc().stopped() && !in_standby) {
                periph.rcc().exit_stop();
            }
        });
    }

    // WFI, WFE or SLEEPONEXIT with SLEEPDEEP set (RM0368 5.3): PWR_CR.PDDS chooses Standby or
    // Stop. Stop is not entered while an EXTI line is pending (the entry is ignored and the
    // core sleeps as in Sleep mode); in Stop every clock but the LSI and LSE stops, so no
    // timer runs and only an EXTI line wakes the chip.
    void deep_sleep(Cycle)
    {
        if (periph.pwr().standby_selected()) {
            enter_standby();
            return;
        }
        if (periph.exti().pending() != 0) {
            return;
        }
        periph.rcc().enter_stop();
    }

    // Standby: the 1.2 V domain powers off, so the clocks stop as in Stop and nothing but a
    // reset ends it: a rising edge on the WKUP pin (PA0) with PWR_CSR.EWUP set, the RTC, the
    // IWDG or NRST. The LSI and LSE run on, so the IWDG counts and resets the chip as it does
    // when awake. The RTC's alarm and wake-up timer as wake sources are not modelled.
    void enter_standby()
    {
        const std::uint32_t rtc_wake =
            periph.rtc().control() & (Rtc::CR_ALRAIE.mask() | Rtc::CR_ALRBIE.mask() | Rtc::CR_WUTIE.mask());
        if (rtc_wake != 0) {
            cpu->fail(StopReason::Halted,
                      "not modelled: Standby mode with an RTC wake-up source (RTC_CR.ALRAIE, ALRBIE or WUTIE "
                      "set) entered before " +
                          hex32(cpu->pc()));
            return;
        }
        if ((periph.pwr().csr() & Pwr::CSR_WUF) != 0) {
            cpu->fail(StopReason::Halted,
                      "not modelled: Standby mode entered with PWR_CSR.WUF set (clear it with PWR_CR.CWUF first) "
                      "before " +
                          hex32(cpu->pc()));
            return;
        }
        in_standby = true;
        periph.rcc().enter_stop();
    }

    // PA0 rising while the chip is in Standby with EWUP set wakes it with a reset.
    void wkup_pin_changed(PinId pin, bool level)
    {
        if (in_standby && level && pin == PinId{kPortA, 0} && (periph.pwr().csr() & Pwr::CSR_EWUP) != 0) {
            standby_wake_flag = true;
            request_reset(ResetCause::LowPower);
        }
    }

    void request_reset(ResetCause cause)
    {
        cpu->request_reset([this, cause] { system_reset(cause); });
    }

    void system_reset(ResetCause cause)
    {
        const bool from_standby = in_standby;
        const std::uint32_t pwr_csr = periph.pwr().csr();
        in_standby = false;
        periph.reset();  // the RCC keeps CSR's flags and the backup domain
        periph.rcc().note_reset(cause);
        cpu->system_reset();
        if (from_standby) {
            // PWR_CSR is not reset by the wake-up: SBF says the chip was in Standby, WUF that
            // the WKUP pin or the RTC woke it. SRAM lost its supply: its contents are
            // undefined on the chip; here every word holds kStandbySramFill.
            periph.pwr().wake_from_standby(pwr_csr, standby_wake_flag);
            const std::vector<std::uint32_t> fill(kSramBytes / 4, kStandbySramFill);
            cpu->write_mem(kSramBase, fill.data(), kSramBytes);
        }
        standby_wake_flag = false;
        ++reset_counts[static_cast<std::size_t>(cause)];
        for (const auto& fn : reset_listeners) {
            fn(cause, sched.now());
        }
    }

    bool read_memory(std::uint32_t addr, void* out, std::size_t len) override { return cpu->read_mem(addr, out, len); }
    bool write_memory(std::uint32_t addr, const void* in, std::size_t len) override
    {
        return cpu->write_mem(addr, in, len);
    }

    static constexpr std::uint32_t kSramBase = 0x20000000;
    static constexpr std::size_t kSramBytes = 96 * 1024;
    static constexpr std::uint32_t kStandbySramFill = 0xA5A5A5A5;
    bool in_standby = false;
    bool standby_wake_flag = false;

    BoardOptions opts;
    Scheduler sched;
    IrqForwarder irqs;
    PeripheralSet periph;
    std::unique_ptr<Cpu> cpu;
    TraceFn trace;
    std::array<std::uint64_t, 7> reset_counts{};
    std::vector<std::function<void(ResetCause, Cycle)>> reset_listeners;
};

Board::Board(BoardOptions opts) : impl_(std::make_unique<Impl>(opts)) {}

// Defined here because unique_ptr can delete Impl only where the type is complete.
Board::~Board() = default;

void Board::load_elf(const std::string& path)
{
    impl_->cpu->load_elf(path);
    impl_->periph.image_loaded();
    reset();
}

void Board::reset()
{
    impl_->periph.reset();
    impl_->cpu->reset();
}

void Board::system_reset(ResetCause cause) { impl_->request_reset(cause); }

void Board::on_system_reset(std::function<void(ResetCause, Cycle)> fn)
{
    impl_->reset_listeners.push_back(std::move(fn));
}

std::uint64_t Board::resets(ResetCause cause) const { return impl_->reset_counts.at(static_cast<std::size_t>(cause)); }

BoardSnapshot Board::save() const
{
    BoardSnapshot snap;
    snap.owner = this;
    snap.at = impl_->sched.now();
    impl_->cpu->save_state(snap.cpu);
    impl_->sched.save(snap.events);
    impl_->periph.save_state(snap.peripherals);
    return snap;
}

void Board::restore(const BoardSnapshot& snap)
{
    if (snap.owner != this) {
        throw std::logic_error("a board snapshot goes back only into the board it was taken from");
    }
    impl_->cpu->restore_state(snap.cpu);
    impl_->sched.restore(snap.events);
    impl_->periph.restore_state(snap.peripherals);
}

StopReason Board::run_until(Cycle until) { return impl_->cpu->run_until(until); }
Cycle Board::now() const { return impl_->sched.now(); }
const std::string& Board::failure() const { return impl_->cpu->failure(); }

void Board::on_tx(std::function<void(std::uint8_t byte, Cycle when)> fn) { impl_->periph.on_tx(std::move(fn)); }
void Board::queue_rx(std::string_view bytes) { impl_->periph.queue_rx(now(), bytes); }
void Board::queue_rx_at(Cycle when, std::string_view bytes) { impl_->periph.queue_rx(when, bytes); }
std::size_t Board::rx_pending() const { return impl_->periph.rx_pending(); }
std::uint64_t Board::bytes_sent() const { return impl_->periph.bytes_sent(); }
std::uint64_t Board::bytes_received() const { return impl_->periph.bytes_received(); }

void Board::set_analog_source(std::function<double(Cycle)> volts) { impl_->periph.set_analog_source(std::move(volts)); }
void Board::set_pin_source(PinId pin, PinSource source) { impl_->periph.set_pin_source(pin, std::move(source)); }
void Board::drive_pin(PinId pin, std::optional<bool> level) { impl_->periph.pins().drive(pin, level); }
void Board::press_button() { impl_->periph.nucleo().press_button(); }
void Board::release_button() { impl_->periph.nucleo().release_button(); }
bool Board::button_pressed() const { return impl_->periph.nucleo().button_pressed(); }

void Board::set_trace(TraceFn fn)
{
    // The processor gets a copy first; moving fn before this call would leave it an empty
    // function.
    impl_->cpu->set_trace(fn);
    impl_->periph.set_trace(std::move(fn));
}

const std::vector<UnclaimedAccess>& Board::unclaimed() const { return impl_->periph.unclaimed(); }
const std::vector<UnclaimedAccess>& Board::unclocked() const { return impl_->periph.unclocked(); }
const std::vector<UnclaimedAccess>& Board::unsupported() const { return impl_->periph.unsupported(); }
const std::vector<UnmodelledUse>& Board::unmodelled() const { return impl_->periph.unmodelled(); }

Cpu& Board::cpu() { return *impl_->cpu; }
Scheduler& Board::scheduler() { return impl_->sched; }
Usart& Board::usart2() { return impl_->periph.usart2(); }
GeneralPurposeTimer& Board::tim2() { return impl_->periph.tim2(); }
GeneralPurposeTimer& Board::tim4() { return impl_->periph.tim4(); }
GeneralPurposeTimer& Board::tim5() { return impl_->periph.tim5(); }
Adc& Board::adc1() { return impl_->periph.adc1(); }
DmaController& Board::dma2() { return impl_->periph.dma2(); }
Rcc& Board::rcc() { return impl_->periph.rcc(); }
Gpio& Board::gpioa() { return impl_->periph.gpioa(); }
PeripheralSet& Board::peripherals() { return impl_->periph; }

std::uint32_t Board::symbol_addr(std::string_view name) const
{
    const auto sym = impl_->cpu->symbol(name);
    if (!sym) {
        throw std::runtime_error("the image has no symbol '" + std::string(name) + "'");
    }
    return sym->addr;
}

std::uint32_t Board::peek32(std::uint32_t addr) const
{
    std::uint32_t v = 0;
    if (in_peripheral_window(addr)) {
        // Reads as a debugger, so a miss returns false without being recorded or stopping a strict
        // run. A block whose clock is off answers 0.
        if (impl_->periph.debug_read(addr, 4, v)) {
            return v;
        }
    } else {
        std::uint8_t b[4];
        if (impl_->cpu->read_mem(addr, b, 4)) {
            // Lowest address is the lowest byte: 78 56 34 12 gives 0x12345678. The top byte is
            // widened first because shifting it as an int could reach the sign bit.
            return b[0] | (b[1] << 8) | (b[2] << 16) | (std::uint32_t{b[3]} << 24);
        }
    }
    throw std::runtime_error("peek32: nothing answers a read at " + hex32(addr));
}

void Board::poke32(std::uint32_t addr, std::uint32_t value)
{
    if (in_peripheral_window(addr)) {
        // A write to a block whose clock is off is ignored yet counts as answered, so nothing is
        // thrown.
        if (impl_->periph.debug_write(addr, 4, value)) {
            return;
        }
    } else {
        const std::uint8_t b[4] = {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
                                   static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
        if (impl_->cpu->write_mem(addr, b, 4)) {
            return;
        }
    }
    throw std::runtime_error("poke32: nothing answers a write at " + hex32(addr));
}

}  // namespace f401emu

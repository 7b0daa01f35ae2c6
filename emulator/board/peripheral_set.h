// The STM32F401RE's peripherals on the emulated board: every model at its address (see
// address_map.h), the RCC's clock gates, resets and clocks applied to them, and the signals
// between them: TIM2/TIM4/TIM5 compare and trigger outputs into ADC1's external trigger,
// ADC1's DMA request into DMA2 streams 0 and 4 (channel 0), PA0 into ADC1 channel 0, and
// USART2 on PA2/PA3. It answers every bus access outside memory, from the CPU, from the DMA
// and from a debugger, and records what no register answers.
#pragma once

#include "sim/state_archive.h"
#include "access_report.h"
#include "address_map.h"
#include "nucleo_parts.h"
#include "pins.h"
#include "serial_line.h"
#include "unmodelled_blocks.h"

#include "periph/adc.h"
#include "periph/crc.h"
#include "periph/exti.h"
#include "periph/syscfg.h"
#include "periph/dbgmcu.h"
#include "periph/dma.h"
#include "periph/flash_interface.h"
#include "periph/general_purpose_timer.h"
#include "periph/gpio.h"
#include "periph/pwr.h"
#include "periph/rcc.h"
#include "periph/system_memory.h"
#include "periph/usart.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace f401emu {

// Flash and RAM as a bus master other than the CPU reaches them.
class MemoryPort {
public:
    virtual ~MemoryPort() = default;
    virtual bool read_memory(std::uint32_t addr, void* out, std::size_t len) = 0;
    virtual bool write_memory(std::uint32_t addr, const void* in, std::size_t len) = 0;
};

struct PeripheralOptions {
    bool strict = true;
    RccFault fault = RccFault::None;
    double vref = 3.3;
    SystemMemory::UniqueId unique_id = SystemMemory::kDefaultUniqueId;
    HseClock hse{};  // what drives OSC_IN: the ST-LINK's 8 MHz clock by default
    std::string flash_store;  // --flash-store FILE: the flash the firmware programmed, kept across runs
    bool flash_store_read_only = false;
};

class PeripheralSet final : public MmioHandler {
public:
    static constexpr double kVdd = 3.3;                  // a pin driven high, in volts
    static constexpr double kDefaultAnalogInput = 1.65;  // PA0 with no source given

    PeripheralSet(Scheduler& sched, InterruptLines& irqs, MemoryPort& memory, PeripheralOptions opts);
    ~PeripheralSet() override;
    PeripheralSet(const PeripheralSet&) = delete;
    PeripheralSet& operator=(const PeripheralSet&) = delete;

    // Where instructions are when they access the bus, for the reports.
    void set_program_counter(std::function<std::uint32_t()> pc) { pc_ = std::move(pc); }
    // Called in strict mode when an access goes unanswered or a feature is not modelled.
    void on_strict_violation(std::function<void(const std::string&)> fn) { strict_violation_ = std::move(fn); }

    bool mmio_read(std::uint32_t addr, unsigned size, std::uint32_t& value) override;
    bool mmio_write(std::uint32_t addr, unsigned size, std::uint32_t value) override;
    bool mmio_read_is_stable(std::uint32_t addr) const override;
    bool mmio_peek(std::uint32_t addr, unsigned size, std::uint32_t& value) override;
    bool mmio_unmodelled(std::uint32_t addr, unsigned size, bool write, std::uint32_t& value, const char* block,
                         const std::string& what) override;

    // The bus as DMA2 sees it.
    BusMaster& dma_bus();
    // As a debugger on the bus: the registers' side effects apply, nothing is recorded.
    // False where no register answers.
    bool debug_read(std::uint32_t addr, unsigned size, std::uint32_t& value);
    bool debug_write(std::uint32_t addr, unsigned size, std::uint32_t value);

    // Every model to its reset values; the serial line drops the frame in flight.
    void reset();
    // The image is in the flash: the flash store's sectors go back into it where the image
    // does not lie (throws std::runtime_error for a store file that cannot be read).
    void image_loaded();
    // Writes the flash store if the firmware erased or programmed anything since it was
    // last written (throws std::runtime_error naming the file when it cannot be written).
    void save_flash_store();
    // Every model's registers and internal state, the serial line's queue and this set's own
    // records, as bytes; restored only into this same set (see sim/state_archive.h).
    void save_state(std::vector<std::uint8_t>& out);
    void restore_state(const std::vector<std::uint8_t>& in);

    void set_trace(TraceFn fn);
    // The voltage on PA0 (the --adc source); set_pin_source for any pin.
    void set_analog_source(std::function<double(Cycle)> volts);
    void set_pin_source(PinId pin, PinSource source) { pins_->set_source(pin, std::move(source)); }
    // The processor's event input, which EXTI's event mask drives (wakes WFE).
    void on_event(std::function<void(Cycle)> fn) { exti_.on_event(std::move(fn)); }

    void on_tx(std::function<void(std::uint8_t, Cycle)> fn) { on_tx_ = std::move(fn); }
    void queue_rx(Cycle not_before, std::string_view bytes) { line_->queue(not_before, bytes); }
    std::size_t rx_pending() const { return line_->pending(); }
    std::uint64_t bytes_sent() const { return bytes_sent_; }
    std::uint64_t bytes_received() const { return line_->delivered(); }
    // Frames USART2 sent while PA2 was not switched to it: they never reached the wire.
    std::uint64_t frames_off_pin() const { return frames_off_pin_; }

    const std::vector<UnclaimedAccess>& unclaimed() const { return unclaimed_; }
    const std::vector<UnclaimedAccess>& unclocked() const { return unclocked_; }
    // Processor accesses narrower than the register takes (see DeclaredRegister::widths).
    const std::vector<UnclaimedAccess>& unsupported() const { return unsupported_; }
    const std::vector<UnmodelledUse>& unmodelled() const { return unmodelled_; }

    Rcc& rcc() { return rcc_; }
    Pwr& pwr() { return pwr_; }
    FlashInterface& flash() { return flash_; }
    Gpio& gpioa() { return gpioa_; }
    // Port A = 0 ... H = 7; null for F and G, which this chip does not have.
    Gpio* gpio(unsigned port) { return port < kPortSlots ? ports_[port] : nullptr; }
    Pins& pins() { return *pins_; }
    Exti& exti() { return exti_; }
    Syscfg& syscfg() { return syscfg_; }
    Crc& crc() { return crc_; }
    NucleoParts& nucleo() { return *nucleo_; }
    Usart& usart2() { return usart2_; }
    GeneralPurposeTimer& tim2() { return tim2_; }
    GeneralPurposeTimer& tim4() { return tim4_; }
    GeneralPurposeTimer& tim5() { return tim5_; }
    Adc& adc1() { return adc1_; }
    AdcCommon& adc_common() { return adc_common_; }
    DmaController& dma2() { return dma2_; }
    Dbgmcu& dbgmcu() { return dbgmcu_; }
    // A watchdog asks for a system reset: the board's reset path answers it (until one is
    // wired, the request stops a strict run naming it).
    void on_system_reset_request(std::function<void(ResetCause)> fn) { reset_request_ = std::move(fn); }

    const SystemMemory& system_memory() const { return system_memory_; }
    RegisterBlock& block(BlockId b);
    const RegisterBlock& block(BlockId b) const { return const_cast<PeripheralSet*>(this)->block(b); }

private:
    enum class Origin { Cpu, Dma, Debugger };
    class DmaBus;
    using AccessKey = std::tuple<std::uint32_t, std::uint32_t, unsigned, bool, bool>;

    bool access(std::uint32_t addr, unsigned size, bool write, std::uint32_t& value, Origin origin);
    bool system_memory_access(std::uint32_t addr, unsigned size, bool write, std::uint32_t& value, Origin origin);
    bool bit_band_access(std::uint32_t addr, unsigned size, bool write, std::uint32_t& value, Origin origin);
    bool unanswered(std::uint32_t addr, unsigned size, bool write, std::uint32_t& value, Origin origin);
    bool unclocked_access(const BlockInfo& b, std::uint32_t addr, unsigned size, bool write, std::uint32_t& value,
                          Origin origin);
    bool unsupported_width(const BlockInfo& b, const DeclaredRegister& r, std::uint32_t addr, unsigned size, bool write,
                           std::uint32_t& value);
    // Adds the access to the list (or counts it again); true when it is new.
    bool record(std::vector<UnclaimedAccess>& list, std::map<AccessKey, std::size_t>& index, std::uint32_t addr,
                unsigned size, bool write, std::uint32_t value, Origin origin, std::string reg = {},
                std::string note = {});
    std::string what_accessed(std::uint32_t addr, unsigned size, bool write, Origin origin) const;
    void clock_enabled(const BlockInfo& b);
    Cycle enable_delay(const BlockInfo& b) const;
    void note_unmodelled(const char* peripheral, const std::string& feature);
    // A configuration that is a fault on the chip: listed, and a strict run stops on it.
    void note_misconfigured(const char* peripheral, const std::string& what);
    bool unmodelled_access(const char* block, const std::string& what);
    void apply_clock_gates();
    // restored: wire the routed_trigger_ just restored, leaving the timers as they stand.
    void route_adc_trigger(bool restored = false);
    void serial_tx(std::uint8_t byte, Cycle when);
    bool pin_is_usart2(unsigned pin) const;
    void wire_pins();
    // The pin of EXTI line 0..15 as SYSCFG routes it, and the line's input level from it.
    std::optional<PinId> exti_pin(unsigned line) const;
    void route_exti_lines(Cycle when);
    double adc_channel_volts(unsigned channel, Cycle t);
    template <class Ar>
    void state(Ar& ar);
    std::uint32_t pc() const { return pc_ ? pc_() : 0; }

    Scheduler& sched_;
    PeripheralOptions opts_;
    Rcc rcc_;
    Pwr pwr_;
    FlashInterface flash_;
    Gpio gpioa_;
    Gpio gpiob_;
    Gpio gpioc_;
    Gpio gpiod_;
    Gpio gpioe_;
    Gpio gpioh_;
    Syscfg syscfg_;
    Exti exti_;
    Crc crc_;
    std::array<Gpio*, kPortSlots> ports_{&gpioa_, &gpiob_, &gpioc_, &gpiod_, &gpioe_, nullptr, nullptr, &gpioh_};
    std::unique_ptr<Pins> pins_;
    std::unique_ptr<NucleoParts> nucleo_;
    Usart usart2_;
    GeneralPurposeTimer tim2_;
    GeneralPurposeTimer tim4_;
    GeneralPurposeTimer tim5_;
    Adc adc1_;
    AdcCommon adc_common_;
    std::unique_ptr<DmaBus> dma_bus_;
    DmaController dma2_;
    Dbgmcu dbgmcu_;
    SystemMemory system_memory_;
    std::unique_ptr<SerialLine> line_;
    // The models by BlockId, in the enumeration's order.
    std::array<RegisterBlock*, kAddressMap.size()> by_id_{
        &tim2_,   &tim4_,   &tim5_, &usart2_, &pwr_,   &adc1_,  &adc_common_, &gpioa_, &rcc_,   &flash_,
        &dma2_,   &dbgmcu_, &syscfg_, &exti_, &gpiob_, &gpioc_, &gpiod_,      &gpioe_, &gpioh_, &crc_,
    };
    static_assert(static_cast<std::size_t>(BlockId::Crc) + 1 == kAddressMap.size(), "one model per BlockId");

    std::function<std::uint32_t()> pc_;
    std::function<void(const std::string&)> strict_violation_;
    std::function<void(ResetCause)> reset_request_;
    std::function<void(std::uint8_t, Cycle)> on_tx_;
    TraceFn trace_;
    bool peeking_ = false;  // a peek is being served: nothing is reported
    int routed_trigger_ = -1;

    MemoryPort& memory_;
    std::uint32_t stored_sectors_ = 0;  // sectors put back from the flash store
    bool flash_dirty_ = false;
    std::uint64_t bytes_sent_ = 0;
    std::uint64_t frames_off_pin_ = 0;
    std::vector<UnclaimedAccess> unclaimed_;
    std::vector<UnclaimedAccess> unclocked_;
    std::map<AccessKey, std::size_t> unclaimed_index_;
    // The block the last access found: the firmware mostly touches one block several times
    // in a row, and the map is fixed, so it is checked before the search.
    mutable const BlockInfo* last_block_ = nullptr;
    const BlockInfo* find_block(std::uint32_t addr) const
    {
        if (last_block_ != nullptr && addr - last_block_->base < last_block_->size) {
            return last_block_;
        }
        const BlockInfo* b = block_at(addr);
        if (b != nullptr) {
            last_block_ = b;
        }
        return b;
    }
    std::map<AccessKey, std::size_t> unclocked_index_;
    std::vector<UnclaimedAccess> unsupported_;
    std::map<AccessKey, std::size_t> unsupported_index_;
    // Per block of the address map: the cycle of the write that last set its RCC enable bit,
    // and the last cycle of the window in which it does not answer yet (kNever: none open).
    std::array<Cycle, kAddressMap.size()> enabled_at_{};
    std::array<Cycle, kAddressMap.size()> clock_window_end_{};
    static std::size_t map_index(const BlockInfo& b) { return static_cast<std::size_t>(&b - kAddressMap.data()); }
    // The block's clock was enabled so lately that it does not answer yet.
    bool in_enable_window(const BlockInfo& b) const { return sched_.now() < clock_window_end_[map_index(b)]; }
    Origin accessing_ = Origin::Cpu;  // who makes the access being served
    std::vector<UnmodelledUse> unmodelled_;
    std::set<std::pair<std::string, std::string>> unmodelled_seen_;
};

}  // namespace f401emu

namespace f401emu {

template <class Ar>
void archive(Ar& ar, UnclaimedAccess& a)
{
    ar(a.addr, a.pc, a.size, a.write, a.value, a.when, a.count, a.by_dma, a.reg, a.note);
}

template <class Ar>
void archive(Ar& ar, UnmodelledUse& u)
{
    ar(u.peripheral, u.feature, u.pc, u.when);
}

}  // namespace f401emu

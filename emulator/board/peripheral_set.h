// The STM32F401RE's peripherals on the emulated board: every model at its address (see
// address_map.h), the RCC's clock gates, resets and clocks applied to them, and the signals
// between them: TIM2/TIM4/TIM5 compare and trigger outputs into ADC1's external trigger,
// ADC1's DMA request into DMA2 streams 0 and 4 (channel 0), PA0 into ADC1 channel 0, and
// USART2 on PA2/PA3. It answers every bus access outside memory, from the CPU, from the DMA
// and from a debugger, and records what no register answers. DMA1 and DMA2 take each
// block's requests by the chip's request tables; USART1 and USART6 have wires of their own.
#pragma once

#include "access_report.h"
#include "address_map.h"
#include "dma_requests.h"
#include "nucleo_parts.h"
#include "pins.h"
#include "serial_line.h"
#include "sim/state_archive.h"
#include "unmodelled_blocks.h"

#include "devices/device_file.h"
#include "periph/adc.h"
#include "periph/advanced_timer.h"
#include "periph/crc.h"
#include "periph/dbgmcu.h"
#include "periph/dma.h"
#include "periph/exti.h"
#include "periph/flash_interface.h"
#include "periph/general_purpose_timer.h"
#include "periph/gpio.h"
#include "periph/i2c.h"
#include "periph/iwdg.h"
#include "periph/pwr.h"
#include "periph/rcc.h"
#include "periph/rtc.h"
#include "periph/spi.h"
#include "periph/syscfg.h"
#include "periph/system_memory.h"
#include "periph/usart.h"
#include "periph/wwdg.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <span>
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
    HseClock hse{};             // what drives OSC_IN: the ST-LINK's 8 MHz clock by default
    std::string flash_store{};  // --flash-store FILE: the flash the firmware programmed, kept across runs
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
    bool take_bus_error() override;
    bool flash_store_routed() const override { return true; }
    void flash_store(std::uint32_t addr, unsigned size, std::uint32_t value) override;
    bool mmio_peek(std::uint32_t addr, unsigned size, std::uint32_t& value) override;
    bool mmio_unmodelled(std::uint32_t addr, unsigned size, bool write, std::uint32_t& value, const char* block,
                         const std::string& what) override;

    // The bus as DMA2 sees it.
    BusMaster& dma_bus();
    // A peripheral's DMA request by its name ("USART2_TX", "SPI1_RX"): to every stream and
    // channel the chip's request tables give it (board/dma_requests.h).
    void dma_request(std::string_view request, bool level, Cycle when);
    // The same for routes looked up once, when the block is wired (dma_routes_of()).
    void dma_request(std::span<const DmaRoute> routes, bool level, Cycle when);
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
    // USART1 (PA9 TX, PA10 RX, AF7) and USART6 (PA11 TX, PA12 RX, AF8), each with its own
    // wire: n is 1 or 6 (2 is the line above).
    void on_usart_tx(unsigned n, std::function<void(std::uint8_t, Cycle)> fn);
    // The devices on the SPI and I2C buses (see devices/device_file.h); without any, an
    // address nobody answers is not acknowledged and SPI reads the pulled-up MISO (0xFF).
    void attach_devices(DescribedDevices devices);
    // Each device that keeps its contents in a file writes it now; the errors, one a device.
    std::vector<std::string> save_devices();
    const DescribedDevices& devices() const { return devices_; }
    void queue_usart_rx(unsigned n, Cycle not_before, std::string_view bytes);
    std::size_t usart_rx_pending(unsigned n) const;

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
    Usart& usart1() { return usart1_; }
    Usart& usart6() { return usart6_; }
    DmaController& dma1() { return dma1_; }
    Spi& spi(unsigned n) { return *spis_[n - 1]; }
    I2c& i2c(unsigned n) { return *i2cs_[n - 1]; }
    GeneralPurposeTimer& tim2() { return tim2_; }
    GeneralPurposeTimer& tim4() { return tim4_; }
    GeneralPurposeTimer& tim5() { return tim5_; }
    AdvancedTimer& tim1() { return tim1_; }
    GeneralPurposeTimer& tim3() { return tim3_; }
    GeneralPurposeTimer9To11& tim9() { return tim9_; }
    GeneralPurposeTimer9To11& tim10() { return tim10_; }
    GeneralPurposeTimer9To11& tim11() { return tim11_; }
    // Every timer of the chip, TIM1 to TIM11 in the order of their numbers.
    std::array<Timer*, 8> timers() { return {&tim1_, &tim2_, &tim3_, &tim4_, &tim5_, &tim9_, &tim10_, &tim11_}; }
    Adc& adc1() { return adc1_; }
    AdcCommon& adc_common() { return adc_common_; }
    DmaController& dma2() { return dma2_; }
    Dbgmcu& dbgmcu() { return dbgmcu_; }
    Iwdg& iwdg() { return iwdg_; }
    Wwdg& wwdg() { return wwdg_; }
    Rtc& rtc() { return rtc_; }

    // A watchdog asks for a system reset: the board's reset path answers it (until one is
    // wired, the request stops a strict run naming it).
    void on_system_reset_request(std::function<void(ResetCause)> fn) { reset_request_ = std::move(fn); }

    const SystemMemory& system_memory() const { return system_memory_; }
    RegisterBlock& block(BlockId b);
    const RegisterBlock& block(BlockId b) const { return const_cast<PeripheralSet*>(this)->block(b); }

private:
    enum class Origin { Cpu, Dma, Debugger };
    // The timers' DMA request lines, by the request tables, and their acknowledge by the
    // stream's access.
    Timer* timer_of(BlockId id);
    void timer_dma_lines(Timer& t, Cycle when);
    void timer_dma_acknowledge(Timer& t, std::uint32_t addr);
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
    bool usart_tx_pin(unsigned n) const;
    bool usart_pins_connected(unsigned n) const;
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
    bool bus_error_ = false;  // the last write was answered with a bus error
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
    Usart usart1_;
    Usart usart6_;
    Spi spi1_, spi2_, spi3_, spi4_;
    I2c i2c1_, i2c2_, i2c3_;
    std::array<Spi*, 4> spis_{&spi1_, &spi2_, &spi3_, &spi4_};
    std::array<I2c*, 3> i2cs_{&i2c1_, &i2c2_, &i2c3_};
    DescribedDevices devices_;
    std::vector<bool> selected_;  // per SPI device: its chip select is active
    void update_chip_selects(Cycle when);
    SpiDevice* selected_device(unsigned spi) const;
    void dma_stream_event(unsigned controller, unsigned stream, unsigned channel, bool complete);
    TraceFn bus_trace_;
    GeneralPurposeTimer tim2_;
    GeneralPurposeTimer tim4_;
    GeneralPurposeTimer tim5_;
    // The lines TIM1 shares with TIM9, TIM10 and TIM11 (break, update, trigger/commutation).
    std::array<SharedInterruptLine, 3> tim1_shared_lines_;
    AdvancedTimer tim1_;
    GeneralPurposeTimer tim3_;
    GeneralPurposeTimer9To11 tim9_;
    GeneralPurposeTimer9To11 tim10_;
    GeneralPurposeTimer9To11 tim11_;
    Adc adc1_;
    AdcCommon adc_common_;
    std::unique_ptr<DmaBus> dma_bus_;
    std::unique_ptr<DmaBus> dma1_bus_;
    DmaController dma1_;
    DmaController dma2_;
    Dbgmcu dbgmcu_;
    Iwdg iwdg_;
    Wwdg wwdg_;
    Rtc rtc_;
    SystemMemory system_memory_;
    std::unique_ptr<SerialLine> line_;
    std::unique_ptr<SerialLine> line1_;
    std::unique_ptr<SerialLine> line6_;
    std::function<void(std::uint8_t, Cycle)> on_tx1_, on_tx6_;
    // The models by BlockId, in the enumeration's order.
    std::array<RegisterBlock*, kAddressMap.size()> by_id_{
        &tim2_,   &tim4_,   &tim5_,   &usart2_, &pwr_,   &adc1_,  &adc_common_, &gpioa_, &rcc_,   &flash_,
        &dma2_,   &dbgmcu_, &syscfg_, &exti_,   &gpiob_, &gpioc_, &gpiod_,      &gpioe_, &gpioh_, &crc_,
        &usart1_, &usart6_, &dma1_,   &spi1_,   &spi2_,  &spi3_,  &spi4_,       &i2c1_,  &i2c2_,  &i2c3_,
        &tim1_,   &tim3_,   &tim9_,   &tim10_,  &tim11_, &rtc_,   &wwdg_,       &iwdg_,
    };
    static_assert(static_cast<std::size_t>(BlockId::Iwdg) + 1 == kAddressMap.size(), "one model per BlockId");
    const char* dma_name_ = "DMA2";  // the controller whose access is being served
    unsigned dma_access_cycles(std::uint32_t addr) const;
    void update_dma_clocks();
    struct DmaClocks {
        std::uint64_t hclk = 16'000'000;
        unsigned apb1 = 2, apb2 = 2;  // HCLK cycles of an access behind each bridge
    } dma_clocks_;
    std::function<void(ResetCause)> reset_request_;
    void request_system_reset(const char* block, ResetCause cause);
    void check_voltage_scale(std::uint64_t hclk);
    void exti_input(int line, bool level, Cycle when);

    std::function<std::uint32_t()> pc_;
    std::function<void(const std::string&)> strict_violation_;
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
    // The register the processor read last, as found: a polling loop reads one status
    // register pass after pass. Only plain cases are kept (a declared register of a block
    // other than the RCC, at a width it takes); the clock gate is checked at every read.
    struct LastRead {
        std::uint32_t addr = 0;
        unsigned size = 0;
        const BlockInfo* block = nullptr;
        RegisterBlock* model = nullptr;
        const DeclaredRegister* reg = nullptr;
    };
    LastRead last_read_;
    bool peek_register_at(const BlockInfo& b, RegisterBlock& model, const DeclaredRegister* r, std::uint32_t addr,
                          unsigned size, std::uint32_t& value);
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

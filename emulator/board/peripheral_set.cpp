#include "peripheral_set.h"
#include "dma_requests.h"
#include "flash_store.h"
#include "sim/hex.h"
#include "sim/time_units.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace f401emu {

namespace {

constexpr unsigned kUsart2AlternateFunction = 7;
constexpr unsigned kTxPin = 2;  // PA2
constexpr unsigned kRxPin = 3;  // PA3
// USART1 on PA9/PA10 (AF7), USART6 on PA11/PA12 (AF8).
constexpr unsigned kUsart1AlternateFunction = 7;
constexpr unsigned kUsart1TxPin = 9;
constexpr unsigned kUsart1RxPin = 10;
constexpr unsigned kUsart6AlternateFunction = 8;
constexpr unsigned kUsart6TxPin = 11;
constexpr unsigned kUsart6RxPin = 12;

// The buses as a DMA port reaches them: APB1 and APB2 behind their bridges, the AHB1
// peripherals, and memory.
constexpr std::uint32_t kApb1Base = 0x40000000, kApb1End = 0x40008000;
constexpr std::uint32_t kApb2Base = 0x40010000, kApb2End = 0x40018000;
constexpr std::uint32_t kAhb1Base = 0x40020000, kAhb1End = 0x40080000;

// Flash as bus masters see it: read-only, also at 0 through the boot alias.
constexpr std::uint32_t kFlashBase = 0x08000000;
constexpr std::uint32_t kFlashSize = 0x00080000;

bool in_flash(std::uint32_t addr) { return addr - kFlashBase < kFlashSize || addr < kFlashSize; }
bool in_peripheral_region(std::uint32_t addr) { return addr >= kPeripheralRegionBase && addr < kPeripheralRegionEnd; }

IrqLine line_of(InterruptLines& irqs, BlockId b) { return {&irqs, block_info(b).irqs[0]}; }

// A timer's DMA request by the name the chip's request tables give it ("TIM2_UP", "TIM1_CH3").
std::string timer_request_name(const Timer& t, Timer::DmaRequest r)
{
    static constexpr const char* kSuffix[] = {"UP", "CH1", "CH2", "CH3", "CH4", "COM", "TRIG"};
    return std::string(t.name()) + "_" + kSuffix[static_cast<unsigned>(r)];
}
constexpr unsigned kTimerRequests = 7;

}  // namespace

class PeripheralSet::DmaBus final : public BusMaster {
public:
    DmaBus(PeripheralSet& set, MemoryPort& memory, const char* name) : set_(set), memory_(memory), name_(name) {}

    bool bus_read(std::uint32_t addr, unsigned size, std::uint32_t& value) override
    {
        if (in_peripheral_region(addr) || SystemMemory::holds(addr)) {
            set_.dma_name_ = name_;
            return set_.access(addr, size, false, value, Origin::Dma);
        }
        std::uint8_t bytes[4] = {};
        if (size > 4 || !memory_.read_memory(addr, bytes, size)) {
            return false;
        }
        value = 0;
        for (unsigned i = 0; i < size; ++i) {
            value |= std::uint32_t{bytes[i]} << (8 * i);
        }
        return true;
    }

    bool bus_write(std::uint32_t addr, unsigned size, std::uint32_t value) override
    {
        if (in_peripheral_region(addr) || SystemMemory::holds(addr)) {
            set_.dma_name_ = name_;
            return set_.access(addr, size, true, value, Origin::Dma);
        }
        if (in_flash(addr) || size > 4) {
            return false;  // flash is written only through its programming interface
        }
        std::uint8_t bytes[4];
        for (unsigned i = 0; i < size; ++i) {
            bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
        }
        return memory_.write_memory(addr, bytes, size);
    }

private:
    PeripheralSet& set_;
    MemoryPort& memory_;
    const char* name_;
};

// HCLK cycles of one DMA access: a memory or AHB1 access takes one cycle and an AHB
// peripheral's register one more; behind an APB bridge, one AHB cycle plus a cycle of that
// APB's clock.
unsigned PeripheralSet::dma_access_cycles(std::uint32_t addr) const
{
    if (addr >= kApb1Base && addr < kApb1End) {
        return dma_clocks_.apb1;
    }
    if (addr >= kApb2Base && addr < kApb2End) {
        return dma_clocks_.apb2;
    }
    if (addr >= kAhb1Base && addr < kAhb1End) {
        return 2;
    }
    return 1;
}

// The clocks the DMA controllers charge their items by, worked out again whenever the RCC
// changes one (the bus's accesses ask for them at every item).
void PeripheralSet::update_dma_clocks()
{
    const std::uint64_t hclk = rcc_.hclk_hz();
    auto apb = [&](std::uint64_t pclk) {
        return 1 + static_cast<unsigned>(pclk != 0 && hclk != 0 ? std::max<std::uint64_t>(1, hclk / pclk) : 1);
    };
    dma_clocks_ = {hclk, apb(rcc_.pclk1_hz()), apb(rcc_.pclk2_hz())};
}

void PeripheralSet::dma_request(std::string_view request, bool level, Cycle when)
{
    dma_request(dma_routes_of(request), level, when);
}

void PeripheralSet::dma_request(std::span<const DmaRoute> routes, bool level, Cycle when)
{
    for (const DmaRoute& r : routes) {
        (r.controller == 1 ? dma1_ : dma2_).set_request(r.stream, r.channel, level, when);
    }
}

void PeripheralSet::attach_devices(DescribedDevices devices)
{
    devices_ = std::move(devices);
    selected_.assign(devices_.spi.size(), false);
    update_chip_selects(sched_.now());
}

std::vector<std::string> PeripheralSet::save_devices()
{
    std::vector<std::string> errors;
    auto keep = [&](auto& device) {
        const std::string e = device->save();
        if (!e.empty()) {
            errors.push_back(device->name() + ": " + e);
        }
    };
    for (auto& d : devices_.i2c) {
        keep(d.device);
    }
    for (auto& d : devices_.spi) {
        keep(d.device);
    }
    return errors;
}

// A chip select on a pin is active while the pin is an output at low level; on "NSS", while
// the SPI's NSS output is low.
void PeripheralSet::update_chip_selects(Cycle when)
{
    for (std::size_t i = 0; i < devices_.spi.size(); ++i) {
        const auto& d = devices_.spi[i];
        bool active = false;
        if (d.cs == "NSS") {
            SignalOut* nss = spis_[d.bus - 1]->output("SPI" + std::to_string(d.bus) + "_NSS");
            active = nss != nullptr && !nss->level();
        } else {
            const unsigned port = static_cast<unsigned>(d.cs[1] - 'A');
            const unsigned pin = static_cast<unsigned>(std::stoi(d.cs.substr(2)));
            active = ports_[port] != nullptr && ports_[port]->mode(pin) == Gpio::Mode::Output &&
                     !pins_->level({static_cast<std::uint8_t>(port), static_cast<std::uint8_t>(pin)});
        }
        if (active != selected_[i]) {
            selected_[i] = active;
            d.device->select(active, when);
        }
    }
}

SpiDevice* PeripheralSet::selected_device(unsigned spi) const
{
    for (std::size_t i = 0; i < devices_.spi.size(); ++i) {
        if (devices_.spi[i].bus == spi && selected_[i]) {
            return devices_.spi[i].device.get();
        }
    }
    return nullptr;
}

// The end of a DMA block, or its last item coming, as the requesting block needs to know:
// an SPI sends its CRC after the last item it was given, an I2C receiver NACKs the byte after
// the DMA's EOT-1.
void PeripheralSet::dma_stream_event(unsigned controller, unsigned stream, unsigned channel, bool complete)
{
    for (const DmaRoute& r : dma_routes()) {
        if (r.controller != controller || r.stream != stream || r.channel != channel) {
            continue;
        }
        const std::string_view name = r.request;
        if (complete && name.starts_with("SPI") && name.ends_with("_TX")) {
            spis_[static_cast<unsigned>(name[3] - '1')]->dma_transmit_complete();
        } else if (!complete && name.starts_with("I2C") && name.ends_with("_RX")) {
            i2cs_[static_cast<unsigned>(name[3] - '1')]->dma_last_but_one();
        }
    }
}

void PeripheralSet::on_usart_tx(unsigned n, std::function<void(std::uint8_t, Cycle)> fn)
{
    (n == 1 ? on_tx1_ : on_tx6_) = std::move(fn);
}

void PeripheralSet::queue_usart_rx(unsigned n, Cycle not_before, std::string_view bytes)
{
    (n == 1 ? line1_ : n == 6 ? line6_ : line_)->queue(not_before, bytes);
}

std::size_t PeripheralSet::usart_rx_pending(unsigned n) const
{
    return (n == 1 ? line1_ : n == 6 ? line6_ : line_)->pending();
}

PeripheralSet::PeripheralSet(Scheduler& sched, InterruptLines& irqs, MemoryPort& memory, PeripheralOptions opts)
    : sched_(sched),
      opts_(opts),
      rcc_(sched, line_of(irqs, BlockId::Rcc), opts.fault, opts.hse),
      pwr_([this] { return rcc_.pll_ready(); }),
      flash_(sched, line_of(irqs, BlockId::Flash),
             FlashPort{
                 [&memory](std::uint32_t a, void* out, std::size_t n) { return memory.read_memory(a, out, n); },
                 [&memory](std::uint32_t a, const void* in, std::size_t n) { return memory.write_memory(a, in, n); }}),
      gpioa_("GPIOA", Gpio::Port::A),
      gpiob_("GPIOB", Gpio::Port::B),
      gpioc_("GPIOC", Gpio::Port::C),
      gpiod_("GPIOD", Gpio::Port::D),
      gpioe_("GPIOE", Gpio::Port::E),
      gpioh_("GPIOH", Gpio::Port::H),
      exti_("EXTI", sched, &irqs),
      pins_(std::make_unique<Pins>(sched, ports_)),
      usart2_(
          "USART2", sched, [this] { return rcc_.pclk1_hz(); }, line_of(irqs, BlockId::Usart2)),
      usart1_(
          "USART1", sched, [this] { return rcc_.pclk2_hz(); }, line_of(irqs, BlockId::Usart1)),
      usart6_(
          "USART6", sched, [this] { return rcc_.pclk2_hz(); }, line_of(irqs, BlockId::Usart6)),
      spi1_(
          "SPI1", sched, [this] { return rcc_.pclk2_hz(); }, line_of(irqs, BlockId::Spi1)),
      spi2_(
          "SPI2", sched, [this] { return rcc_.pclk1_hz(); }, line_of(irqs, BlockId::Spi2)),
      spi3_(
          "SPI3", sched, [this] { return rcc_.pclk1_hz(); }, line_of(irqs, BlockId::Spi3)),
      spi4_(
          "SPI4", sched, [this] { return rcc_.pclk2_hz(); }, line_of(irqs, BlockId::Spi4)),
      i2c1_("I2C1", sched, [this] { return rcc_.pclk1_hz(); }, line_of(irqs, BlockId::I2c1),
            {&irqs, block_info(BlockId::I2c1).irqs[1]}),
      i2c2_("I2C2", sched, [this] { return rcc_.pclk1_hz(); }, line_of(irqs, BlockId::I2c2),
            {&irqs, block_info(BlockId::I2c2).irqs[1]}),
      i2c3_("I2C3", sched, [this] { return rcc_.pclk1_hz(); }, line_of(irqs, BlockId::I2c3),
            {&irqs, block_info(BlockId::I2c3).irqs[1]}),
      tim2_(
          "TIM2", GeneralPurposeTimer::Width::Bits32, 0x0C00, sched, [this] { return rcc_.apb1_timer_hz(); },
          line_of(irqs, BlockId::Tim2)),
      tim4_(
          "TIM4", GeneralPurposeTimer::Width::Bits16, 0, sched, [this] { return rcc_.apb1_timer_hz(); },
          line_of(irqs, BlockId::Tim4)),
      tim5_(
          "TIM5", GeneralPurposeTimer::Width::Bits32, 0x00C0, sched, [this] { return rcc_.apb1_timer_hz(); },
          line_of(irqs, BlockId::Tim5)),
      tim1_shared_lines_{SharedInterruptLine(irqs, 24), SharedInterruptLine(irqs, 25), SharedInterruptLine(irqs, 26)},
      tim1_(
          "TIM1", sched, [this] { return rcc_.apb2_timer_hz(); },
          Timer::Irqs{{&tim1_shared_lines_[0], 0},
                      {&tim1_shared_lines_[1], 0},
                      {&tim1_shared_lines_[2], 0},
                      {&irqs, block_info(BlockId::Tim1).irqs[3]}}),
      tim3_(
          "TIM3", GeneralPurposeTimer::Width::Bits16, 0, sched, [this] { return rcc_.apb1_timer_hz(); },
          line_of(irqs, BlockId::Tim3)),
      tim9_("TIM9", 2, 0, sched, [this] { return rcc_.apb2_timer_hz(); }, {&tim1_shared_lines_[0], 1}),
      tim10_("TIM10", 1, 0, sched, [this] { return rcc_.apb2_timer_hz(); }, {&tim1_shared_lines_[1], 1}),
      tim11_("TIM11", 1, 0x3, sched, [this] { return rcc_.apb2_timer_hz(); }, {&tim1_shared_lines_[2], 1}),
      adc1_(
          "ADC1", sched, [this] { return rcc_.pclk2_hz(); }, line_of(irqs, BlockId::Adc1)),
      adc_common_(adc1_),
      dma_bus_(std::make_unique<DmaBus>(*this, memory, "DMA2")),
      dma1_bus_(std::make_unique<DmaBus>(*this, memory, "DMA1")),
      // DMA1's peripheral port is wired to APB1 alone, and it has no memory-to-memory mode.
      dma1_(
          "DMA1", sched, *dma1_bus_, &irqs, block_info(BlockId::Dma1).irqs, [this] { return dma_clocks_.hclk; },
          DmaPorts{[this](std::uint32_t a) { return dma_access_cycles(a); },
                   [](std::uint32_t a) { return a >= kApb1Base && a < kApb1End; }, false}),
      dma2_(
          "DMA2", sched, *dma_bus_, &irqs, block_info(BlockId::Dma2).irqs, [this] { return dma_clocks_.hclk; },
          DmaPorts{[this](std::uint32_t a) { return dma_access_cycles(a); }, {}, true}),
      iwdg_(
          sched, [this] { return rcc_.lsi_hz(); }, [this](bool on) { rcc_.force_lsi(on); }),
      wwdg_(
          sched, [this] { return rcc_.pclk1_hz(); }, line_of(irqs, BlockId::Wwdg)),
      rtc_(
          sched, [this] { return rcc_.rtc_hz(); }, [this] { return pwr_.backup_write_enabled(); }),
      system_memory_(opts.unique_id),
      line_(std::make_unique<SerialLine>(sched, usart2_, [this] { return usart_pins_connected(2); })),
      line1_(std::make_unique<SerialLine>(sched, usart1_, [this] { return usart_pins_connected(1); })),
      line6_(std::make_unique<SerialLine>(sched, usart6_, [this] { return usart_pins_connected(6); })),
      memory_(memory)
{
    rcc_.on_enable_changed([this](Rcc::Bus bus, unsigned bit, bool on) {
        for (const BlockInfo& b : kAddressMap) {
            if (b.gated && b.bus == bus && b.enable_bit == bit) {
                block(b.id).set_clock_enabled(on);
                // A debugger's write lands long before the halted core runs on.
                if (on && accessing_ != Origin::Debugger) {
                    clock_enabled(b);
                }
            }
        }
    });
    rcc_.on_peripheral_reset([this](Rcc::Bus bus, unsigned bit) {
        for (const BlockInfo& b : kAddressMap) {
            if (b.gated && b.bus == bus && b.enable_bit == bit) {
                block(b.id).reset();
            }
        }
    });
    update_dma_clocks();
    rcc_.on_hclk_change([this](std::uint64_t, Cycle) { update_dma_clocks(); });
    rcc_.on_clocks_changed([this] {
        update_dma_clocks();
        for (Timer* t : timers()) {
            t->clock_changed();
        }
        wwdg_.clock_changed();
    });
    for (Timer* t : {static_cast<Timer*>(&tim1_), static_cast<Timer*>(&tim2_), static_cast<Timer*>(&tim3_),
                     static_cast<Timer*>(&tim4_), static_cast<Timer*>(&tim5_)}) {
        t->on_dma_request([this, t](Timer::DmaRequest, bool, Cycle when) { timer_dma_lines(*t, when); });
    }
    // The internal trigger table: each slave's ITRx is a master's TRGO (TIM9's ITR2 and ITR3
    // are TIM10's and TIM11's OC1REF).
    {
        Timer* by_name[12] = {nullptr, &tim1_,  &tim2_,  &tim3_, &tim4_,  &tim5_,
                              nullptr, nullptr, nullptr, &tim9_, &tim10_, &tim11_};
        for (Timer* slave : timers()) {
            for (unsigned n = 0; n < 4; ++n) {
                const char* src = slave->spec().itr[n];
                if (src == nullptr) {
                    continue;
                }
                const int number = std::atoi(src + 3);
                Timer* master = by_name[number];
                const bool oc = number == 10 || number == 11;
                master->connect_slave(oc ? Timer::Signal::Oc1Ref : Timer::Signal::Trgo, *slave, n);
            }
        }
    }
    rcc_.set_backup_write_enable([this] { return pwr_.backup_write_enabled(); });
    rcc_.on_misconfigured([this](const std::string& what) { note_misconfigured("RCC", what); });
    flash_.on_misconfigured([this](const std::string& what) { note_misconfigured("FLASH", what); });
    flash_.on_flash_changed([this] { flash_dirty_ = true; });
    flash_.on_bus_error([this] { bus_error_ = true; });
    flash_.set_programming_route(true);
    rcc_.on_rtc_clock_changed([this] { rtc_.clock_changed(); });
    rcc_.on_backup_domain_reset([this] { rtc_.backup_domain_reset(); });
    iwdg_.on_reset_request([this](ResetCause c) { request_system_reset("IWDG", c); });
    wwdg_.on_reset_request([this](ResetCause c) { request_system_reset("WWDG", c); });
    rtc_.on_alarm_line([this](bool level, Cycle when) { exti_input(17, level, when); });
    rtc_.on_wakeup_line([this](bool level, Cycle when) { exti_input(22, level, when); });
    rcc_.on_hclk_change([this](std::uint64_t hz, Cycle) {
        flash_.hclk_changed(hz);
        check_voltage_scale(hz);
    });

    adc1_.set_vref(opts.vref);
    for (unsigned channel = 0; channel < 16; ++channel) {
        adc1_.set_input(channel, [this, channel](Cycle t) { return adc_channel_volts(channel, t); });
    }
    adc1_.on_trigger_selection([this] { route_adc_trigger(); });
    // ADC1's request reaches channel 0 of streams 0 and 4; each serves it if CHSEL says so.
    adc1_.on_dma_request(
        [this, routes = dma_routes_of("ADC1")](bool level, Cycle when) { dma_request(routes, level, when); });
    dma2_.on_transfer_complete([this](unsigned stream, unsigned channel) {
        if ((stream == 0 || stream == 4) && channel == 0) {
            adc1_.dma_transfer_complete();
        }
        dma_stream_event(2, stream, channel, true);
    });
    dma1_.on_transfer_complete(
        [this](unsigned stream, unsigned channel) { dma_stream_event(1, stream, channel, true); });
    dma1_.on_last_but_one([this](unsigned stream, unsigned channel) { dma_stream_event(1, stream, channel, false); });
    dma2_.on_last_but_one([this](unsigned stream, unsigned channel) { dma_stream_event(2, stream, channel, false); });
    for (unsigned n = 1; n <= 4; ++n) {
        Spi& s = *spis_[n - 1];
        const auto tx = dma_routes_of("SPI" + std::to_string(n) + "_TX"),
                   rx = dma_routes_of("SPI" + std::to_string(n) + "_RX");
        s.on_dma_request(
            [this, tx, rx](bool is_tx, bool level, Cycle when) { dma_request(is_tx ? tx : rx, level, when); });
        s.set_device([this, n] { return selected_device(n); });
        s.on_nss_output([this](bool, Cycle when) { update_chip_selects(when); });
    }
    for (unsigned n = 1; n <= 3; ++n) {
        I2c& i = *i2cs_[n - 1];
        const auto tx = dma_routes_of("I2C" + std::to_string(n) + "_TX"),
                   rx = dma_routes_of("I2C" + std::to_string(n) + "_RX");
        i.on_dma_request(
            [this, tx, rx](bool is_tx, bool level, Cycle when) { dma_request(is_tx ? tx : rx, level, when); });
        i.set_devices([this, n] {
            std::vector<I2cDevice*> on_bus;
            for (const auto& d : devices_.i2c) {
                if (d.bus == n) {
                    on_bus.push_back(d.device.get());
                }
            }
            return on_bus;
        });
    }
    // The buses' lines as signals of the trace (see trace/signal_set.h), in its order.
    {
        unsigned index = 0;
        auto wire = [this](SignalOut* out, unsigned signal) {
            out->connect([this, signal](bool level, Cycle when) {
                if (bus_trace_) {
                    bus_trace_(TraceEvent::BusLine, when, (signal << 1) | (level ? 1u : 0u));
                }
            });
        };
        for (unsigned n = 1; n <= 4; ++n) {
            for (const char* pin : {"SCK", "MOSI", "MISO", "NSS"}) {
                wire(spis_[n - 1]->output("SPI" + std::to_string(n) + "_" + pin), index++);
            }
        }
        for (unsigned n = 1; n <= 3; ++n) {
            for (const char* pin : {"SCL", "SDA"}) {
                wire(i2cs_[n - 1]->output("I2C" + std::to_string(n) + "_" + pin), index++);
            }
        }
    }

    usart2_.on_tx([this](std::uint8_t byte, Cycle when) { serial_tx(byte, when); });
    usart2_.on_receiver_enabled([this] { line_->pump(); });
    usart1_.on_tx([this](std::uint8_t byte, Cycle when) {
        if (usart_tx_pin(1) && on_tx1_) {
            on_tx1_(byte, when);
        }
    });
    usart6_.on_tx([this](std::uint8_t byte, Cycle when) {
        if (usart_tx_pin(6) && on_tx6_) {
            on_tx6_(byte, when);
        }
    });
    usart1_.on_receiver_enabled([this] { line1_->pump(); });
    usart6_.on_receiver_enabled([this] { line6_->pump(); });
    usart2_.on_dma_request([this, tx = dma_routes_of("USART2_TX"), rx = dma_routes_of("USART2_RX")](
                               bool is_tx, bool level, Cycle when) { dma_request(is_tx ? tx : rx, level, when); });
    usart1_.on_dma_request([this, tx = dma_routes_of("USART1_TX"), rx = dma_routes_of("USART1_RX")](
                               bool is_tx, bool level, Cycle when) { dma_request(is_tx ? tx : rx, level, when); });
    usart6_.on_dma_request([this, tx = dma_routes_of("USART6_TX"), rx = dma_routes_of("USART6_RX")](
                               bool is_tx, bool level, Cycle when) { dma_request(is_tx ? tx : rx, level, when); });
    gpioa_.on_configuration_changed([this] {
        line_->pump();
        line1_->pump();
        line6_->pump();
    });
    wire_pins();
    // Chip selects follow their pins.
    pins_->on_change([this](PinId, bool, Cycle when) { update_chip_selects(when); });
    // The serial buses reach their wires and devices by the board's own means (the USART
    // lines, the described devices): their pins may carry them. Their levels are not yet
    // those of the pins (the trace shows the buses' lines).
    for (const char* s : {"USART1_TX", "USART1_RX", "USART1_CK", "USART6_TX", "USART6_RX", "USART6_CK", "USART2_CK"}) {
        pins_->claim_signal(s);
    }
    for (unsigned n = 1; n <= 4; ++n) {
        for (const char* pin : {"SCK", "MISO", "MOSI", "NSS"}) {
            pins_->claim_signal("SPI" + std::to_string(n) + "_" + pin);
        }
    }
    for (unsigned n = 1; n <= 3; ++n) {
        for (const char* pin : {"SCL", "SDA"}) {
            pins_->claim_signal("I2C" + std::to_string(n) + "_" + pin);
        }
    }

    for (const BlockInfo& b : kAddressMap) {
        block(b.id).on_unmodelled([this, name = b.name](const std::string& what) { note_unmodelled(name, what); });
    }
    apply_clock_gates();
}

PeripheralSet::~PeripheralSet()
{
    // What the firmware programmed is not lost when the board goes without an explicit save.
    try {
        save_flash_store();
    } catch (const std::exception&) {
        // The owner saves first and reports a failure; nothing is left to tell it here.
    }
}

// The regulator's voltage scale bounds HCLK: 60 MHz in scale 3, 84 MHz in scale 2 (the
// reset value). PWR_CR.VOS 00 and 11 are reserved.
void PeripheralSet::check_voltage_scale(std::uint64_t hclk)
{
    const unsigned vos = pwr_.voltage_scale_field();
    if (vos == 0 || vos == 3) {
        note_misconfigured("PWR", "CR VOS = " + std::to_string(vos) + " (reserved) with HCLK at " +
                                      std::to_string(hclk / 1'000'000) + " MHz");
        return;
    }
    if (vos == 1 && hclk > Rcc::kMaxScale3Hz) {
        note_misconfigured("PWR", "HCLK at " + std::to_string(hclk / 1'000'000) +
                                      " MHz in voltage scale 3 (CR VOS = 01: at most 60 MHz)");
    }
}

void PeripheralSet::request_system_reset(const char* block, ResetCause cause)
{
    if (reset_request_) {
        reset_request_(cause);
        return;
    }
    note_unmodelled(block, std::string("the ") + reset_cause_name(cause) +
                               " it requests (the board's reset path is not wired to it)");
}

// The RTC's alarm and wake-up outputs are EXTI lines 17 and 22.
void PeripheralSet::exti_input(int line, bool level, Cycle when) { exti_.set_line(line, level, when); }

void PeripheralSet::image_loaded()
{
    stored_sectors_ = 0;
    flash_dirty_ = false;
    flash_.forget_touched();
    if (opts_.flash_store.empty()) {
        return;
    }
    for (const auto& [sector, data] : load_flash_store(opts_.flash_store)) {
        const std::uint32_t base = FlashInterface::sector_base(sector);
        std::vector<std::uint8_t> now(data.size());
        memory_.read_memory(base, now.data(), now.size());
        const bool image_here = std::any_of(now.begin(), now.end(), [](std::uint8_t b) { return b != 0xFF; });
        if (!image_here) {
            memory_.write_memory(base, data.data(), data.size());
            stored_sectors_ |= 1u << sector;
        }
    }
}

void PeripheralSet::save_flash_store()
{
    if (opts_.flash_store.empty() || opts_.flash_store_read_only || !flash_dirty_) {
        return;
    }
    FlashSectors sectors;
    const std::uint32_t keep = stored_sectors_ | flash_.touched_sectors();
    for (unsigned s = 0; s < FlashInterface::kSectors; ++s) {
        if ((keep >> s) & 1u) {
            auto& data = sectors[s];
            data.resize(FlashInterface::sector_size(s));
            memory_.read_memory(FlashInterface::sector_base(s), data.data(), data.size());
        }
    }
    save_flash_store_file(opts_.flash_store, sectors);
    flash_dirty_ = false;
}

RegisterBlock& PeripheralSet::block(BlockId b) { return *by_id_[static_cast<std::size_t>(b)]; }

BusMaster& PeripheralSet::dma_bus() { return *dma_bus_; }

// The device needs a few bus cycles after the write that sets an enable bit before the block
// answers: 2 AHB cycles for a block on the AHB, 1 + the AHB/APB prescaler ratio for one on an
// APB. The board's cycle model charges every load and store 2 cycles, where the device lets
// neighbouring ones overlap and issues each a cycle sooner; so the window is counted from the
// start of the enabling store and includes the store's own 2 cycles: an access that begins no
// more than 2 + delay cycles after it is in the window (with the reset clocks: 4 cycles, so
// "store; load a literal; access the block" is caught). A read of any RCC register after the
// enable closes the windows, as on the device, where the read cannot complete before the write.
Cycle PeripheralSet::enable_delay(const BlockInfo& b) const
{
    const std::uint64_t hclk = rcc_.hclk_hz();
    if (hclk == 0) {
        return 0;
    }
    std::uint64_t ahb_cycles = 2;
    if (b.bus == Rcc::Bus::Apb1 || b.bus == Rcc::Bus::Apb2) {
        const std::uint64_t pclk = b.bus == Rcc::Bus::Apb1 ? rcc_.pclk1_hz() : rcc_.pclk2_hz();
        ahb_cycles = 1 + (pclk != 0 ? hclk / pclk : 1);
    }
    return ahb_cycles * std::max<std::uint64_t>(1, rcc_.sysclk_hz() / hclk);
}

void PeripheralSet::clock_enabled(const BlockInfo& b)
{
    constexpr Cycle kStoreCycles = 2;
    const std::size_t i = map_index(b);
    enabled_at_[i] = sched_.now();
    // The window in HCLK cycles, the last of them included.
    const std::uint64_t hclk = rcc_.hclk_hz() != 0 ? rcc_.hclk_hz() : kHsiHz;
    clock_window_end_[i] = sched_.now() + cycles_to_time(kStoreCycles + enable_delay(b), hclk) + 1;
}

void PeripheralSet::apply_clock_gates()
{
    clock_window_end_.fill(0);
    for (const BlockInfo& b : kAddressMap) {
        block(b.id).set_clock_enabled(!b.gated || rcc_.peripheral_clock_enabled(b.bus, b.enable_bit));
    }
}

void PeripheralSet::reset()
{
    rcc_.reset();
    for (const BlockInfo& b : kAddressMap) {
        if (b.id != BlockId::Rcc) {
            block(b.id).reset();
        }
    }
    apply_clock_gates();
    update_dma_clocks();
    line_->reset();
    line1_->reset();
    line6_->reset();
    route_adc_trigger();
}

void PeripheralSet::set_trace(TraceFn fn)
{
    for (const BlockInfo& b : kAddressMap) {
        block(b.id).set_trace(fn);
    }
    // The GPIO model keeps no clock: its changes happen at the access, now. Only GPIOA's
    // output latch is traced as such (PA5); every pin's level is traced by the board.
    for (Gpio* g : ports_) {
        if (g != nullptr) {
            g->set_trace(nullptr);
        }
    }
    if (fn) {
        gpioa_.set_trace([fn, this](TraceEvent ev, Cycle, std::uint32_t arg) { fn(ev, sched_.now(), arg); });
    }
    trace_ = fn;
    bus_trace_ = fn;
    // The trace's USART and DMA events are USART2's and DMA2's (the signals of the dump).
    usart1_.set_trace({});
    usart6_.set_trace({});
    dma1_.set_trace({});
    line_->set_trace(std::move(fn));
}

void PeripheralSet::set_analog_source(std::function<double(Cycle)> volts)
{
    // Any function of time: while its edges are watched it is looked at every 10 us.
    pins_->set_source({kPortA, 0}, PinSource{std::move(volts), [](Cycle t) { return t + from_us(10); }});
}

// ADC1's inputs 0..15 are PA0..PA7, PB0, PB1 and PC0..PC5. A pin the chip drives carries its
// own level whatever is connected to it; PA0 with no source given sits at mid-supply.
double PeripheralSet::adc_channel_volts(unsigned channel, Cycle t)
{
    static constexpr PinId kChannelPins[16] = {
        {kPortA, 0}, {kPortA, 1}, {kPortA, 2}, {kPortA, 3}, {kPortA, 4}, {kPortA, 5}, {kPortA, 6}, {kPortA, 7},
        {kPortB, 0}, {kPortB, 1}, {kPortC, 0}, {kPortC, 1}, {kPortC, 2}, {kPortC, 3}, {kPortC, 4}, {kPortC, 5},
    };
    const PinId pin = kChannelPins[channel];
    if (const auto v = pins_->volts(pin, t)) {
        return *v;
    }
    if (channel == 0) {
        return kDefaultAnalogInput;
    }
    note_unmodelled("ADC1", "a conversion of " + pin.name() + " (channel " + std::to_string(channel) +
                                ") with nothing driving the pin (give it a source: --pin " + pin.name() + "=...)");
    return 0.0;
}

std::optional<PinId> PeripheralSet::exti_pin(unsigned line) const
{
    const int port = syscfg_.exti_port(line);
    if (port < 0 || ports_[static_cast<unsigned>(port)] == nullptr) {
        return std::nullopt;
    }
    return PinId{static_cast<std::uint8_t>(port), static_cast<std::uint8_t>(line)};
}

// Each of EXTI lines 0..15 follows the Schmitt trigger of the pin SYSCFG selects for it (off,
// so low, in analogue mode); a change of the selection is a change of the line's input.
void PeripheralSet::route_exti_lines(Cycle when)
{
    for (unsigned line = 0; line < 16; ++line) {
        const auto pin = exti_pin(line);
        const bool level = pin && ports_[pin->port]->mode(pin->pin) != Gpio::Mode::Analog && pins_->level(*pin);
        exti_.set_line(static_cast<int>(line), level, when);
    }
}

void PeripheralSet::wire_pins()
{
    for (unsigned port = 0; port < kPortSlots; ++port) {
        Gpio* g = ports_[port];
        if (g == nullptr) {
            continue;
        }
        g->set_pins_stable([this, port] { return pins_->port_stable(port); });
        g->set_pin_levels([this, port, g] {
            // A debugger's look and a peek report nothing.
            const bool quiet = peeking_ || accessing_ == Origin::Debugger;
            const std::string unserved = quiet ? std::string() : pins_->unserved_alternate_functions(port);
            if (!unserved.empty()) {
                note_unmodelled(g->name(),
                                "IDR with a pin on an alternate function of a block the board does not "
                                "model: " +
                                    unserved);
            }
            return pins_->port_levels(port);
        });
        g->on_pins_changed([this, port] {
            pins_->port_changed(port);
            route_exti_lines(sched_.now());
        });
    }
    pins_->on_change([this](PinId pin, bool level, Cycle when) {
        const auto routed = exti_pin(pin.pin);
        if (routed && *routed == pin) {
            exti_.set_line(pin.pin, level && ports_[pin.port]->mode(pin.pin) != Gpio::Mode::Analog, when);
        }
        if (trace_) {
            trace_(TraceEvent::PinLevel, when, PinLevelArg::pack(pin.port, pin.pin, level));
        }
    });
    pins_->set_edge_watch([this](PinId pin) {
        const auto routed = exti_pin(pin.pin);
        return routed && *routed == pin && (exti_.watched_lines() & bit(pin.pin).mask()) != 0;
    });
    exti_.on_configuration_changed([this] { pins_->watch_changed(); });
    syscfg_.on_routing_changed([this] {
        route_exti_lines(sched_.now());
        pins_->watch_changed();
    });

    // The debug port's pins serve the ST-LINK; USART2 reaches PA2/PA3 through the serial line.
    for (const char* s : {"JTMS-SWDIO", "JTCK-SWCLK", "JTDI", "JTDO-SWO", "NJTRST", "USART2_TX", "USART2_RX"}) {
        pins_->claim_signal(s);
    }
    // The ST-LINK's UART holds both lines high while idle.
    pins_->drive({kPortA, kTxPin}, true);
    pins_->drive({kPortA, kRxPin}, true);
    nucleo_ = std::make_unique<NucleoParts>(*pins_);

    // Every timer's channels, complementary outputs, ETR and BKIN, by their datasheet names.
    for (Timer* t : timers()) {
        for (const std::string& name : t->output_names()) {
            pins_->connect_signal(name, *t->output(name));
            pins_->connect_output_enable(name, *t->output_enable(name));
        }
        for (const std::string& name : t->input_names()) {
            pins_->on_signal_input(name, [t, name](bool level, Cycle when) { t->set_input(name, level, when); });
        }
    }
}

bool PeripheralSet::pin_is_usart2(unsigned pin) const
{
    return gpioa_.mode(pin) == Gpio::Mode::Alternate && gpioa_.alternate_function(pin) == kUsart2AlternateFunction;
}

namespace {
struct UsartPins {
    unsigned af, tx, rx;
};
UsartPins usart_pins(unsigned n)
{
    return n == 1   ? UsartPins{kUsart1AlternateFunction, kUsart1TxPin, kUsart1RxPin}
           : n == 6 ? UsartPins{kUsart6AlternateFunction, kUsart6TxPin, kUsart6RxPin}
                    : UsartPins{kUsart2AlternateFunction, kTxPin, kRxPin};
}
}  // namespace

bool PeripheralSet::usart_tx_pin(unsigned n) const
{
    const UsartPins p = usart_pins(n);
    return gpioa_.mode(p.tx) == Gpio::Mode::Alternate && gpioa_.alternate_function(p.tx) == p.af;
}

// The receive wire reaches the USART on its RX pin, or in half-duplex on its TX pin.
bool PeripheralSet::usart_pins_connected(unsigned n) const
{
    const UsartPins p = usart_pins(n);
    const Usart& u = n == 1 ? usart1_ : n == 6 ? usart6_ : usart2_;
    const unsigned pin = u.half_duplex() ? p.tx : p.rx;
    return gpioa_.mode(pin) == Gpio::Mode::Alternate && gpioa_.alternate_function(pin) == p.af;
}

void PeripheralSet::serial_tx(std::uint8_t byte, Cycle when)
{
    if (!pin_is_usart2(kTxPin)) {
        ++frames_off_pin_;
        return;
    }
    ++bytes_sent_;
    if (on_tx_) {
        on_tx_(byte, when);
    }
}

template <class Ar>
void PeripheralSet::state(Ar& ar)
{
    rcc_.state(ar);
    pwr_.state(ar);
    flash_.state(ar);
    gpioa_.state(ar);
    gpiob_.state(ar);
    gpioc_.state(ar);
    gpiod_.state(ar);
    gpioe_.state(ar);
    gpioh_.state(ar);
    syscfg_.state(ar);
    exti_.state(ar);
    crc_.state(ar);
    pins_->state(ar);
    nucleo_->state(ar);
    usart2_.state(ar);
    usart1_.state(ar);
    usart6_.state(ar);
    for (Spi* sp : spis_) {
        sp->state(ar);
    }
    for (I2c* i : i2cs_) {
        i->state(ar);
    }
    ar(selected_);
    tim2_.state(ar);
    tim4_.state(ar);
    tim5_.state(ar);
    tim1_.state(ar);
    tim3_.state(ar);
    tim9_.state(ar);
    tim10_.state(ar);
    tim11_.state(ar);
    for (SharedInterruptLine& l : tim1_shared_lines_) {
        l.state(ar);
    }
    adc1_.state(ar);
    adc_common_.state(ar);
    dma1_.state(ar);
    dma2_.state(ar);
    dbgmcu_.state(ar);
    iwdg_.state(ar);
    wwdg_.state(ar);
    rtc_.state(ar);
    line_->state(ar);
    line1_->state(ar);
    line6_->state(ar);
    ar(routed_trigger_, bytes_sent_, frames_off_pin_, unclaimed_, unclocked_, unclaimed_index_, last_block_,
       unclocked_index_, unsupported_, unsupported_index_, enabled_at_, clock_window_end_, accessing_, unmodelled_,
       unmodelled_seen_);
}

void PeripheralSet::save_state(std::vector<std::uint8_t>& out)
{
    out.clear();
    StateSaver saver(out);
    state(saver);
}

void PeripheralSet::restore_state(const std::vector<std::uint8_t>& in)
{
    StateLoader loader(in);
    state(loader);
    if (!loader.done()) {
        throw std::logic_error("the peripherals' saved state has bytes left over");
    }
    update_dma_clocks();
    // The ADC's trigger input hangs on a timer's output as the restored selection says;
    // the timers' events were saved with that wiring, so it is set without touching them.
    route_adc_trigger(true);
}

void PeripheralSet::route_adc_trigger(bool restored)
{
    const int selected = restored ? routed_trigger_ : adc1_.armed_trigger();
    if (selected == routed_trigger_ && !restored) {
        return;
    }
    using Signal = Timer::Signal;
    struct Route {
        int extsel;
        Timer* timer;
        Signal signal;
    };
    const Route routes[] = {
        {Adc::Tim1Cc1, &tim1_, Signal::Oc1Ref}, {Adc::Tim1Cc2, &tim1_, Signal::Oc2Ref},
        {Adc::Tim1Cc3, &tim1_, Signal::Oc3Ref}, {Adc::Tim3Cc1, &tim3_, Signal::Oc1Ref},
        {Adc::Tim3Trgo, &tim3_, Signal::Trgo},  {Adc::Tim2Cc2, &tim2_, Signal::Oc2Ref},
        {Adc::Tim2Cc3, &tim2_, Signal::Oc3Ref}, {Adc::Tim2Cc4, &tim2_, Signal::Oc4Ref},
        {Adc::Tim2Trgo, &tim2_, Signal::Trgo},  {Adc::Tim4Cc4, &tim4_, Signal::Oc4Ref},
        {Adc::Tim5Cc1, &tim5_, Signal::Oc1Ref}, {Adc::Tim5Cc2, &tim5_, Signal::Oc2Ref},
        {Adc::Tim5Cc3, &tim5_, Signal::Oc3Ref},
    };
    for (const Route& r : routes) {
        if (restored) {
            r.timer->reconnect_quietly(r.signal, {});
        } else if (r.extsel == routed_trigger_) {
            r.timer->connect(r.signal, {});
        }
    }
    // EXTI line 11 as a source never fires.
    for (const Route& r : routes) {
        if (r.extsel == selected) {
            const auto extsel = static_cast<unsigned>(selected);
            auto fire = [this, extsel](bool level, Cycle when) { adc1_.external_trigger(extsel, level, when); };
            if (restored) {
                r.timer->reconnect_quietly(r.signal, fire);
            } else {
                r.timer->connect(r.signal, fire);
            }
        }
    }
    routed_trigger_ = selected;
}

bool PeripheralSet::record(std::vector<UnclaimedAccess>& list, std::map<AccessKey, std::size_t>& index,
                           std::uint32_t addr, unsigned size, bool write, std::uint32_t value, Origin origin,
                           std::string reg, std::string note)
{
    const std::uint32_t at = pc();
    const bool by_dma = origin == Origin::Dma;
    const AccessKey key{addr, at, size, write, by_dma};
    const auto it = index.find(key);
    if (it != index.end()) {
        ++list[it->second].count;
        return false;
    }
    index.emplace(key, list.size());
    list.push_back(
        {addr, at, size, write, write ? value : 0u, sched_.now(), 1, by_dma, std::move(reg), std::move(note)});
    return true;
}

std::string PeripheralSet::what_accessed(std::uint32_t addr, unsigned size, bool write, Origin origin) const
{
    static constexpr const char* kSize[] = {"", "byte", "half-word", "", "word"};
    return std::string(size <= 4 ? kSize[size] : "") + (write ? " write" : " read") + " at " + hex32(addr) +
           (origin == Origin::Dma ? std::string(" by ") + dma_name_ : " by the instruction at " + hex32(pc()));
}

bool PeripheralSet::unclocked_access(const BlockInfo& b, std::uint32_t addr, unsigned size, bool write,
                                     std::uint32_t& value, Origin origin)
{
    // Without its clock a block reads 0 and ignores writes, as on the device.
    if (!write) {
        value = 0;
    }
    if (origin == Origin::Debugger) {
        return true;
    }
    const RegisterBlock& model = block(b.id);
    std::string note;
    if (model.clock_enabled()) {
        const std::uint64_t hclk = rcc_.hclk_hz() != 0 ? rcc_.hclk_hz() : kHsiHz;
        const Cycle after = time_to_cycles(sched_.now() - enabled_at_[map_index(b)], hclk);
        note = "accessed " + std::to_string(after) + (after == 1 ? " cycle" : " cycles") + " after its clock enable";
    }
    const std::string reg = model.register_name(addr - b.base);
    const bool fresh = record(unclocked_, unclocked_index_, addr, size, write, value, origin, reg, note);
    // An access to a block whose clock is off is only recorded; one that comes too soon after
    // the enable is a fault of the program that the device does not forgive.
    if (!note.empty() && fresh && opts_.strict && strict_violation_) {
        strict_violation_(reg + ": " + what_accessed(addr, size, write, origin) + ", " + note +
                          ": the block is not clocked yet (read the enable register back first)");
        return false;
    }
    return true;
}

bool PeripheralSet::unsupported_width(const BlockInfo& b, const DeclaredRegister& r, std::uint32_t addr, unsigned size,
                                      bool write, std::uint32_t& value)
{
    const std::string reg = std::string(b.name) + " " + r.name;
    const std::string note = std::string("the register takes ") + widths_text(r.widths);
    record(unsupported_, unsupported_index_, addr, size, write, value, Origin::Cpu, reg, note);
    if (opts_.strict) {
        if (strict_violation_) {
            strict_violation_(reg + ": unsupported " + what_accessed(addr, size, write, Origin::Cpu) + ": " + note);
        }
        return false;
    }
    if (!write) {
        value = 0;
    }
    return true;
}

bool PeripheralSet::unanswered(std::uint32_t addr, unsigned size, bool write, std::uint32_t& value, Origin origin)
{
    if (origin == Origin::Debugger) {
        return false;
    }
    // Name what lies there: a register gap of a modelled block, a block of the chip the board
    // has no model of (with the register), one of the core's debug blocks, or nothing at all.
    const BlockInfo* b = find_block(addr);
    const UnmodelledBlock* absent = b == nullptr ? unmodelled_block_at(addr) : nullptr;
    std::string reg;
    std::string prefix;
    if (b != nullptr) {
        reg = block(b->id).register_name(addr - b->base);
        prefix = "no register " + reg + ": ";
    } else if (absent != nullptr) {
        reg = std::string(absent->name) + " " + register_of(*absent, addr - absent->base);
        prefix = unmodelled_register_text(*absent, addr) + ": " + absent->name + " is not modelled: ";
    } else if (const char* core_block = private_bus_block(addr)) {
        prefix = std::string(core_block) + " (not modelled): ";
    } else if (in_peripheral_region(addr)) {
        prefix = "reserved (no block of the STM32F401 there): ";
    }
    record(unclaimed_, unclaimed_index_, addr, size, write, value, origin, absent != nullptr ? reg : std::string());
    if (opts_.strict) {
        if (strict_violation_) {
            strict_violation_(prefix + "unclaimed " + what_accessed(addr, size, write, origin));
        }
        return false;
    }
    if (!write) {
        value = 0;
    }
    return true;
}

// The system memory area: what is known of it reads as on the chip; any other read, and
// every write, is a use of something the board does not model.
bool PeripheralSet::system_memory_access(std::uint32_t addr, unsigned size, bool write, std::uint32_t& value,
                                         Origin origin)
{
    std::string what;
    if (!write && system_memory_.read(addr, size, value, what)) {
        return true;
    }
    if (origin == Origin::Debugger) {
        return false;
    }
    const std::string feature =
        write ? SystemMemory::write_note(addr) + " at " + hex32(addr) : "a read of the " + what + " at " + hex32(addr);
    if (!write) {
        value = 0;
    }
    return unmodelled_access("system memory",
                             feature + (origin == Origin::Dma ? std::string(" by ") + dma_name_ : std::string()));
}

// The processor's bit-band alias of the peripherals: a read gives one bit of the register
// (0 or 1); a write is a read of the register followed by a write of it with that bit
// changed, both of the alias access's size and both through the model, so every side effect
// of reading and of writing that register happens as on the chip: a status register's
// read-to-clear sequence advances, and write-1-to-clear bits read as 1 are written back as 1
// and so cleared. Nothing runs between the two halves (the bus is locked on the chip).
bool PeripheralSet::bit_band_access(std::uint32_t addr, unsigned size, bool write, std::uint32_t& value, Origin origin)
{
    const std::uint32_t off = addr - kPeripheralBitBandBase;
    const std::uint32_t byte = off >> 5;
    const std::uint32_t target = kBitBandTargetBase + (byte & ~(size - 1));
    const unsigned bit = (byte & (size - 1)) * 8 + ((off >> 2) & 7u);
    std::uint32_t word = 0;
    if (!access(target, size, false, word, origin)) {
        return false;
    }
    if (!write) {
        value = (word >> bit) & 1u;
        return true;
    }
    const std::uint32_t m = 1u << bit;
    word = (value & 1u) != 0 ? (word | m) : (word & ~m);
    return access(target, size, true, word, origin);
}

bool PeripheralSet::access(std::uint32_t addr, unsigned size, bool write, std::uint32_t& value, Origin origin)
{
    const BlockInfo* b = find_block(addr);
    if (b == nullptr) {
        if (SystemMemory::holds(addr)) {
            return system_memory_access(addr, size, write, value, origin);
        }
        // The alias is the processor's: another bus master finds nothing there.
        if (addr - kPeripheralBitBandBase < kPeripheralBitBandSize && origin != Origin::Dma) {
            return bit_band_access(addr, size, write, value, origin);
        }
        return unanswered(addr, size, write, value, origin);
    }
    RegisterBlock& model = block(b->id);
    const std::uint32_t offset = addr - b->base;
    if (b->gated) {
        if (!model.clock_enabled() || (in_enable_window(*b) && origin != Origin::Debugger)) {
            return unclocked_access(*b, addr, size, write, value, origin);
        }
    } else if (b->id == BlockId::Rcc && !write && origin == Origin::Cpu) {
        clock_window_end_.fill(0);  // the read-back: every enable written before it has landed
    }
    // The bus merges a narrow access by a DMA stream or a debugger into the register's lanes;
    // the processor's must be of a width the register takes.
    const DeclaredRegister* r = model.register_at(offset);
    if (origin == Origin::Cpu && r != nullptr && !accepts(r->widths, size)) {
        return unsupported_width(*b, *r, addr, size, write, value);
    }
    accessing_ = origin;
    const bool ok = write ? model.write(r, offset, size, value) : model.read(r, offset, size, value);
    accessing_ = Origin::Cpu;
    if (origin == Origin::Dma) {
        if (Timer* t = timer_of(b->id)) {
            timer_dma_acknowledge(*t, addr);
        }
    }
    return ok || unanswered(addr, size, write, value, origin);
}

Timer* PeripheralSet::timer_of(BlockId id)
{
    switch (id) {
    case BlockId::Tim1: return &tim1_;
    case BlockId::Tim2: return &tim2_;
    case BlockId::Tim3: return &tim3_;
    case BlockId::Tim4: return &tim4_;
    case BlockId::Tim5: return &tim5_;
    default: return nullptr;
    }
}

// Several requests of one timer share a stream's line (TIM2_UP and TIM2_CH3 on DMA1 stream 1
// channel 3): each line a timer drives is high while any of its requests routed there is.
void PeripheralSet::timer_dma_lines(Timer& t, Cycle when)
{
    for (unsigned i = 0; i < kTimerRequests; ++i) {
        for (const DmaRoute& line : dma_routes_of(timer_request_name(t, static_cast<Timer::DmaRequest>(i)))) {
            bool level = false;
            for (unsigned j = 0; j < kTimerRequests && !level; ++j) {
                const auto rj = static_cast<Timer::DmaRequest>(j);
                if (!t.dma_requested(rj)) {
                    continue;
                }
                for (const DmaRoute& other : dma_routes_of(timer_request_name(t, rj))) {
                    level = level || (other.controller == line.controller && other.stream == line.stream &&
                                      other.channel == line.channel);
                }
            }
            (line.controller == 1 ? dma1_ : dma2_).set_request(line.stream, line.channel, level, when);
        }
    }
}

// The DMA acknowledges the requests of the stream that made the access: a stream of the
// controller being served whose channel carries them and whose peripheral address is the one
// accessed.
void PeripheralSet::timer_dma_acknowledge(Timer& t, std::uint32_t addr)
{
    const unsigned controller = std::string_view(dma_name_) == "DMA1" ? 1 : 2;
    const DmaController& dma = controller == 1 ? dma1_ : dma2_;
    for (unsigned i = 0; i < kTimerRequests; ++i) {
        const auto r = static_cast<Timer::DmaRequest>(i);
        if (!t.dma_requested(r)) {
            continue;
        }
        for (const DmaRoute& route : dma_routes_of(timer_request_name(t, r))) {
            if (route.controller != controller) {
                continue;
            }
            const DmaStream& st = dma.stream(route.stream);
            const bool increments = (st.cr & DmaStream::CR_PINC) != 0;
            const bool here = increments ? addr - st.par < 4 * st.ndtr_programmed : (addr & ~3u) == (st.par & ~3u);
            if (st.enabled() && st.channel() == route.channel && here) {
                t.dma_acknowledge(r, sched_.now());
                break;
            }
        }
    }
}

bool PeripheralSet::mmio_read(std::uint32_t addr, unsigned size, std::uint32_t& value)
{
    const LastRead& last = last_read_;
    if (addr == last.addr && size == last.size && last.reg != nullptr) {
        // What access() does for this register, without finding it again.
        const BlockInfo& b = *last.block;
        if (!b.gated || (last.model->clock_enabled() && !in_enable_window(b))) {
            return last.model->read(last.reg, addr - b.base, size, value) ||
                   unanswered(addr, size, false, value, Origin::Cpu);
        }
    }
    const BlockInfo* b = find_block(addr);
    if (b != nullptr && b->id != BlockId::Rcc) {
        RegisterBlock& model = block(b->id);
        const DeclaredRegister* r = model.register_at(addr - b->base);
        last_read_ = r != nullptr && accepts(r->widths, size) ? LastRead{addr, size, b, &model, r} : LastRead{};
    }
    return access(addr, size, false, value, Origin::Cpu);
}

bool PeripheralSet::mmio_write(std::uint32_t addr, unsigned size, std::uint32_t value)
{
    bus_error_ = false;
    return access(addr, size, true, value, Origin::Cpu);
}

void PeripheralSet::flash_store(std::uint32_t addr, unsigned size, std::uint32_t value)
{
    flash_.program(addr, size, value);
}

bool PeripheralSet::take_bus_error()
{
    const bool e = bus_error_;
    bus_error_ = false;
    return e;
}

bool PeripheralSet::debug_read(std::uint32_t addr, unsigned size, std::uint32_t& value)
{
    return access(addr, size, false, value, Origin::Debugger);
}

bool PeripheralSet::debug_write(std::uint32_t addr, unsigned size, std::uint32_t value)
{
    return access(addr, size, true, value, Origin::Debugger);
}

bool PeripheralSet::mmio_read_is_stable(std::uint32_t addr) const
{
    // Mostly asked of the register just read.
    if (addr == last_read_.addr && last_read_.reg != nullptr) {
        const BlockInfo& last = *last_read_.block;
        return (last.gated && !last_read_.model->clock_enabled()) ||
               last_read_.model->read_is_stable((addr - last.base) & ~3u);
    }
    const BlockInfo* b = find_block(addr);
    if (b == nullptr && addr - kPeripheralBitBandBase < kPeripheralBitBandSize) {
        return mmio_read_is_stable(kBitBandTargetBase + ((addr - kPeripheralBitBandBase) >> 5));
    }
    if (b == nullptr || (b->gated && !block(b->id).clock_enabled())) {
        return true;  // reads 0 or a fixed value, or stops the run
    }
    return block(b->id).read_is_stable((addr - b->base) & ~3u);
}

bool PeripheralSet::mmio_peek(std::uint32_t addr, unsigned size, std::uint32_t& value)
{
    // The idle watch peeks at the status register the loop read: found already.
    if (addr == last_read_.addr && size == last_read_.size && last_read_.reg != nullptr) {
        return peek_register_at(*last_read_.block, *last_read_.model, last_read_.reg, addr, size, value);
    }
    const BlockInfo* b = find_block(addr);
    if (b == nullptr) {
        if (addr - kPeripheralBitBandBase < kPeripheralBitBandSize) {
            const std::uint32_t off = addr - kPeripheralBitBandBase;
            const std::uint32_t byte = off >> 5;
            std::uint32_t word = 0;
            if (!mmio_peek(kBitBandTargetBase + (byte & ~(size - 1)), size, word)) {
                return false;
            }
            value = (word >> ((byte & (size - 1)) * 8 + ((off >> 2) & 7u))) & 1u;
            return true;
        }
        std::string what;
        return SystemMemory::holds(addr) && system_memory_.read(addr, size, value, what);
    }
    RegisterBlock& model = block(b->id);
    const DeclaredRegister* r = model.register_at(addr - b->base);
    if (r == nullptr || !accepts(r->widths, size)) {
        return false;
    }
    return peek_register_at(*b, model, r, addr, size, value);
}

// r: the register at addr, of a width it takes.
bool PeripheralSet::peek_register_at(const BlockInfo& b, RegisterBlock& model, const DeclaredRegister* r,
                                     std::uint32_t addr, unsigned size, std::uint32_t& value)
{
    const std::uint32_t offset = addr - b.base;
    if (b.gated && (!model.clock_enabled() || in_enable_window(b))) {
        return false;
    }
    if (!model.read_is_stable(offset & ~3u)) {
        return false;
    }
    // A port's IDR with a pin on an alternate function no model serves is refused at a read;
    // a peek cannot tell it.
    if (r->offset == Gpio::IDR) {
        for (unsigned p = 0; p < kPortSlots; ++p) {
            if (ports_[p] == &model && !pins_->unserved_alternate_functions(p).empty()) {
                return false;
            }
        }
    }
    peeking_ = true;
    const bool told = model.peek(r, offset, size, value);
    peeking_ = false;
    return told;
}

bool PeripheralSet::mmio_unmodelled(std::uint32_t addr, unsigned size, bool write, std::uint32_t& value,
                                    const char* block, const std::string& what)
{
    (void)addr;
    (void)size;
    if (!write) {
        value = 0;
    }
    return unmodelled_access(block, what);
}

// An access to something not modelled: listed once; in strict mode it stops the run each
// time, so that a run resumed at the same instruction stops there again rather than go on
// with a made-up value.
bool PeripheralSet::unmodelled_access(const char* block, const std::string& what)
{
    if (unmodelled_seen_.emplace(block, what).second) {
        unmodelled_.push_back({block, what, pc(), sched_.now()});
    }
    if (!opts_.strict) {
        return true;
    }
    if (strict_violation_) {
        strict_violation_(std::string(block) + ": " + what + " is not modelled (PC " + hex32(pc()) + ")");
    }
    return false;
}

void PeripheralSet::note_misconfigured(const char* peripheral, const std::string& what)
{
    if (unmodelled_seen_.emplace(peripheral, what).second) {
        unmodelled_.push_back({peripheral, what, pc(), sched_.now()});
    }
    if (opts_.strict && strict_violation_) {
        strict_violation_(std::string(peripheral) + ": " + what + ": a fault on the chip (PC " + hex32(pc()) + ")");
    }
}

void PeripheralSet::note_unmodelled(const char* peripheral, const std::string& feature)
{
    if (!unmodelled_seen_.emplace(peripheral, feature).second) {
        return;
    }
    unmodelled_.push_back({peripheral, feature, pc(), sched_.now()});
    if (opts_.strict && strict_violation_) {
        strict_violation_(std::string(peripheral) + ": " + feature + " is not modelled (PC " + hex32(pc()) + ")");
    }
}

}  // namespace f401emu

// DMA controller (DMA1, 0x40026000; DMA2, 0x40026400): eight streams, each serving one of
// eight request channels, moving items between a peripheral and memory through the bus (so a
// peripheral read has that register's read side effects), in direct mode or through the
// stream's four-word FIFO with packing and unpacking between item sizes, thresholds and
// bursts; item count, address increments, circular and double-buffer modes, memory-to-memory
// paced by the bus cycles of each access, the half and complete transfer flags, the FIFO,
// direct-mode and transfer errors and one interrupt line per stream.
#pragma once

#include "dma_stream.h"
#include "register_block.h"

#include <array>
#include <cstdint>
#include <functional>

namespace f401emu {

// Bus cycles (of HCLK) one access takes, by address, as the bus matrix and bridges give
// them to a DMA port; and whether the peripheral port reaches an address at all.
struct DmaPorts {
    std::function<unsigned(std::uint32_t addr)> access_cycles;
    std::function<bool(std::uint32_t addr)> peripheral_port_reaches;
    bool memory_to_memory = true;  // DMA2 only: DMA1's peripheral port sits on APB1 alone
};

class DmaController final : public RegisterBlock {
public:
    enum Reg : std::uint32_t { LISR = 0x00, HISR = 0x04, LIFCR = 0x08, HIFCR = 0x0C };
    static constexpr std::uint32_t kStreamBase = 0x10;
    static constexpr std::uint32_t kStreamStride = 0x18;
    static constexpr unsigned kStreams = 8;
    // HCLK cycles from a request to the transfer of its item: arbitration and the two bus
    // accesses.
    static constexpr Cycle kRequestLatency = 4;

    // Bit position of a stream's flags in LISR (streams 0..3) or HISR (4..7).
    static constexpr unsigned flag_shift(unsigned stream)
    {
        constexpr unsigned kShift[4] = {0, 6, 16, 22};
        return kShift[stream % 4];
    }

    // hclk: the AHB clock the controller runs on (none: 16 MHz).
    DmaController(const char* name, Scheduler& sched, BusMaster& bus, InterruptLines* lines,
                  const std::array<int, kStreams>& irqs, ClockHz hclk = {}, DmaPorts ports = {});

    void reset() override;

    // Every field that changes as the board runs, for a snapshot (see sim/state_archive.h).
    template <class Ar>
    void state(Ar& ar)
    {
        block_state(ar);
        ar(streams_);
    }

    // Request line `channel` (0..7) into `stream`; a stream serves the channel its CHSEL selects.
    // `when`: the time the line changed, now or a little earlier.
    void set_request(unsigned stream, unsigned channel, bool level, Cycle when);
    void set_request(unsigned stream, unsigned channel, bool level)
    {
        set_request(stream, channel, level, sched_.now());
    }
    // Told when a stream serving `channel` has moved the last item of a block.
    void on_transfer_complete(std::function<void(unsigned stream, unsigned channel)> fn)
    {
        transfer_complete_ = std::move(fn);
    }

    // Told when a stream serving `channel` has one item left to move (a peripheral's EOT-1).
    void on_last_but_one(std::function<void(unsigned stream, unsigned channel)> fn) { last_but_one_ = std::move(fn); }

    const DmaStream& stream(unsigned s) const { return streams_[s]; }
    // The time `n` HCLK cycles take now.
    Cycle hclk_cycles(std::uint64_t n) const;

protected:
    void read_register(const DeclaredRegister& r, std::uint32_t mask, std::uint32_t& value) override;
    void write_register(const DeclaredRegister& r, std::uint32_t value, std::uint32_t mask) override;
    void clock_changed_gate(bool on) override;

private:
    void write_stream(unsigned s, const DeclaredRegister& r, std::uint32_t value, std::uint32_t mask);
    void write_cr(unsigned s, std::uint32_t value, std::uint32_t mask);
    void enable(unsigned s);
    void schedule_service(unsigned s, Cycle at);
    void service(unsigned s, Cycle at);
    // One step of a stream's work at `at`; returns the HCLK cycles it took (0: nothing done).
    unsigned peripheral_request(unsigned s, Cycle at);
    unsigned memory_to_memory_step(unsigned s, Cycle at);
    unsigned fill_fifo_from_memory(unsigned s);
    unsigned drain_fifo_to_memory(unsigned s, bool flush);
    bool read_item(std::uint32_t addr, unsigned size, std::uint32_t& value, bool peripheral_port);
    bool write_item(std::uint32_t addr, unsigned size, std::uint32_t value, bool peripheral_port);
    std::uint32_t peripheral_address(const DmaStream& st) const;
    std::uint32_t memory_address(const DmaStream& st) const;
    unsigned access_cycles(std::uint32_t addr) const;
    void peripheral_item_done(unsigned s, std::uint32_t value, Cycle at);
    void block_done(unsigned s, std::uint32_t value, Cycle at);
    void stop(unsigned s);
    void transfer_error(unsigned s);
    bool check_configuration(unsigned s);
    void update_fifo_status(DmaStream& st);
    void update_irq(unsigned s);

    Scheduler& sched_;
    BusMaster& bus_;
    InterruptLines* lines_;
    std::array<int, kStreams> irqs_;
    ClockHz hclk_;
    DmaPorts ports_;
    std::array<DmaStream, kStreams> streams_{};
    std::function<void(unsigned, unsigned)> transfer_complete_;
    std::function<void(unsigned, unsigned)> last_but_one_;
};

}  // namespace f401emu

// DMA controller (DMA2, 0x40026400): eight streams, each serving one of eight request
// channels, moving items between a peripheral and memory through the bus (so a peripheral
// read has that register's read side effects), with item count, address increments,
// circular and double-buffer modes, the half and complete transfer flags, transfer errors
// and one interrupt line per stream.
#pragma once

#include "dma_stream.h"
#include "register_block.h"
#include "sim/time_units.h"

#include <array>
#include <cstdint>
#include <functional>

namespace f401emu {

class DmaController final : public RegisterBlock {
public:
    enum Reg : std::uint32_t { LISR = 0x00, HISR = 0x04, LIFCR = 0x08, HIFCR = 0x0C };
    static constexpr std::uint32_t kStreamBase = 0x10;
    static constexpr std::uint32_t kStreamStride = 0x18;
    static constexpr unsigned kStreams = 8;
    // Time from a request to the transfer of its item: arbitration and the two bus accesses
    // (4 cycles of the 16 MHz HSI).
    static constexpr Cycle kRequestLatency = hsi_cycles(4);

    // Bit position of a stream's flags in LISR (streams 0..3) or HISR (4..7).
    static constexpr unsigned flag_shift(unsigned stream)
    {
        constexpr unsigned kShift[4] = {0, 6, 16, 22};
        return kShift[stream % 4];
    }

    DmaController(const char* name, Scheduler& sched, BusMaster& bus, InterruptLines* lines,
                  const std::array<int, kStreams>& irqs);

    void reset() override;

    // Every field that changes as the board runs, for a snapshot (see sim/state_archive.h).
    template <class Ar>
    void state(Ar& ar)
    {
        block_state(ar);
        ar(streams_);
    }

    // Request line `channel` (0..7) into `stream`; a stream serves the channel its CHSEL selects.
    // `when`: the cycle the line changed, now or a few cycles ago.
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

    const DmaStream& stream(unsigned s) const { return streams_[s]; }

protected:
    void read_register(const DeclaredRegister& r, std::uint32_t mask, std::uint32_t& value) override;
    void write_register(const DeclaredRegister& r, std::uint32_t value, std::uint32_t mask) override;
    void clock_changed_gate(bool on) override;

private:
    void write_stream(unsigned s, const DeclaredRegister& r, std::uint32_t value, std::uint32_t mask);
    void write_cr(unsigned s, std::uint32_t value, std::uint32_t mask);
    void enable(unsigned s);
    void schedule_service(unsigned s, Cycle requested);
    void service(unsigned s, Cycle at);
    bool transfer_item(unsigned s, Cycle at);
    void memory_to_memory(unsigned s, Cycle at);
    void item_done(unsigned s, std::uint32_t value, Cycle at);
    void transfer_error(unsigned s);
    void report_unmodelled_modes(unsigned s);
    void update_irq(unsigned s);

    Scheduler& sched_;
    BusMaster& bus_;
    InterruptLines* lines_;
    std::array<int, kStreams> irqs_;
    std::array<DmaStream, kStreams> streams_{};
    std::function<void(unsigned, unsigned)> transfer_complete_;
};

}  // namespace f401emu

// Universal synchronous/asynchronous receiver-transmitter (USARTx), asynchronous mode: the
// transmit data register and shift register paced by the baud rate, the receive data
// register with overrun, idle-line detection, the status flags with their clearing
// sequences and the interrupt line.
#pragma once

#include "register_block.h"

#include <cstdint>
#include <functional>

namespace f401emu {

class Usart final : public RegisterBlock {
public:
    enum Reg : std::uint32_t { SR = 0x00, DR = 0x04, BRR = 0x08, CR1 = 0x0C, CR2 = 0x10, CR3 = 0x14, GTPR = 0x18 };

    static constexpr std::uint32_t SR_PE = 1u << 0;
    static constexpr std::uint32_t SR_FE = 1u << 1;
    static constexpr std::uint32_t SR_NF = 1u << 2;
    static constexpr std::uint32_t SR_ORE = 1u << 3;
    static constexpr std::uint32_t SR_IDLE = 1u << 4;
    static constexpr std::uint32_t SR_RXNE = 1u << 5;
    static constexpr std::uint32_t SR_TC = 1u << 6;
    static constexpr std::uint32_t SR_TXE = 1u << 7;
    static constexpr std::uint32_t SR_LBD = 1u << 8;
    static constexpr std::uint32_t SR_CTS = 1u << 9;

    static constexpr std::uint32_t CR1_SBK = 1u << 0;
    static constexpr std::uint32_t CR1_RWU = 1u << 1;
    static constexpr std::uint32_t CR1_RE = 1u << 2;
    static constexpr std::uint32_t CR1_TE = 1u << 3;
    static constexpr std::uint32_t CR1_IDLEIE = 1u << 4;
    static constexpr std::uint32_t CR1_RXNEIE = 1u << 5;
    static constexpr std::uint32_t CR1_TCIE = 1u << 6;
    static constexpr std::uint32_t CR1_TXEIE = 1u << 7;
    static constexpr std::uint32_t CR1_PEIE = 1u << 8;
    static constexpr std::uint32_t CR1_PS = 1u << 9;
    static constexpr std::uint32_t CR1_PCE = 1u << 10;
    static constexpr std::uint32_t CR1_WAKE = 1u << 11;
    static constexpr std::uint32_t CR1_M = 1u << 12;
    static constexpr std::uint32_t CR1_UE = 1u << 13;
    static constexpr std::uint32_t CR1_OVER8 = 1u << 15;

    static constexpr std::uint32_t CR2_ADD = 0xFu << 0;
    static constexpr std::uint32_t CR2_LBDL = 1u << 5;
    static constexpr std::uint32_t CR2_LBDIE = 1u << 6;
    static constexpr std::uint32_t CR2_LBCL = 1u << 8;
    static constexpr std::uint32_t CR2_CPHA = 1u << 9;
    static constexpr std::uint32_t CR2_CPOL = 1u << 10;
    static constexpr std::uint32_t CR2_CLKEN = 1u << 11;
    static constexpr std::uint32_t CR2_STOP = 0x3u << 12;
    static constexpr std::uint32_t CR2_LINEN = 1u << 14;

    static constexpr std::uint32_t CR3_EIE = 1u << 0;
    static constexpr std::uint32_t CR3_IREN = 1u << 1;
    static constexpr std::uint32_t CR3_IRLP = 1u << 2;
    static constexpr std::uint32_t CR3_HDSEL = 1u << 3;
    static constexpr std::uint32_t CR3_NACK = 1u << 4;
    static constexpr std::uint32_t CR3_SCEN = 1u << 5;
    static constexpr std::uint32_t CR3_DMAR = 1u << 6;
    static constexpr std::uint32_t CR3_DMAT = 1u << 7;
    static constexpr std::uint32_t CR3_RTSE = 1u << 8;
    static constexpr std::uint32_t CR3_CTSE = 1u << 9;
    static constexpr std::uint32_t CR3_CTSIE = 1u << 10;
    static constexpr std::uint32_t CR3_ONEBIT = 1u << 11;

    static constexpr std::uint32_t DR_DR = 0x1FFu;
    static constexpr std::uint32_t BRR_DIV_Fraction = 0xFu << 0;
    static constexpr std::uint32_t BRR_DIV_Mantissa = 0xFFFu << 4;
    static constexpr std::uint32_t GTPR_PSC = 0xFFu << 0;
    static constexpr std::uint32_t GTPR_GT = 0xFFu << 8;

    // TXE and TC: the transmitter is empty and idle after reset.
    static constexpr std::uint32_t kSrReset = SR_TXE | SR_TC;

    Usart(const char* name, Scheduler& sched, ClockHz pclk, IrqLine irq);

    void reset() override;
    bool shifting() const { return shifting_; }  // a frame is leaving on TX

    // Every field that changes as the board runs, for a snapshot (see sim/state_archive.h).
    template <class Ar>
    void state(Ar& ar)
    {
        block_state(ar);
        ar(frame_memo_, flags_, tdr_, tdr_full_, shift_, shifting_, shifting_idle_, frame_event_, rdr_, idle_armed_,
           seen_by_sr_read_, overruns_, dropped_);
    }
    bool read_is_stable(std::uint32_t offset) const override { return offset != DR; }

    // Every frame the transmitter puts on the TX line, when its stop bits end.
    void on_tx(std::function<void(std::uint8_t byte, Cycle when)> fn) { on_tx_ = std::move(fn); }

    // Receive line: a frame carrying `byte` has ended (its stop bit is over) at `when`, now
    // or a few cycles ago.
    void receive_frame(std::uint8_t byte, Cycle when);
    void receive_frame(std::uint8_t byte) { receive_frame(byte, sched_.now()); }
    // The RX line has stayed idle for one frame time after the last frame.
    void idle_line();
    bool receiver_enabled() const;
    // Called when the receiver becomes enabled (UE and RE both set, clock on).
    void on_receiver_enabled(std::function<void()> fn) { receiver_enabled_ = std::move(fn); }

    // Length of one frame (start bit, data bits, stop bits) at the rate BRR and PCLK give,
    // in cycles; 0 while BRR holds no usable divider.
    Cycle frame_cycles() const;
    // One bit of that frame in 1/16 cycle (0 without a divider), and the data bits per frame.
    std::uint64_t bit_time_ps() const;
    unsigned data_bits() const { return (cr1_ & CR1_M) != 0 ? 9 : 8; }
    std::uint64_t overruns() const { return overruns_; }
    std::uint64_t frames_dropped() const { return dropped_; }  // received while the receiver was off

protected:
    void read_register(const DeclaredRegister& r, std::uint32_t mask, std::uint32_t& value) override;
    bool peek_register(const DeclaredRegister& r, std::uint32_t& value) override;
    void write_register(const DeclaredRegister& r, std::uint32_t value, std::uint32_t mask) override;
    void clock_changed_gate(bool on) override;

private:
    std::uint64_t clocks_per_bit() const;
    bool transmitter_enabled() const;
    std::uint32_t status() const;
    void write_cr1(std::uint32_t value, std::uint32_t mask);
    // Event handlers take the cycle they were due at: the scheduler may run them a little later.
    void start_frame(bool idle, Cycle start);
    void frame_ended(Cycle end);
    void kick_transmitter(Cycle at);
    void report_unmodelled_modes();
    void update_irq();

    Scheduler& sched_;
    ClockHz pclk_;
    IrqLine irq_;
    // The last frame length worked out and what it was worked out from (the clock, BRR, the
    // word length and oversampling bits of CR1, the stop bits of CR2): each frame asks again,
    // and the divisions are dear.
    struct FrameMemo {
        std::uint64_t fck = 0;
        std::uint32_t brr = 0;
        std::uint32_t cr1 = 0;
        std::uint32_t cr2 = 0;
        Cycle cycles = 0;
    };
    mutable FrameMemo frame_memo_;
    std::function<void(std::uint8_t, Cycle)> on_tx_;
    std::function<void()> receiver_enabled_;

    std::uint32_t cr1() const { return cr1_; }
    std::uint32_t cr2() const { return cr2_; }
    std::uint32_t cr3() const { return cr3_; }

    // The control registers every access looks at, in the block's storage.
    const std::uint32_t& cr1_ = stored(CR1);
    const std::uint32_t& cr2_ = stored(CR2);
    const std::uint32_t& cr3_ = stored(CR3);

    std::uint32_t flags_ = SR_TC;  // SR without TXE, which follows the data register

    std::uint16_t tdr_ = 0;
    bool tdr_full_ = false;
    std::uint16_t shift_ = 0;
    bool shifting_ = false;
    bool shifting_idle_ = false;  // the idle frame sent when the transmitter is enabled
    Scheduler::Id frame_event_ = 0;

    std::uint16_t rdr_ = 0;
    bool idle_armed_ = false;  // IDLE may rise again only after a byte was received
    // Flags seen set by the last SR read: the SR-then-DR sequences clear exactly these.
    std::uint32_t seen_by_sr_read_ = 0;

    std::uint64_t overruns_ = 0;
    std::uint64_t dropped_ = 0;
};

}  // namespace f401emu

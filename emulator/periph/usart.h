// Universal synchronous/asynchronous receiver-transmitter (USART1, USART2, USART6): the
// transmit data register and shift register paced by the baud rate, parity generated and
// checked on the wire, the receive data register with overrun, idle-line detection, break
// characters and LIN break detection, half-duplex, the synchronous clock output, the DMA
// requests, the status flags with their clearing sequences and the interrupt line.
#pragma once

#include "dma_request_lines.h"
#include "register_block.h"
#include "sim/field.h"
#include "sim/signal.h"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace f401emu {

class Usart final : public RegisterBlock {
public:
    enum Reg : std::uint32_t { SR = 0x00, DR = 0x04, BRR = 0x08, CR1 = 0x0C, CR2 = 0x10, CR3 = 0x14, GTPR = 0x18 };

    static constexpr Field SR_PE = bit(0);
    static constexpr Field SR_FE = bit(1);
    static constexpr Field SR_NF = bit(2);
    static constexpr Field SR_ORE = bit(3);
    static constexpr Field SR_IDLE = bit(4);
    static constexpr Field SR_RXNE = bit(5);
    static constexpr Field SR_TC = bit(6);
    static constexpr Field SR_TXE = bit(7);
    static constexpr Field SR_LBD = bit(8);
    static constexpr Field SR_CTS = bit(9);

    static constexpr Field CR1_SBK = bit(0);
    static constexpr Field CR1_RWU = bit(1);
    static constexpr Field CR1_RE = bit(2);
    static constexpr Field CR1_TE = bit(3);
    static constexpr Field CR1_IDLEIE = bit(4);
    static constexpr Field CR1_RXNEIE = bit(5);
    static constexpr Field CR1_TCIE = bit(6);
    static constexpr Field CR1_TXEIE = bit(7);
    static constexpr Field CR1_PEIE = bit(8);
    static constexpr Field CR1_PS = bit(9);
    static constexpr Field CR1_PCE = bit(10);
    static constexpr Field CR1_WAKE = bit(11);
    static constexpr Field CR1_M = bit(12);
    static constexpr Field CR1_UE = bit(13);
    static constexpr Field CR1_OVER8 = bit(15);

    static constexpr Field CR2_ADD{0, 4};
    static constexpr Field CR2_LBDL = bit(5);
    static constexpr Field CR2_LBDIE = bit(6);
    static constexpr Field CR2_LBCL = bit(8);
    static constexpr Field CR2_CPHA = bit(9);
    static constexpr Field CR2_CPOL = bit(10);
    static constexpr Field CR2_CLKEN = bit(11);
    static constexpr Field CR2_STOP{12, 2};
    static constexpr Field CR2_LINEN = bit(14);

    static constexpr Field CR3_EIE = bit(0);
    static constexpr Field CR3_IREN = bit(1);
    static constexpr Field CR3_IRLP = bit(2);
    static constexpr Field CR3_HDSEL = bit(3);
    static constexpr Field CR3_NACK = bit(4);
    static constexpr Field CR3_SCEN = bit(5);
    static constexpr Field CR3_DMAR = bit(6);
    static constexpr Field CR3_DMAT = bit(7);
    static constexpr Field CR3_RTSE = bit(8);
    static constexpr Field CR3_CTSE = bit(9);
    static constexpr Field CR3_CTSIE = bit(10);
    static constexpr Field CR3_ONEBIT = bit(11);

    static constexpr Field DR_DR{0, 9};
    static constexpr Field BRR_DIV_Fraction{0, 4};
    static constexpr Field BRR_DIV_Mantissa{4, 12};
    static constexpr Field BRR_DIV_Fraction8{0, 3};  // the fraction with OVER8: bit 3 unused
    static constexpr Field GTPR_PSC{0, 8};
    static constexpr Field GTPR_GT{8, 8};

    // TXE and TC: the transmitter is empty and idle after reset.
    static constexpr std::uint32_t kSrReset = SR_TXE | SR_TC;

    // name: "USART1", "USART2" or "USART6"; its signals are "<name>_TX", "<name>_CK".
    Usart(const char* name, Scheduler& sched, ClockHz pclk, IrqLine irq);

    void reset() override;
    bool shifting() const { return shifting_; }  // a frame is leaving on TX

    // Every field that changes as the board runs, for a snapshot (see sim/state_archive.h).
    template <class Ar>
    void state(Ar& ar)
    {
        block_state(ar);
        ar(frame_memo_, flags_, tdr_, tdr_full_, shift_, shifting_, shifting_idle_, shifting_break_, frame_event_, rdr_,
           idle_armed_, seen_by_sr_read_, overruns_, dropped_, dma_lines_, rx_level_, parity_errors_);
        tx_.state(ar);
        ck_.state(ar);
    }
    bool read_is_stable(std::uint32_t offset) const override { return offset != DR; }

    // Every data frame the transmitter puts on the TX line, when its stop bits end: the data
    // bits without the parity bit (7 bits with M = 0 and PCE = 1).
    void on_tx(std::function<void(std::uint8_t byte, Cycle when)> fn) { on_tx_ = std::move(fn); }
    // The DMA requests: TX while TXE with DMAT, RX while RXNE with DMAR (level changes only).
    void on_dma_request(std::function<void(bool tx, bool level, Cycle when)> fn) { dma_request_ = std::move(fn); }

    // The frame on the wire for a byte a host sends in the format CR1 sets: the data bits and,
    // with PCE, the parity bit in the MSB (bit 7 with M = 0, bit 8 with M = 1).
    std::uint16_t wire_word(std::uint8_t byte) const { return on_wire(byte); }
    // Receive line: a frame has ended (its stop bit is over) at `when`, now or a few cycles
    // ago. `wire`: the 8 or 9 bits after the start bit, parity included; stop_ok false: the
    // stop bit was sampled low (framing error).
    void receive_word(std::uint16_t wire, Cycle when, bool stop_ok = true);
    // A byte in the current format with its correct parity.
    void receive_frame(std::uint8_t byte, Cycle when) { receive_word(wire_word(byte), when); }
    void receive_frame(std::uint8_t byte) { receive_frame(byte, sched_.now()); }
    // The receive line was held low for `low_bits` bit times, start bit included, ending at
    // `when`: a break. A framing error with data 0; with LINEN, LBD when it lasted at least
    // the 10 or 11 bits LBDL selects.
    void receive_break(unsigned low_bits, Cycle when);
    // The RX input's level, sampled by the receiver in synchronous mode (idle high).
    void set_rx_level(bool level) { rx_level_ = level; }
    // The RX line has stayed idle for one frame time after the last frame.
    void idle_line();
    bool receiver_enabled() const;
    bool transmitter_enabled() const;
    bool half_duplex() const { return (cr3_ & CR3_HDSEL) != 0; }
    // Called when the receiver becomes enabled (UE and RE both set, clock on).
    void on_receiver_enabled(std::function<void()> fn) { receiver_enabled_ = std::move(fn); }

    // The output signals: "<name>_TX" (the transmit line, bit by bit, each frame's edges
    // published with their times when the frame starts) and "<name>_CK" (the synchronous
    // clock, CLKEN); nullptr for another name.
    SignalOut* output(std::string_view signal);
    SignalOut& tx_line() { return tx_; }
    SignalOut& ck_line() { return ck_; }

    // Length of one frame (start bit, data bits, stop bits) at the rate BRR and PCLK give,
    // in time units; 0 while BRR holds no usable divider.
    Cycle frame_cycles() const;
    // One bit of that frame in picoseconds (0 without a divider), and the bits per frame after
    // the start bit and before the stop bits (parity included).
    std::uint64_t bit_time_ps() const;
    unsigned data_bits() const { return (cr1_ & CR1_M) != 0 ? 9 : 8; }
    std::uint64_t overruns() const { return overruns_; }
    std::uint64_t parity_errors() const { return parity_errors_; }
    std::uint64_t frames_dropped() const { return dropped_; }  // received while the receiver was off

protected:
    bool peek_register(const DeclaredRegister& r, std::uint32_t& value) override;
    void clock_changed_gate(bool on) override;

private:
    static const DeclaredRegister kRegisters[];

    std::uint32_t read_sr(std::uint32_t mask);
    void write_sr(std::uint32_t value, std::uint32_t mask);
    std::uint32_t read_dr(std::uint32_t mask);
    void write_dr(std::uint32_t value, std::uint32_t mask);
    void write_cr1(std::uint32_t value, std::uint32_t mask);
    void write_cr(const DeclaredRegister& r, std::uint32_t value, std::uint32_t mask);

    std::uint64_t clocks_per_bit() const;
    unsigned payload_bits() const { return data_bits() - ((cr1_ & CR1_PCE) != 0 ? 1 : 0); }
    bool parity_of(std::uint32_t data) const;
    // The 8 or 9 bits a data register value puts on the wire: with PCE, the parity bit in
    // place of the MSB.
    std::uint16_t on_wire(std::uint16_t data) const;
    std::uint32_t status() const;
    // Event handlers take the time they were due at: the scheduler may run them a little later.
    void start_frame(bool idle, Cycle start);
    void start_break(Cycle start);
    void frame_ended(Cycle end);
    void kick_transmitter(Cycle at);
    void publish_frame(std::uint16_t wire, unsigned low_bits, Cycle start);
    void report_unmodelled_modes();
    void update_lines();

    Scheduler& sched_;
    ClockHz pclk_;
    IrqLine irq_;
    std::string tx_name_, ck_name_;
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
    DmaRequestLines::Fn dma_request_;

    // The control registers every access looks at, in the block's storage.
    const std::uint32_t& cr1_ = stored(CR1);
    const std::uint32_t& cr2_ = stored(CR2);
    const std::uint32_t& cr3_ = stored(CR3);

    std::uint32_t flags_ = SR_TC;  // SR without TXE, which follows the data register

    std::uint16_t tdr_ = 0;
    bool tdr_full_ = false;
    std::uint16_t shift_ = 0;  // the frame's bits on the wire, parity included
    bool shifting_ = false;
    bool shifting_idle_ = false;   // the idle frame sent when the transmitter is enabled
    bool shifting_break_ = false;  // a break character (SBK)
    Scheduler::Id frame_event_ = 0;

    std::uint16_t rdr_ = 0;
    bool idle_armed_ = false;  // IDLE may rise again only after a byte was received
    // Flags seen set by the last SR read: the SR-then-DR sequences clear exactly these.
    std::uint32_t seen_by_sr_read_ = 0;
    DmaRequestLines dma_lines_;
    bool rx_level_ = true;

    SignalOut tx_;
    SignalOut ck_;

    std::uint64_t overruns_ = 0;
    std::uint64_t dropped_ = 0;
    std::uint64_t parity_errors_ = 0;
};

}  // namespace f401emu

// One stream of a DMA controller: its configuration registers, its item counter, its FIFO
// and its event flags (the six bits it owns in LISR or HISR).
#pragma once

#include "sim/field.h"
#include "sim/scheduler.h"

#include <array>
#include <cstdint>

namespace f401emu {

struct DmaStream {
    enum Reg : std::uint32_t { CR = 0x00, NDTR = 0x04, PAR = 0x08, M0AR = 0x0C, M1AR = 0x10, FCR = 0x14 };

    static constexpr Field CR_EN = bit(0);
    static constexpr Field CR_DMEIE = bit(1);
    static constexpr Field CR_TEIE = bit(2);
    static constexpr Field CR_HTIE = bit(3);
    static constexpr Field CR_TCIE = bit(4);
    static constexpr Field CR_PFCTRL = bit(5);
    static constexpr Field CR_DIR{6, 2};
    static constexpr Field CR_CIRC = bit(8);
    static constexpr Field CR_PINC = bit(9);
    static constexpr Field CR_MINC = bit(10);
    static constexpr Field CR_PSIZE{11, 2};
    static constexpr Field CR_MSIZE{13, 2};
    static constexpr Field CR_PINCOS = bit(15);
    static constexpr Field CR_PL{16, 2};
    static constexpr Field CR_DBM = bit(18);
    static constexpr Field CR_CT = bit(19);
    static constexpr Field CR_PBURST{21, 2};
    static constexpr Field CR_MBURST{23, 2};
    static constexpr Field CR_CHSEL{25, 3};
    static constexpr std::uint32_t kCrWritable = CR_EN | CR_DMEIE | CR_TEIE | CR_HTIE | CR_TCIE | CR_PFCTRL | CR_DIR |
                                                 CR_CIRC | CR_PINC | CR_MINC | CR_PSIZE | CR_MSIZE | CR_PINCOS | CR_PL |
                                                 CR_DBM | CR_CT | CR_PBURST | CR_MBURST | CR_CHSEL;
    static constexpr std::uint32_t kCrInterruptEnables = CR_TCIE | CR_HTIE | CR_TEIE | CR_DMEIE;

    static constexpr Field FCR_FTH{0, 2};
    static constexpr Field FCR_DMDIS = bit(2);
    static constexpr Field FCR_FS{3, 3};
    static constexpr Field FCR_FEIE = bit(7);
    static constexpr std::uint32_t kFcrWritable = FCR_FTH | FCR_DMDIS | FCR_FEIE;
    // Direct mode, threshold 1/2, FIFO empty.
    static constexpr std::uint32_t kFcrReset = 0x00000021;
    static constexpr Field NDTR_NDT{0, 16};

    // Event flags, as they sit for stream 0 in LISR.
    static constexpr Field FEIF = bit(0);
    static constexpr Field DMEIF = bit(2);
    static constexpr Field TEIF = bit(3);
    static constexpr Field HTIF = bit(4);
    static constexpr Field TCIF = bit(5);
    static constexpr std::uint32_t kFlags = FEIF | DMEIF | TEIF | HTIF | TCIF;

    // The FIFO: four words, filled and emptied a byte at a time in little-endian order.
    static constexpr unsigned kFifoBytes = 16;

    enum Direction : unsigned { PeripheralToMemory = 0, MemoryToPeripheral = 1, MemoryToMemory = 2 };

    std::uint32_t cr = 0;
    std::uint32_t ndtr = 0;
    std::uint32_t ndtr_programmed = 0;  // reloaded at the end of a circular block and at EN
    std::uint32_t par = 0;
    std::uint32_t m0ar = 0;
    std::uint32_t m1ar = 0;
    std::uint32_t fcr = kFcrReset;
    std::uint32_t flags = 0;
    std::uint8_t requests = 0;  // request line level of each channel 0..7
    Scheduler::Id service = 0;
    std::uint64_t items = 0;  // items moved since reset

    // Within the current block: peripheral items moved (the peripheral address's offset) and
    // bytes moved on the memory side (the memory address's offset).
    std::uint32_t periph_items = 0;
    std::uint32_t mem_bytes = 0;
    // Peripheral items in the current block: memory to peripheral through the FIFO fetches
    // ahead of the count, up to the block's bytes.
    std::uint32_t block_items = 0;
    std::array<std::uint8_t, kFifoBytes> fifo{};
    std::uint8_t fifo_level = 0;  // bytes held
    Cycle busy_until = 0;         // the stream's last bus transfer ends here

    bool enabled() const { return (cr & CR_EN) != 0; }
    unsigned channel() const { return CR_CHSEL.get(cr); }
    unsigned direction() const { return CR_DIR.get(cr); }  // 0 P->M, 1 M->P, 2 M->M
    bool requested() const { return ((requests >> channel()) & 1u) != 0; }
    bool direct() const { return (fcr & FCR_DMDIS) == 0; }
    unsigned psize() const { return 1u << CR_PSIZE.get(cr); }
    unsigned msize() const { return 1u << CR_MSIZE.get(cr); }
    static unsigned beats(unsigned burst) { return burst == 0 ? 1u : 2u << burst; }  // single, INCR4, 8, 16
    unsigned pbeats() const { return beats(CR_PBURST.get(cr)); }
    unsigned mbeats() const { return beats(CR_MBURST.get(cr)); }
    unsigned threshold_bytes() const { return (FCR_FTH.get(fcr) + 1) * 4; }
};

}  // namespace f401emu

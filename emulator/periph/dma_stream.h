// One stream of a DMA controller: its configuration registers, its item counter and its
// event flags (the six bits it owns in LISR or HISR).
#pragma once

#include "sim/scheduler.h"

#include <cstdint>

namespace f401emu {

struct DmaStream {
    enum Reg : std::uint32_t { CR = 0x00, NDTR = 0x04, PAR = 0x08, M0AR = 0x0C, M1AR = 0x10, FCR = 0x14 };

    static constexpr std::uint32_t CR_EN = 1u << 0;
    static constexpr std::uint32_t CR_DMEIE = 1u << 1;
    static constexpr std::uint32_t CR_TEIE = 1u << 2;
    static constexpr std::uint32_t CR_HTIE = 1u << 3;
    static constexpr std::uint32_t CR_TCIE = 1u << 4;
    static constexpr std::uint32_t CR_PFCTRL = 1u << 5;
    static constexpr std::uint32_t CR_DIR = 0x3u << 6;
    static constexpr std::uint32_t CR_CIRC = 1u << 8;
    static constexpr std::uint32_t CR_PINC = 1u << 9;
    static constexpr std::uint32_t CR_MINC = 1u << 10;
    static constexpr std::uint32_t CR_PSIZE = 0x3u << 11;
    static constexpr std::uint32_t CR_MSIZE = 0x3u << 13;
    static constexpr std::uint32_t CR_PINCOS = 1u << 15;
    static constexpr std::uint32_t CR_PL = 0x3u << 16;
    static constexpr std::uint32_t CR_DBM = 1u << 18;
    static constexpr std::uint32_t CR_CT = 1u << 19;
    static constexpr std::uint32_t CR_PBURST = 0x3u << 21;
    static constexpr std::uint32_t CR_MBURST = 0x3u << 23;
    static constexpr std::uint32_t CR_CHSEL = 0x7u << 25;
    static constexpr std::uint32_t kCrWritable = CR_EN | CR_DMEIE | CR_TEIE | CR_HTIE | CR_TCIE | CR_PFCTRL | CR_DIR |
                                                 CR_CIRC | CR_PINC | CR_MINC | CR_PSIZE | CR_MSIZE | CR_PINCOS | CR_PL |
                                                 CR_DBM | CR_CT | CR_PBURST | CR_MBURST | CR_CHSEL;
    static constexpr std::uint32_t kCrInterruptEnables = CR_TCIE | CR_HTIE | CR_TEIE | CR_DMEIE;

    static constexpr std::uint32_t FCR_FTH = 0x3u << 0;
    static constexpr std::uint32_t FCR_DMDIS = 1u << 2;
    static constexpr std::uint32_t FCR_FS = 0x7u << 3;
    static constexpr std::uint32_t FCR_FEIE = 1u << 7;
    static constexpr std::uint32_t kFcrWritable = FCR_FTH | FCR_DMDIS | FCR_FEIE;
    // Direct mode, threshold 1/2, FIFO empty.
    static constexpr std::uint32_t kFcrReset = 0x00000021;
    static constexpr std::uint32_t NDTR_NDT = 0xFFFFu;

    // Event flags, as they sit for stream 0 in LISR.
    static constexpr std::uint32_t FEIF = 1u << 0;
    static constexpr std::uint32_t DMEIF = 1u << 2;
    static constexpr std::uint32_t TEIF = 1u << 3;
    static constexpr std::uint32_t HTIF = 1u << 4;
    static constexpr std::uint32_t TCIF = 1u << 5;
    static constexpr std::uint32_t kFlags = FEIF | DMEIF | TEIF | HTIF | TCIF;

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

    bool enabled() const { return (cr & CR_EN) != 0; }
    unsigned channel() const { return (cr & CR_CHSEL) >> 25; }
    unsigned direction() const { return (cr & CR_DIR) >> 6; }  // 0 P->M, 1 M->P, 2 M->M
    bool requested() const { return ((requests >> channel()) & 1u) != 0; }
};

}  // namespace f401emu

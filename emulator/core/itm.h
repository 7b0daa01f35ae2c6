// The instrumentation trace macrocell (ITM) and the trace port interface unit (TPIU) as
// firmware drives them: the 32 stimulus ports, their enables (ITM_TER) and privilege groups
// (ITM_TPR), the control register (ITM_TCR), the lock (ITM_LAR, ITM_LSR) and the
// identification registers; the TPIU's port size, prescaler, pin protocol and formatter
// control, stored and read back.
//
// What the stimulus ports send is encoded as the ITM's packet protocol puts it on the SWO
// pin: an instrumentation packet per write (header with the port number and the size, then
// the bytes, least significant first), a synchronisation packet when ITMENA is set with
// SYNCENA, and with TSENA a local timestamp packet after each instrumentation packet giving
// the core clock cycles (divided by TSPrescale) since the one before. The trace port drains
// at once: BUSY reads 0 and a port always reads FIFOREADY while the ITM is enabled. The
// periodic synchronisation packets (DWT_CTRL.SYNCTAP), global timestamps (GTSFREQ), the DWT's
// hardware event packets (DWTENA) and the TPIU's formatter frames (FFCR.EnFCont) are left
// out: the settings that ask for them stop the run, naming the register.
#pragma once

#include "sim/field.h"
#include "sim/scheduler.h"

#include <cstdint>
#include <functional>
#include <string>

namespace f401emu {

// One stimulus port write as it went out: the port, its size in bytes, the value and the
// packet bytes it made on the SWO stream (with any synchronisation and timestamp packets).
struct ItmPacket {
    unsigned port = 0;
    unsigned size = 0;
    std::uint32_t value = 0;
    std::string swo;
};

class Itm {
public:
    static constexpr std::uint32_t STIM0 = 0x000;  // 32 ports, 4 bytes apart
    static constexpr unsigned kPorts = 32;
    static constexpr std::uint32_t TER = 0xE00;
    static constexpr std::uint32_t TPR = 0xE40;
    static constexpr std::uint32_t TCR = 0xE80;
    static constexpr std::uint32_t LAR = 0xFB0;
    static constexpr std::uint32_t LSR = 0xFB4;
    static constexpr std::uint32_t kIdFirst = 0xFD0;  // PID4..PID7, PID0..PID3, CID0..CID3
    static constexpr std::uint32_t kUnlockKey = 0xC5ACCE55;

    struct Tcr {
        static constexpr Field ITMENA = bit(0);
        static constexpr Field TSENA = bit(1);
        static constexpr Field SYNCENA = bit(2);
        static constexpr Field DWTENA = bit(3);
        static constexpr Field SWOENA = bit(4);
        static constexpr Field TSPrescale{8, 2};
        static constexpr Field GTSFREQ{10, 2};
        static constexpr Field TraceBusID{16, 7};
        static constexpr Field BUSY = bit(23);
        static constexpr std::uint32_t kWritable = 0x007F0F1Fu;  // ITMENA .. TraceBusID
    };
    static constexpr Field kTprPrivMask{0, 4};  // bit n: ports 8n..8n+7 privileged only
    // The stimulus port read: bit 0 FIFOREADY.
    static constexpr Field kFifoReady = bit(0);
    struct Lsr {
        static constexpr Field SLI = bit(0);  // lock implemented
        static constexpr Field SLK = bit(1);  // locked
    };

    void reset();
    template <class Ar>
    void state(Ar& ar)
    {
        ar(ter_, tpr_, tcr_, locked_, synced_, last_stamp_);
    }

    // An access by the program: `now` in core clock cycles, `privileged` as the core runs.
    // True when answered; false with `what` naming the register and why not.
    bool read(std::uint32_t off, unsigned size, std::uint32_t& value, bool privileged, std::string& what) const;
    // `debugger`: from the debug port, which the lock does not hold.
    bool write(std::uint32_t off, unsigned size, std::uint32_t value, Cycle now, bool privileged, std::string& what,
               bool debugger = false);

    bool enabled() const { return (tcr_ & Tcr::ITMENA) != 0; }
    // Every stimulus port write that went out.
    void on_packet(std::function<void(const ItmPacket&)> fn) { on_packet_ = std::move(fn); }

private:
    bool port_write(unsigned port, unsigned size, std::uint32_t value, Cycle now, bool privileged);

    std::uint32_t ter_ = 0, tpr_ = 0, tcr_ = 0;
    bool locked_ = true;
    bool synced_ = false;   // the synchronisation packet went out since ITMENA/SYNCENA were set
    Cycle last_stamp_ = 0;  // the local timestamp counter's origin
    std::function<void(const ItmPacket&)> on_packet_;
};

class Tpiu {
public:
    static constexpr std::uint32_t kBase = 0xE0040000;
    static constexpr std::uint32_t kSize = 0x1000;
    static constexpr std::uint32_t SSPSR = 0x000;
    static constexpr std::uint32_t CSPSR = 0x004;
    static constexpr std::uint32_t ACPR = 0x010;
    static constexpr std::uint32_t SPPR = 0x0F0;
    static constexpr std::uint32_t FFSR = 0x300;
    static constexpr std::uint32_t FFCR = 0x304;
    static constexpr Field kPortSizes{0, 4};   // one bit per width of 1..4 pins
    static constexpr Field kPrescaler{0, 13};  // SWO bit rate: trace clock / (PRESCALER + 1)
    static constexpr Field kTxMode{0, 2};      // 0 parallel, 1 SWO Manchester, 2 SWO NRZ
    struct Ffcr {
        static constexpr Field EnFCont = bit(1);
        static constexpr Field TrigIn = bit(8);
    };

    void reset();
    template <class Ar>
    void state(Ar& ar)
    {
        ar(cspsr_, acpr_, sppr_, ffcr_);
    }
    bool read(std::uint32_t off, std::uint32_t& value, std::string& what) const;
    bool write(std::uint32_t off, std::uint32_t value, std::string& what);

private:
    std::uint32_t cspsr_ = 1, acpr_ = 0, sppr_ = 1, ffcr_ = 0x102;
};

}  // namespace f401emu

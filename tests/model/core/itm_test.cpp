// The ITM, the DWT and the TPIU as firmware drives them without a debugger (itm image), and
// the SWO stream the stimulus ports make, decoded here packet by packet.
#include "core_fixture.h"
#include "swo_decode.h"

namespace coretest {
namespace {

using f401emu::ItmPacket;
using f401emu::StopReason;

class Itm : public CoreTest {
protected:
    void SetUp() override
    {
        load("itm");
        cpu.on_itm([this](const ItmPacket& p) {
            packets.push_back(p);
            swo += p.swo;
        });
    }
    std::vector<ItmPacket> packets;
    std::string swo;
};

TEST_F(Itm, WithTrcenaClearTheRegistersReadAsAtResetAndNothingIsSent)
{
    poke("scenario", 1);
    ASSERT_EQ(run_to(20'000), StopReason::Deadline) << cpu.failure();
    ASSERT_EQ(peek("done"), 1u);
    // ARMv7-M ARM C1.6 (DEMCR.TRCENA) leaves the registers IMPLEMENTATION DEFINED while it is
    // 0; the Cortex-M4 keeps them: ITM_TCR, ITM_TER, ITM_TPR reset 0 (C1.7, their descriptions).
    EXPECT_EQ(peek("tcr0"), 0u);
    EXPECT_EQ(peek("ter0"), 0u);
    EXPECT_EQ(peek("tpr0"), 0u);
    EXPECT_EQ(peek("stim0"), 0u) << "no FIFOREADY: the ITM is off (C1.7, the stimulus port registers)";
    EXPECT_EQ(peek("dwt_ctrl0"), 0x40000000u) << "DWT_CTRL: NUMCOMP 4, nothing enabled (C1.8, DWT_CTRL)";
    EXPECT_EQ(peek("sent0"), 0u) << "the routine found ITMENA clear and sent nothing";
    EXPECT_TRUE(packets.empty());
    EXPECT_TRUE(fake.unclaimed_addrs.empty()) << "no read stopped the run";
}

TEST_F(Itm, StimulusPortsSendPacketsAsTheyAreEnabled)
{
    poke("scenario", 2);
    ASSERT_EQ(run_to(50'000), StopReason::Deadline) << cpu.failure();
    ASSERT_EQ(peek("done"), 1u);
    // Cortex-M4 TRM, ITM registers: ITM_LSR reads 3 (lock implemented, locked) at reset;
    // 0xC5ACCE55 at ITM_LAR clears SLK.
    EXPECT_EQ(peek("lsr_locked"), 3u);
    EXPECT_EQ(peek("lsr_open"), 1u);
    EXPECT_EQ(peek("tcr1"), 0x00010005u) << "TraceBusID 1, SYNCENA, ITMENA; BUSY 0";
    EXPECT_EQ(peek("ter1"), 0x303u);
    EXPECT_EQ(peek("stim1"), 1u) << "FIFOREADY with the ITM enabled (C1.7, the stimulus port registers)";
    // Cortex-M4 TRM, ITM identification values.
    EXPECT_EQ(peek("pid4"), 0x04u);
    EXPECT_EQ(peek("pid0"), 0x01u);
    EXPECT_EQ(peek("cid0"), 0x0Du);
    EXPECT_EQ(peek("cid3"), 0xB1u);
    // Cortex-M4 TRM, TPIU: CSPSR, ACPR, SPPR and FFCR keep what is written.
    EXPECT_EQ(peek("cspsr"), 1u);
    EXPECT_EQ(peek("acpr"), 15u);
    EXPECT_EQ(peek("sppr"), 2u);
    EXPECT_EQ(peek("ffcr"), 0x100u);
    // C1.7, ITM_TPR: bit 1 keeps ports 8..15 for privileged code; unprivileged code reads
    // ITM_TCR but its write is ignored.
    EXPECT_EQ(peek("tpr1"), 2u);
    EXPECT_EQ(peek("tcr_user"), 0x00010005u);
    EXPECT_EQ(peek("stim_user"), 1u);
    EXPECT_TRUE(fake.unclaimed_addrs.empty());

    // What went out: "Hi\n" and 'u' on port 0, 0x1234 on port 1, 0xDEADBEEF on port 8; port 2
    // (TER bit clear) and port 9 (privileged only) dropped (C1.7, the stimulus port registers).
    const std::vector<std::tuple<unsigned, unsigned, std::uint32_t>> expected = {
        {0, 1, 'H'}, {0, 1, 'i'}, {0, 1, '\n'}, {1, 2, 0x1234}, {8, 4, 0xDEADBEEF}, {0, 1, 'u'}};
    const auto got = decode(swo);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got[0].kind, SwoPacket::Sync)
        << "SYNCENA: the stream opens with a synchronisation packet (Appendix D4, synchronization packet)";
    std::vector<std::tuple<unsigned, unsigned, std::uint32_t>> seen;
    for (std::size_t k = 1; k < got.size(); ++k) {
        EXPECT_EQ(got[k].kind, SwoPacket::Instrumentation) << "packet " << k << ": no timestamps without TSENA";
        seen.emplace_back(got[k].port, got[k].size, got[k].value);
    }
    EXPECT_EQ(seen, expected);
    ASSERT_EQ(packets.size(), expected.size());
    EXPECT_EQ(std::string(packets[0].swo.data() + 6, 2), std::string("\x01H", 2))
        << "header 0b00000001: port 0, one byte (Appendix D4, instrumentation packet)";
}

TEST_F(Itm, ControlRegisterWrittenWhileLockedStopsAtTheInstruction)
{
    poke("scenario", 3);
    EXPECT_EQ(run_to(20'000), StopReason::StrictViolation);
    ASSERT_EQ(fake.unclaimed_addrs.size(), 1u);
    EXPECT_EQ(fake.unclaimed_addrs[0], 0xE0000E80u);
    EXPECT_EQ(cpu.pc(), sym("probe_locked_tcr"));
    EXPECT_TRUE(packets.empty());
}

// A debugger sets the trace up through the debug port, which the lock does not hold
// (CoreSight lock access: it guards software on the core only); the firmware then finds the
// ITM on and its send-a-character routine sends.
TEST_F(Itm, ADebuggerEnablesTheItmPastTheLock)
{
    poke("scenario", 1);
    const auto put = [&](std::uint32_t addr, std::uint32_t v) { return cpu.write_mem(addr, &v, 4); };
    ASSERT_TRUE(put(0xE000EDFC, 1u << 24));  // DEMCR.TRCENA
    EXPECT_TRUE(put(0xE0000E80, 1));         // ITM_TCR.ITMENA
    EXPECT_TRUE(put(0xE0000E00, 1));         // ITM_TER: port 0
    EXPECT_TRUE(put(0xE0040010, 7));         // TPIU_ACPR
    EXPECT_FALSE(put(0xE0000FB4, 0)) << "ITM_LSR is read-only";
    std::uint32_t acpr = 0;
    ASSERT_TRUE(cpu.read_mem(0xE0040010, &acpr, 4));
    EXPECT_EQ(acpr, 7u);
    ASSERT_EQ(run_to(20'000), StopReason::Deadline) << cpu.failure();
    EXPECT_EQ(peek("tcr0"), 1u);
    EXPECT_EQ(peek("sent0"), 1u);
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0].swo, std::string("\x01X"));
}

TEST_F(Itm, LocalTimestampsCountTheCoreClockBetweenPackets)
{
    poke("scenario", 4);
    ASSERT_EQ(run_to(20'000), StopReason::Deadline) << cpu.failure();
    ASSERT_EQ(peek("done"), 1u);
    const auto got = decode(swo);
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0].kind, SwoPacket::Instrumentation);
    EXPECT_EQ(got[0].value, static_cast<std::uint32_t>('a'));
    EXPECT_EQ(got[1].kind, SwoPacket::Timestamp)
        << "TSENA: a local timestamp after each packet (Appendix D4, local timestamp packet)";
    EXPECT_GT(got[1].value, 0u);
    EXPECT_EQ(got[2].value, static_cast<std::uint32_t>('b'));
    ASSERT_EQ(got[3].kind, SwoPacket::Timestamp);
    // Each write follows a CYCCNT read placed alike: the second timestamp is the core cycles
    // between the two writes, TSPrescale 1 (C1.7, ITM_TCR).
    EXPECT_EQ(got[3].value, peek("cyc2") - peek("cyc1"));
    EXPECT_GT(got[3].value, 80u) << "forty loop passes lie between them";
}

}  // namespace
}  // namespace coretest

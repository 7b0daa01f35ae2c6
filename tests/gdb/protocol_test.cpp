// The protocol without a socket: framing, and the command handlers against a fake target.
#include "gdb/packet.h"
#include "gdb/session.h"
#include "gdb/target_description.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <vector>

namespace f401emu::gdb {
namespace {

using Kind = PacketEvent::Kind;

std::vector<PacketEvent> feed(PacketReader& r, std::string_view bytes)
{
    std::vector<PacketEvent> out;
    r.feed(bytes, out);
    return out;
}

TEST(PacketReader, PacketsArriveWhateverTheSplit)
{
    const std::string wire = encode_packet("m8000000,4") + "+" + encode_packet("g");
    for (std::size_t split = 0; split <= wire.size(); ++split) {
        PacketReader r;
        auto events = feed(r, wire.substr(0, split));
        for (auto& e : feed(r, wire.substr(split))) {
            events.push_back(std::move(e));
        }
        ASSERT_EQ(events.size(), 3u) << "split at " << split;
        EXPECT_EQ(events[0].kind, Kind::Packet);
        EXPECT_EQ(events[0].payload, "m8000000,4");
        EXPECT_EQ(events[1].kind, Kind::Ack);
        EXPECT_EQ(events[2].payload, "g");
        EXPECT_FALSE(r.mid_packet());
    }
}

TEST(PacketReader, BadInputTable)
{
    struct Case {
        const char* wire;
        std::vector<Kind> kinds;
    };
    const Case cases[] = {
        {"$g#00", {Kind::BadChecksum}},  // wrong sum
        {"$g#zz", {Kind::BadChecksum}},  // not hex
        {"\x03", {Kind::Interrupt}},     // Ctrl-C between packets
        {"-", {Kind::Nak}},
        {"garbage$g#67", {Kind::Packet}},  // noise before a packet is skipped
        {"$m0,4$g#67", {Kind::Packet}},    // a packet cut short by a new one
        {"$g#6", {}},                      // unfinished: waits for the rest
    };
    for (const Case& c : cases) {
        PacketReader r;
        const auto events = feed(r, c.wire);
        std::vector<Kind> kinds;
        for (const auto& e : events) {
            kinds.push_back(e.kind);
        }
        EXPECT_EQ(kinds, c.kinds) << c.wire;
    }
}

TEST(PacketReader, OversizedPacketIsDroppedWithoutGrowing)
{
    PacketReader r;
    const std::string big(kMaxPacket * 4, 'a');
    const auto events = feed(r, "$" + big + "#00" + encode_packet("?"));
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].kind, Kind::Oversized);
    EXPECT_EQ(events[1].kind, Kind::Packet);
    EXPECT_EQ(events[1].payload, "?");
}

TEST(PacketFormat, ReservedBytesAreEscapedAndTheSumCoversTheEscapes)
{
    const std::string p = encode_packet("a#b$c}d*");
    EXPECT_EQ(p.substr(0, 14),
              "$a}\x03"
              "b}\x04"
              "c}]d}\x0a#");
    PacketReader r;
    const auto events = feed(r, p);
    ASSERT_EQ(events.size(), 1u);
    ASSERT_EQ(events[0].kind, Kind::Packet);
    EXPECT_EQ(unescape_binary(events[0].payload), "a#b$c}d*");
}

TEST(PacketFormat, Hex)
{
    EXPECT_EQ(to_hex_le(0x08000298, 4), "98020008");
    EXPECT_EQ(parse_hex_le("98020008"), 0x08000298u);
    EXPECT_EQ(parse_hex("ffffffff"), 0xFFFFFFFFu);
    EXPECT_FALSE(parse_hex(""));
    EXPECT_FALSE(parse_hex("12g"));
    EXPECT_FALSE(parse_hex("11112222333344445"));  // wider than 64 bits
    EXPECT_FALSE(from_hex("abc"));
}

// A target of 64 KiB of memory at 0x20000000 and plain registers.
class FakeTarget final : public DebugTarget {
public:
    bool read_register(std::size_t n, std::uint64_t& v) override
    {
        if (n >= register_count()) {
            return false;
        }
        v = regs[n];
        return true;
    }
    bool write_register(std::size_t n, std::uint64_t v) override
    {
        if (n >= register_count()) {
            return false;
        }
        regs[n] = v;
        return true;
    }
    bool read_memory(std::uint32_t addr, std::size_t len, std::string& out) override
    {
        if (addr < kBase || addr - kBase + len > mem.size()) {
            return false;
        }
        out = mem.substr(addr - kBase, len);
        return true;
    }
    bool write_memory(std::uint32_t addr, std::string_view bytes) override
    {
        if (addr < kBase || addr - kBase + bytes.size() > mem.size()) {
            return false;
        }
        mem.replace(addr - kBase, bytes.size(), bytes);
        return true;
    }
    bool breakpoint(bool insert, std::uint32_t addr) override
    {
        if (!insert) {
            return breakpoints.erase(addr) > 0;
        }
        if (breakpoints.size() >= 2) {
            return false;
        }
        breakpoints.insert(addr);
        return true;
    }
    bool watchpoint(bool insert, std::uint32_t addr, std::uint32_t len, WatchKind kind) override
    {
        last_watch = {insert, addr, len, kind};
        return true;
    }
    DebugStop step() override
    {
        ++steps;
        regs[15] += 2;
        DebugStop s;
        s.kind = DebugStop::Kind::Step;
        return s;
    }
    bool breakpoint_address(std::uint32_t addr) override { return addr >= 0x08000000 && addr < 0x08080000; }
    bool set_chip_limits(bool on) override
    {
        chip = on;
        return true;
    }
    std::string limits_text() override { return chip ? "chip" : "wide"; }
    void resume() override { running = true; }
    void halt() override { running = false; }
    bool reset() override
    {
        ++resets;
        return true;
    }
    std::string time_text() override { return "1.500000 s simulated (24000000 cycles at 16 MHz)"; }
    void detach() override { detached = true; }
    void kill() override { killed = true; }

    static constexpr std::uint32_t kBase = 0x20000000;
    std::string mem = std::string(0x10000, '\0');
    std::vector<std::uint64_t> regs = std::vector<std::uint64_t>(register_count(), 0);
    std::set<std::uint32_t> breakpoints;
    struct Watch {
        bool insert;
        std::uint32_t addr, len;
        WatchKind kind;
    } last_watch{};
    int steps = 0, resets = 0;
    bool running = false, detached = false, killed = false, chip = true;
};

class SessionTest : public ::testing::Test {
protected:
    // The reply to one packet, without the acknowledgement and the framing.
    std::string ask(std::string_view payload)
    {
        const std::string out = session.receive(encode_packet(payload));
        EXPECT_TRUE(out.starts_with("+$")) << payload << " -> " << out;
        if (out.size() < 5) {
            return "<none>";
        }
        return out.substr(2, out.size() - 5);
    }

    FakeTarget target;
    Session session{target};
};

TEST_F(SessionTest, SupportedFeaturesNamePacketSize)
{
    const std::string r = ask("qSupported:multiprocess+;swbreak+;hwbreak+;xmlRegisters=arm");
    EXPECT_NE(r.find("PacketSize=4000"), std::string::npos) << r;
    EXPECT_NE(r.find("qXfer:features:read+"), std::string::npos) << r;
    EXPECT_NE(r.find("vContSupported+"), std::string::npos) << r;  // or the debugger steps by breakpoints
}

TEST_F(SessionTest, TargetDescriptionReadInChunksIsTheWholeDocument)
{
    std::string xml;
    for (std::size_t off = 0;;) {
        char args[32];
        std::snprintf(args, sizeof args, "%zx,100", off);  // hex, as every number in the protocol
        const std::string r = ask(std::string("qXfer:features:read:target.xml:") + args);
        ASSERT_FALSE(r.empty());
        ASSERT_TRUE(r[0] == 'm' || r[0] == 'l') << r;
        xml += r.substr(1);
        off = xml.size();
        if (r[0] == 'l') {
            break;
        }
        ASSERT_LT(off, 100000u);
    }
    EXPECT_EQ(xml, target_xml());
    for (const char* needle : {"org.gnu.gdb.arm.m-profile", "org.gnu.gdb.arm.vfp", "name=\"d15\"", "name=\"fpscr\"",
                               "name=\"msp\"", "name=\"psp\"", "name=\"primask\"", "name=\"basepri\"",
                               "name=\"faultmask\"", "name=\"control\"", "name=\"xpsr\""}) {
        EXPECT_NE(xml.find(needle), std::string::npos) << needle;
    }
    EXPECT_EQ(ask("qXfer:features:read:other.xml:0,100"), "E00");
}

TEST_F(SessionTest, RegistersTravelLittleEndianInDescriptionOrder)
{
    target.regs[15] = 0x08000298;
    target.regs[17] = 0x3FF0000000000000ull;  // d0 = 1.0
    const std::string g = ask("g");
    ASSERT_EQ(g.size(), 2u * register_bytes_total());
    EXPECT_EQ(g.substr(15 * 8, 8), "98020008");
    EXPECT_EQ(g.substr(17 * 8, 16), "000000000000f03f");
    EXPECT_EQ(ask("pf"), "98020008");
    EXPECT_EQ(ask("P24=01000000"), "OK");  // primask
    EXPECT_EQ(target.regs[0x24], 1u);
    EXPECT_EQ(ask("G" + g), "OK");
    EXPECT_EQ(target.regs[0x24], 0u);
    EXPECT_EQ(ask("p99"), "E01");
    EXPECT_EQ(ask("P24=01"), "E01");  // wrong width
    EXPECT_EQ(ask("G1234"), "E01");
}

TEST_F(SessionTest, MemoryReadsAndWritesAndAddressesOutsideMemory)
{
    EXPECT_EQ(ask("M20000010,4:deadbeef"), "OK");
    EXPECT_EQ(ask("m20000010,4"), "deadbeef");
    // Binary, with an escaped '#': framed by hand, as the escape is the sender's.
    const std::string x =
        "X20000020,3:a}\x03"
        "b";
    unsigned sum = 0;
    for (const char c : x) {
        sum += static_cast<unsigned char>(c);
    }
    char tail[4];
    std::snprintf(tail, sizeof tail, "#%02x", sum & 0xFF);
    EXPECT_EQ(session.receive("$" + x + tail), "+" + encode_packet("OK"));
    EXPECT_EQ(target.mem.substr(0x20, 3), "a#b");
    EXPECT_EQ(ask("X20000020,0:"), "OK");
    EXPECT_EQ(ask("mffff0000,4"), "E0e");
    EXPECT_EQ(ask("M10000000,1:00"), "E0e");
    EXPECT_EQ(ask("m20000000"), "E01");
    EXPECT_EQ(ask("m1ffffffff,4"), "E01");      // wider than the address space
    EXPECT_EQ(ask("M20000010,4:dead"), "E01");  // fewer bytes than announced
    // A read larger than a reply can hold is cut to what fits.
    EXPECT_EQ(ask("m20000000,8000").size(), kMaxPacket);
}

TEST_F(SessionTest, BreakpointsPastTheLimitAreRefused)
{
    EXPECT_EQ(ask("Z0,80005b8,2"), "OK");
    EXPECT_EQ(ask("Z1,80005c0,2"), "OK");
    EXPECT_EQ(ask("Z0,80005c8,2"), "E1c");
    EXPECT_EQ(ask("z0,80005b8,2"), "OK");
    EXPECT_EQ(ask("Z0,80005c8,2"), "OK");
    EXPECT_EQ(ask("Z2,20000040,4"), "OK");
    EXPECT_TRUE(target.last_watch.insert);
    EXPECT_EQ(target.last_watch.kind, WatchKind::Write);
    EXPECT_EQ(ask("z4,20000040,1"), "OK");
    EXPECT_EQ(target.last_watch.kind, WatchKind::Access);
    EXPECT_EQ(ask("Z3,20000040,0"), "E01");
    EXPECT_EQ(ask("Z0,zz,2"), "E01");
    EXPECT_EQ(ask("Z9,0,0"), "");
}

TEST_F(SessionTest, ABreakpointWhereNoCodeRunsIsAnAddressErrorNotALackOfRoom)
{
    for (const char* p : {"Z0,40004400,2", "Z1,e000e010,2", "Z0,60000000,4"}) {
        EXPECT_EQ(ask(p), "E0e") << p;
    }
    EXPECT_TRUE(target.breakpoints.empty());
    EXPECT_EQ(ask("Z0,80005b8,2"), "OK");   // room was left all along
    EXPECT_EQ(ask("z0,40004400,2"), "OK");  // removing one that cannot be is no error
}

TEST_F(SessionTest, ContinueOwesAStopReplyAndAnInterruptGivesSigint)
{
    EXPECT_EQ(session.receive(encode_packet("vCont;c")), "+");
    EXPECT_TRUE(target.running);
    EXPECT_TRUE(session.running());
    const std::string out = session.receive("\x03");
    EXPECT_FALSE(target.running);
    EXPECT_EQ(out, encode_packet("T02"));
    EXPECT_EQ(ask("?"), "T02");
    EXPECT_EQ(session.receive("\x03"), "");  // halted already: nothing owed
}

TEST_F(SessionTest, StopRepliesNameTheWatchedAddressAndFaultsSayWhat)
{
    session.receive(encode_packet("c"));
    DebugStop w;
    w.kind = DebugStop::Kind::Watchpoint;
    w.watch = WatchKind::Read;
    w.data_addr = 0x200010bc;
    EXPECT_EQ(session.target_stopped(w), encode_packet("T05rwatch:200010bc;"));
    EXPECT_EQ(session.target_stopped(w), "");  // not running: no second reply

    session.receive(encode_packet("c"));
    DebugStop f;
    f.kind = DebugStop::Kind::Fault;
    f.message = "HardFault";
    const std::string out = session.target_stopped(f);
    EXPECT_EQ(out, encode_packet("O" + to_hex("f401emu: HardFault\n")) + encode_packet("T0b"));
}

TEST_F(SessionTest, StepsReplyAtOnce)
{
    EXPECT_EQ(ask("vCont?"), "vCont;c;C;s;S");
    EXPECT_EQ(ask("vCont;s:1;c"), "T05");
    EXPECT_EQ(ask("s"), "T05");
    EXPECT_EQ(ask("s8000400"), "T05");  // from a given address
    EXPECT_EQ(target.steps, 3);
    EXPECT_EQ(target.regs[15], 0x08000402u);
    EXPECT_EQ(ask("vCont;x"), "E01");
    EXPECT_EQ(ask("vCont;:1"), "E01");
}

TEST_F(SessionTest, MonitorCommands)
{
    const auto monitor = [this](std::string_view cmd) { return *from_hex(ask("qRcmd," + to_hex(cmd))); };
    EXPECT_NE(monitor("help").find("monitor reset"), std::string::npos);
    EXPECT_NE(monitor("time").find("1.500000 s simulated (24000000 cycles"), std::string::npos);
    EXPECT_NE(monitor("reset").find("halted"), std::string::npos);
    EXPECT_EQ(target.resets, 1);
    EXPECT_NE(monitor("frobnicate").find("unknown monitor command 'frobnicate'"), std::string::npos);
    EXPECT_NE(monitor("help").find("monitor button press|release"), std::string::npos);
    EXPECT_EQ(monitor("button press"), "this target has no button\n") << "the fake target keeps the default";
    EXPECT_NE(monitor("button push").find("unknown monitor command"), std::string::npos);
    EXPECT_EQ(ask("qRcmd,zz"), "E01");
    // The limits: said by help, shown and switched by "limits".
    EXPECT_NE(monitor("help").find("monitor limits emulator"), std::string::npos);
    EXPECT_EQ(monitor("limits"), "chip\n");
    EXPECT_EQ(monitor("limits emulator"), "wide\n");
    EXPECT_FALSE(target.chip);
    EXPECT_EQ(monitor("limits chip"), "chip\n");
    EXPECT_TRUE(target.chip);
    EXPECT_NE(monitor("limits none").find("unknown monitor command"), std::string::npos);
}

TEST_F(SessionTest, UnknownPacketsGetTheEmptyReplyAndBadChecksumsANak)
{
    EXPECT_EQ(ask("vMustReplyEmpty"), "");
    EXPECT_EQ(ask("QStartNoAckMode"), "");
    EXPECT_EQ(ask("y"), "");
    EXPECT_EQ(session.receive("$g#00"), "-");
    // A '-' for the last reply sends it again.
    const std::string reply = session.receive(encode_packet("m20000000,1"));
    EXPECT_EQ(session.receive("-"), reply.substr(1));
}

TEST_F(SessionTest, DetachAndKillEndTheSession)
{
    EXPECT_EQ(ask("D"), "OK");
    EXPECT_TRUE(target.detached);
    EXPECT_TRUE(session.finished());

    FakeTarget t2;
    Session s2{t2};
    EXPECT_EQ(s2.receive(encode_packet("k")), "+");
    EXPECT_TRUE(t2.killed);
    EXPECT_TRUE(s2.finished());
}

}  // namespace
}  // namespace f401emu::gdb

// The reverse packets of the GDB server against a target that says what history it has.
#include "gdb/session.h"
#include "gdb/packet.h"
#include "gdb/target_description.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace f401emu::gdb {
namespace {

class HistoryTarget final : public DebugTarget {
public:
    bool read_register(std::size_t, std::uint64_t& v) override
    {
        v = 0;
        return true;
    }
    bool write_register(std::size_t n, std::uint64_t) override
    {
        ++writes;
        return n != refused_register;
    }
    bool read_memory(std::uint32_t, std::size_t len, std::string& out) override
    {
        out.assign(len, '\0');
        return true;
    }
    bool write_memory(std::uint32_t, std::string_view) override
    {
        ++writes;
        return true;
    }
    bool breakpoint(bool, std::uint32_t) override { return true; }
    bool watchpoint(bool, std::uint32_t, std::uint32_t, WatchKind) override { return true; }
    DebugStop step() override { return stop_of(DebugStop::Kind::Step); }
    void resume() override { running = true; }
    void halt() override { running = false; }
    bool reset() override
    {
        ++resets;
        return true;
    }
    bool in_past() const override { return past; }
    std::string time_text() override { return "0 s"; }
    void detach() override {}
    void kill() override {}

    bool reverse_supported() const override { return history; }
    std::optional<HistoryStop> reverse_step() override
    {
        ++back_steps;
        return history ? std::optional<HistoryStop>(next_back) : std::nullopt;
    }
    std::optional<HistoryStop> reverse_continue() override
    {
        if (!history) {
            return std::nullopt;
        }
        return next_back;
    }
    std::optional<DebugStop> run_in_past() override { return past_stop; }
    std::string history_text() override { return "in the past: 1.000000 s simulated"; }

    static DebugStop stop_of(DebugStop::Kind kind, WatchKind watch = WatchKind::Write, std::uint32_t addr = 0)
    {
        DebugStop s;
        s.kind = kind;
        s.watch = watch;
        s.data_addr = addr;
        return s;
    }

    bool history = true;
    bool past = false;
    std::size_t refused_register = 99;
    int writes = 0;
    int resets = 0;
    bool running = false;
    int back_steps = 0;
    HistoryStop next_back;
    std::optional<DebugStop> past_stop;
};

class ReverseSession : public ::testing::Test {
protected:
    std::string ask(std::string_view payload)
    {
        const std::string out = session.receive(encode_packet(payload));
        if (out.size() < 5) {
            return "<none>";
        }
        return out.substr(2, out.size() - 5);
    }
    HistoryTarget target;
    Session session{target};
};

TEST_F(ReverseSession, WithoutHistoryTheReversePacketsAreUnsupported)
{
    target.history = false;
    EXPECT_EQ(ask("qSupported:multiprocess+").find("Reverse"), std::string::npos);
    EXPECT_EQ(ask("bs"), "");
    EXPECT_EQ(ask("bc"), "");
}

TEST_F(ReverseSession, StopRepliesOfTheMovesBack)
{
    const std::string features = ask("qSupported:multiprocess+");
    EXPECT_NE(features.find(";ReverseStep+"), std::string::npos) << features;
    EXPECT_NE(features.find(";ReverseContinue+"), std::string::npos) << features;

    target.next_back.stop = HistoryTarget::stop_of(DebugStop::Kind::Step);
    EXPECT_EQ(ask("bs"), "T05");
    EXPECT_EQ(target.back_steps, 1);

    const auto stop = [](DebugStop::Kind kind, bool begin = false, bool interrupted = false,
                         WatchKind watch = WatchKind::Write, std::uint32_t addr = 0) {
        HistoryStop h;
        h.stop = HistoryTarget::stop_of(kind, watch, addr);
        h.history_begin = begin;
        h.interrupted = interrupted;
        return h;
    };
    const struct {
        HistoryStop stop;
        std::string reply;
    } cases[] = {
        {stop(DebugStop::Kind::Breakpoint), "T05"},
        {stop(DebugStop::Kind::Watchpoint, false, false, WatchKind::Write, 0x200010bc), "T05watch:200010bc;"},
        {stop(DebugStop::Kind::Watchpoint, false, false, WatchKind::Access, 0x20000004), "T05awatch:20000004;"},
        {stop(DebugStop::Kind::Step, true), "T05replaylog:begin;"},
        {stop(DebugStop::Kind::Step, false, true), "T02"},  // the debugger interrupted the move
    };
    for (const auto& c : cases) {
        target.next_back = c.stop;
        EXPECT_EQ(ask("bc"), c.reply);
        EXPECT_EQ(ask("?"), c.reply);  // the last stop, asked again
        EXPECT_EQ(ask("bs"), c.reply);
    }
    EXPECT_FALSE(target.running);
}

TEST_F(ReverseSession, ContinueInThePastStopsThereOrRunsOnFromThePresent)
{
    target.past_stop = HistoryTarget::stop_of(DebugStop::Kind::Breakpoint);
    EXPECT_EQ(ask("c"), "T05");  // met in the past: the reply comes at once
    EXPECT_FALSE(target.running);
    EXPECT_FALSE(session.running());

    target.past_stop.reset();  // through to the present: the live board runs on
    EXPECT_EQ(ask("c"), "<none>");
    EXPECT_TRUE(target.running);
    EXPECT_TRUE(session.running());
}

// The past is read-only: a write there would rewrite what came after it. Every kind of write
// gets an error reply and reaches nothing; in the present they are made.
TEST_F(ReverseSession, WritesAndResetsInThePastAreRefused)
{
    const std::string all_registers(2 * register_bytes_total(), '0');
    const struct {
        const char* what;
        std::string packet;
    } writes[] = {
        {"G", "G" + all_registers}, {"P", "Pf=00010008"},   {"M", "M20000000,2:abcd"},
        {"X", "X20000000,1:a"},     {"c ADDR", "c8000100"},
    };
    for (const auto& w : writes) {
        target.past = true;
        EXPECT_EQ(ask(w.packet), "E0d") << w.what;
        EXPECT_EQ(target.writes, 0) << w.what;
        target.past = false;
    }
    EXPECT_EQ(ask("G" + all_registers), "OK");
    EXPECT_EQ(ask("Pf=00010008"), "OK");
    EXPECT_EQ(ask("M20000000,2:abcd"), "OK");

    target.past = true;
    std::string reply = *from_hex(ask("qRcmd," + to_hex("reset")));
    EXPECT_NE(reply.find("refused"), std::string::npos) << reply;
    EXPECT_EQ(target.resets, 0);
    target.past = false;
    reply = *from_hex(ask("qRcmd," + to_hex("reset")));
    EXPECT_EQ(reply, "board reset; halted at the reset vector\n");
    EXPECT_EQ(target.resets, 1);
}

// 'G' writes every register: one the target refuses makes the reply an error, not "OK".
TEST_F(ReverseSession, ARegisterWriteRefusedInGIsAnError)
{
    target.refused_register = 16;
    EXPECT_EQ(ask("G" + std::string(2 * register_bytes_total(), '0')), "E01");
}

// A move back may take long: its packet is acknowledged before the work, so the debugger
// does not send it again while it waits.
TEST_F(ReverseSession, ALongMoveIsAcknowledgedBeforeItsWork)
{
    std::string early;
    session.send_early([&](std::string_view bytes) { early += bytes; });
    target.next_back.stop = HistoryTarget::stop_of(DebugStop::Kind::Breakpoint);
    const std::string out = session.receive(encode_packet("bc"));
    EXPECT_EQ(early, "+");
    EXPECT_EQ(out, encode_packet("T05"));
    early.clear();
    session.receive(encode_packet("g"));  // quick: acknowledged with its reply
    EXPECT_EQ(early, "");
}

TEST_F(ReverseSession, MonitorHistorySaysWhereTheBoardIs)
{
    const std::string reply = ask("qRcmd," + to_hex("history"));
    EXPECT_EQ(*from_hex(reply), "in the past: 1.000000 s simulated\n");
}

}  // namespace
}  // namespace f401emu::gdb

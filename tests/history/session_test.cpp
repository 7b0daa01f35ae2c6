// The reverse packets of the GDB server against a target that says what history it has.
#include "gdb/packet.h"
#include "gdb/session.h"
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
    bool write_register(std::size_t, std::uint64_t) override { return true; }
    bool read_memory(std::uint32_t, std::size_t len, std::string& out) override
    {
        out.assign(len, '\0');
        return true;
    }
    bool write_memory(std::uint32_t, std::string_view) override { return true; }
    bool breakpoint(bool, std::uint32_t) override { return true; }
    bool watchpoint(bool, std::uint32_t, std::uint32_t, WatchKind) override { return true; }
    DebugStop step() override { return {DebugStop::Kind::Step}; }
    void resume() override { running = true; }
    void halt() override { running = false; }
    void reset() override {}
    std::string time_text() override { return "0 s"; }
    void detach() override {}
    void kill() override {}

    bool reverse_supported() const override { return history; }
    std::optional<HistoryStop> reverse_step() override
    {
        ++back_steps;
        return history ? std::optional<HistoryStop>(HistoryStop{}) : std::nullopt;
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

    bool history = true;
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

    EXPECT_EQ(ask("bs"), "T05");
    EXPECT_EQ(target.back_steps, 1);

    const struct {
        HistoryStop stop;
        std::string reply;
    } cases[] = {
        {HistoryStop{{DebugStop::Kind::Breakpoint}, false}, "T05"},
        {HistoryStop{{DebugStop::Kind::Watchpoint, 0, WatchKind::Write, 0x200010bc}, false}, "T05watch:200010bc;"},
        {HistoryStop{{DebugStop::Kind::Watchpoint, 0, WatchKind::Access, 0x20000004}, false}, "T05awatch:20000004;"},
        {HistoryStop{{DebugStop::Kind::Step}, true}, "T05replaylog:begin;"},
    };
    for (const auto& c : cases) {
        target.next_back = c.stop;
        EXPECT_EQ(ask("bc"), c.reply);
        EXPECT_EQ(ask("?"), c.reply);  // the last stop, asked again
    }
    EXPECT_FALSE(target.running);
}

TEST_F(ReverseSession, ContinueInThePastStopsThereOrRunsOnFromThePresent)
{
    target.past_stop = DebugStop{DebugStop::Kind::Breakpoint};
    EXPECT_EQ(ask("c"), "T05");  // met in the past: the reply comes at once
    EXPECT_FALSE(target.running);
    EXPECT_FALSE(session.running());

    target.past_stop.reset();  // through to the present: the live board runs on
    EXPECT_EQ(ask("c"), "<none>");
    EXPECT_TRUE(target.running);
    EXPECT_TRUE(session.running());
}

TEST_F(ReverseSession, MonitorHistorySaysWhereTheBoardIs)
{
    const std::string reply = ask("qRcmd," + to_hex("history"));
    EXPECT_EQ(*from_hex(reply), "in the past: 1.000000 s simulated\n");
}

}  // namespace
}  // namespace f401emu::gdb

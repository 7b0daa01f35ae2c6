#include "board_fixture.h"

#include <unistd.h>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>

namespace f401sys {

using f401emu::StopReason;
using f401emu::TraceEvent;

// An empty variable counts as unset. When the build named no image either, the empty path makes
// SetUp skip the test instead of failing it.
std::string firmware_elf_path()
{
    // The environment may name another image than the one the build made.
    if (const char* env = std::getenv("F401_FIRMWARE_ELF"); env != nullptr && *env != '\0') {
        return env;
    }
#ifdef F401_FIRMWARE_ELF
    return F401_FIRMWARE_ELF;
#else
    return {};
#endif
}

Cycle handle_time_of(const std::string& elf)
{
    static std::map<std::string, Cycle> measured;
    if (const auto it = measured.find(elf); it != measured.end()) {
        return it->second;
    }
    f401emu::Board board{f401emu::BoardOptions{}};
    std::vector<Cycle> idle_starts;
    Cycle last_rx = 0;
    board.set_trace([&](TraceEvent ev, Cycle when, std::uint32_t) {
        if (ev == TraceEvent::IdleStart) {
            idle_starts.push_back(when);
        } else if (ev == TraceEvent::UsartRxByte) {
            last_rx = when;
        }
    });
    board.load_elf(elf);
    Cycle longest = 0;
    bool all_seen = board.run_until(ms(10)) == StopReason::Deadline;
    // Each line in one run of its own (the idle fast-forward proves a loop idle within a run).
    for (const char* line : {"fvz=500\r", "fper=10\r", "tim_rst\r", "start\r", "fvz=1\r", "stop\r"}) {
        const std::string text = line;
        board.queue_rx(text);
        const Cycle end = board.now() + (text.size() + 2) * kFrameTime + ms(5);
        all_seen = all_seen && board.run_until(end) == StopReason::Deadline;
        const auto idle = std::upper_bound(idle_starts.begin(), idle_starts.end(), last_rx);
        if (idle == idle_starts.end()) {
            all_seen = false;
            break;
        }
        longest = std::max(longest, *idle - last_rx);
    }
    const Cycle result = all_seen ? longest + longest / 4 + 1 : 0;
    measured[elf] = result;
    return result;
}

void BoardTest::SetUp()
{
    const std::string elf = firmware_elf_path();
    if (elf.empty() || !std::filesystem::exists(elf)) {
        GTEST_FAIL() << "firmware image '" << elf << "' (F401_FIRMWARE_ELF) not found; build it with scripts/build";
    }
    board_ = std::make_unique<f401emu::Board>(board_options());
    board_->cpu().count_block_runs(count_block_runs());
    board_->on_tx([this](std::uint8_t byte, Cycle when) {
        TxByte b;
        b.byte = byte;
        b.end = when;
        // Frames leave the line in the order their bytes were written into the data register.
        b.written = tx_.size() < dr_writes_.size() ? dr_writes_[tx_.size()] : when - kFrameTime;
        tx_.push_back(b);
        if (byte == '\n') {
            TxLine line;
            for (std::size_t i = line_start_; i < tx_.size(); ++i) {
                line.text.push_back(static_cast<char>(tx_[i].byte));
            }
            line.first_write = tx_[line_start_].written;
            line.first_end = tx_[line_start_].end;
            line.last_end = when;
            line.record = parse_record(line.text);
            lines_.push_back(std::move(line));
            line_start_ = tx_.size();
        }
    });
    board_->set_trace([this](TraceEvent ev, Cycle when, std::uint32_t arg) {
        switch (ev) {
        case TraceEvent::UsartDrWrite: dr_writes_.push_back(when); break;
        case TraceEvent::UsartRxByte: rx_.emplace_back(when, static_cast<std::uint8_t>(arg)); break;
        case TraceEvent::DmaTcif0Set: sample_ready_.push_back(when); break;
        case TraceEvent::AdcConversionEnd: conversions_.push_back({when, arg}); break;
        default: break;
        }
    });
    board_->load_elf(elf);
    if (const char* dir = std::getenv("F401_COVERAGE_DIR"); dir != nullptr && *dir != '\0') {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = std::string(info->test_suite_name()) + "." + info->name();
        for (char& c : name) {
            if (c == '/') {
                c = '_';
            }
        }
        f401emu::insight::InsightFiles files;
        files.coverage = std::string(dir) + "/" + name + "-" + std::to_string(::getpid()) + ".info";
        files.test_name = name;
        coverage_ =
            std::make_unique<f401emu::insight::RunInsight>(board_->cpu(), elf, files, board_->cpu().core_cycles());
    }
    handle_time_ = handle_time_of(elf);
    ASSERT_GT(handle_time_, 0u) << "the image never went back to its idle poll after a command line";
    if (run_start_up()) {
        ASSERT_TRUE(run_to(ms(10))) << "during start-up";
    }
}

void BoardTest::TearDown()
{
    if (!board_) {
        return;
    }
    if (coverage_) {
        try {
            coverage_->finish(board_->cpu().core_cycles());
        } catch (const std::exception& e) {
            ADD_FAILURE() << e.what();
        }
        coverage_.reset();
    }
    for (const auto& u : board_->unclaimed()) {
        ADD_FAILURE() << "unclaimed " << (u.write ? "write" : "read") << " of " << u.size << " bytes at 0x" << std::hex
                      << u.addr << " from pc 0x" << u.pc << std::dec << (u.by_dma ? " (DMA)" : "") << ", " << u.count
                      << " times from cycle " << u.when;
    }
    for (const auto& u : board_->unclocked()) {
        ADD_FAILURE() << "access to an unclocked peripheral: " << (u.write ? "write" : "read") << " of " << u.reg
                      << " at 0x" << std::hex << u.addr << " from pc 0x" << u.pc << std::dec << ", " << u.count
                      << " times from cycle " << u.when << (u.note.empty() ? "" : ", " + u.note);
    }
    for (const auto& u : board_->unsupported()) {
        ADD_FAILURE() << "access of " << u.size << " bytes to " << u.reg << " from pc 0x" << std::hex << u.pc
                      << std::dec << ": " << u.note;
    }
    for (const auto& u : board_->unmodelled()) {
        ADD_FAILURE() << "the image used " << u.peripheral << " " << u.feature
                      << ", which the model does not reproduce (pc 0x" << std::hex << u.pc << std::dec << ")";
    }
    std::size_t malformed = 0;
    for (const auto& line : lines_) {
        if (!line.record && ++malformed <= 5) {
            ADD_FAILURE() << "malformed record on the line: \"" << ::testing::PrintToString(line.text)
                          << "\" ending at cycle " << line.last_end;
        }
    }
    EXPECT_EQ(malformed, 0u) << "lines that are not records";
    if (board_options().fault == f401emu::ClockFault::None && run_start_up()) {
        const auto trap = trapped_in();
        EXPECT_FALSE(trap.has_value()) << "the firmware ended in " << trap.value_or("");
    }
}

::testing::AssertionResult BoardTest::run_to(Cycle until)
{
    if (until <= now()) {
        return ::testing::AssertionSuccess();
    }
    const StopReason r = board_->run_until(until);
    if (r != StopReason::Deadline) {
        return ::testing::AssertionFailure()
               << "the run stopped at cycle " << now() << " in " << pc_function() << ": " << board_->failure();
    }
    return ::testing::AssertionSuccess();
}

Cycle BoardTest::send(std::string_view bytes)
{
    const std::size_t target = rx_.size() + bytes.size();
    board_->queue_rx(bytes);
    const double timeout_s = f401emu::to_seconds((bytes.size() + 2) * kFrameTime);
    auto r = run_until([&] { return rx_.size() >= target && board_->rx_pending() == 0; }, timeout_s,
                       f401emu::to_seconds(kFrameTime));
    if (!r) {
        ADD_FAILURE() << "sending " << ::testing::PrintToString(std::string(bytes)) << ": " << r.message() << " ("
                      << rx_.size() << " of " << target << " bytes received)";
        return now();
    }
    const Cycle received = rx_.back().first;
    if (auto h = run_to(received + handle_time_); !h) {
        ADD_FAILURE() << "after sending: " << h.message();
    }
    return received;
}

::testing::AssertionResult BoardTest::wait_for_lines(std::size_t total, double timeout_s)
{
    auto r = run_until([&] { return lines_.size() >= total; }, timeout_s);
    if (!r) {
        r << " (waiting for " << total << " lines, got " << lines_.size() << ")";
    }
    return r;
}

std::vector<TxLine> BoardTest::records_from(std::size_t first) const
{
    std::vector<TxLine> out;
    for (std::size_t i = first; i < lines_.size(); ++i) {
        // Malformed lines are left out here and reported by TearDown. The result holds copies, so
        // it stays valid while lines_ grows.
        if (lines_[i].record) {
            out.push_back(lines_[i]);
        }
    }
    return out;
}

std::optional<Cycle> BoardTest::sample_ready_before(Cycle t) const
{
    // The binary search needs ascending times, which holds because events are appended as
    // simulated time advances. With events at 100 and 200, t = 200 gives 200, t = 199 gives 100
    // and t = 99 gives nothing.
    auto it = std::upper_bound(sample_ready_.begin(), sample_ready_.end(), t);
    if (it == sample_ready_.begin()) {
        return std::nullopt;
    }
    return *(it - 1);
}

std::vector<std::uint8_t> BoardTest::peek_bytes(std::uint32_t addr, std::size_t n) const
{
    // Sized up front, so callers can index all n bytes even after a failed read.
    std::vector<std::uint8_t> out(n);
    if (!board_->cpu().read_mem(addr, out.data(), n)) {
        ADD_FAILURE() << "cannot read " << n << " bytes at 0x" << std::hex << addr;
    }
    return out;
}

std::uint32_t BoardTest::peek_u32(std::string_view name, std::uint32_t offset) const
{
    return board_->peek32(sym(name) + offset);
}

std::int32_t BoardTest::peek_i32(std::string_view name, std::uint32_t offset) const
{
    return static_cast<std::int32_t>(peek_u32(name, offset));
}

std::uint16_t BoardTest::peek_u16(std::string_view name) const
{
    const auto b = peek_bytes(sym(name), 2);
    // Little-endian: bytes 0x34, 0x12 give 0x1234.
    return static_cast<std::uint16_t>(b[0] | (b[1] << 8));
}

std::uint8_t BoardTest::peek_u8(std::string_view name, std::uint32_t offset) const
{
    return peek_bytes(sym(name) + offset, 1)[0];
}

void BoardTest::poke_u32(std::string_view name, std::uint32_t value) { board_->poke32(sym(name), value); }

std::uint32_t BoardTest::read_reg(std::uint32_t addr)
{
    std::uint32_t v = 0;
    if (!board_->cpu().bus().bus_read(addr, 4, v)) {
        ADD_FAILURE() << "no register answers a read at 0x" << std::hex << addr;
    }
    return v;
}

void BoardTest::write_reg(std::uint32_t addr, std::uint32_t value)
{
    if (!board_->cpu().bus().bus_write(addr, 4, value)) {
        ADD_FAILURE() << "no register answers a write at 0x" << std::hex << addr;
    }
}

std::string BoardTest::pc_function() const
{
    const auto s = board_->cpu().symbol_at(board_->cpu().pc());
    return s ? s->name : std::string("?");
}

bool BoardTest::pc_in(std::string_view function) const
{
    const auto s = board_->cpu().symbol(function);
    const std::uint32_t pc = board_->cpu().pc() & ~1u;
    // The lower bound is tested first, since the unsigned difference would wrap for a pc below the
    // symbol. A symbol of size 0 still covers its first two bytes, one short Thumb instruction.
    return s && pc >= s->addr && pc - s->addr < std::max<std::uint32_t>(s->size, 2);
}

std::optional<std::string> BoardTest::trapped_in() const
{
    for (std::string_view trap : kTrapHandlers) {
        if (pc_in(trap)) {
            return std::string(trap);
        }
    }
    return std::nullopt;
}

}  // namespace f401sys

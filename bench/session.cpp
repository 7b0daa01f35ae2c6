#include "session.h"

#include <sstream>

namespace f401bench {

using f401emu::StopReason;

Session::Session(const std::string& image, f401emu::TraceFn trace)
    : board_(std::make_unique<f401emu::Board>(f401emu::BoardOptions{}))
{
    if (trace) {
        board_->set_trace([trace = std::move(trace)](f401emu::TraceEvent ev, Cycle when, std::uint32_t arg) {
            trace(ev, cycles_of(when), arg);
        });
    }
    try {
        board_->load_elf(image);
    } catch (const std::exception& e) {
        throw BenchError(std::string("cannot load the image: ") + e.what());
    }
    run_to(10 * kCyclesPerMs);
}

std::string Session::where() const
{
    std::ostringstream os;
    os << "cycle " << now() << ", pc 0x" << std::hex << board_->cpu().pc() << std::dec;
    if (auto s = board_->cpu().symbol_at(board_->cpu().pc())) {
        os << " in " << s->name;
    }
    return os.str();
}

void Session::run_to(Cycle until)
{
    if (until <= now()) {
        return;
    }
    const StopReason r = board_->run_until(time_of(until));
    if (r != StopReason::Deadline) {
        std::string why = board_->failure();
        for (const auto& u : board_->unclaimed()) {
            std::ostringstream os;
            os << "; unclaimed " << (u.write ? "write" : "read") << " at 0x" << std::hex << u.addr << " from pc 0x"
               << u.pc;
            why += os.str();
        }
        throw BenchError("the emulated run stopped at " + where() + ": " + (why.empty() ? "no reason given" : why));
    }
}

void Session::command(std::string_view line)
{
    std::string bytes(line);
    bytes.push_back('\r');
    board_->queue_rx(bytes);
    const Cycle deadline = now() + (bytes.size() + 2) * kFrameCycles + 10 * kCyclesPerMs;
    while (board_->rx_pending() > 0) {
        if (now() >= deadline) {
            throw BenchError("the board did not take the command line \"" + std::string(line) + "\" off the line");
        }
        run_to(now() + kFrameCycles);
    }
    run_to(now() + kFrameCycles + kCyclesPerMs);
}

}  // namespace f401bench

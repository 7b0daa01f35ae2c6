#include "capture/configure.h"

#include <string>
#include <thread>

namespace f401daq {

namespace {
using std::chrono::milliseconds;
constexpr milliseconds kLineGap{10};
}  // namespace

void send_line(Link& link, std::string_view line)
{
    std::string bytes(line);
    bytes += kLineEnd;
    link.write(bytes);
    link.drain(milliseconds(500));
    std::this_thread::sleep_for(kLineGap);
}

std::chrono::steady_clock::time_point configure_board(Link& link, const BoardConfig& config)
{
    send_line(link, kStopLine);
    // A record in flight when "stop" lands still comes out whole (under 2 ms on the line);
    // 50 ms of silence means the stream has ended.
    discard_input(link, milliseconds(50), milliseconds(1000));
    send_line(link, rate_line(config.rate));
    send_line(link, table_hz_line(config.table_hz));
    if (config.reset_time) {
        send_line(link, kResetTimeLine);
    }
    discard_input(link, milliseconds(5), milliseconds(200));
    auto started = std::chrono::steady_clock::now();
    send_line(link, start_line(config.mode));
    return started;
}

}  // namespace f401daq

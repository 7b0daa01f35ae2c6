// One debugger's conversation with the board: packets in, acknowledgements and replies out.
// It holds no socket, so the whole protocol is tested with strings.
#pragma once

#include "debug_target.h"
#include "packet.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace f401emu::gdb {

class Session {
public:
    explicit Session(DebugTarget& target) : target_(target) {}

    // Bytes from the debugger; returns the bytes to send back.
    std::string receive(std::string_view bytes);
    // The running board stopped by itself (breakpoint, watchpoint, fault): the stop reply.
    std::string target_stopped(const DebugStop& stop);
    // The board runs for the debugger (after 'c'): a stop reply is owed.
    bool running() const { return running_; }
    // 'D' or 'k' ended the session: close the connection once the reply is sent.
    bool finished() const { return finished_; }
    // Well-formed packets received so far.
    std::size_t packets() const { return packets_; }
    // What '?' answers before anything ran (the board was halted when the debugger came).
    void set_initial_stop(std::string reply) { last_stop_ = std::move(reply); }
    // Where bytes go that must leave before receive() returns: the acknowledgement of a
    // packet whose work takes long is sent before the work.
    void send_early(std::function<void(std::string_view)> fn) { send_now_ = std::move(fn); }

private:
    std::optional<std::string> handle(std::string_view p);
    std::string stop_reply(const DebugStop& stop);
    std::string send(std::string_view payload);
    bool takes_long(std::string_view p);

    std::string read_registers();
    std::string write_registers(std::string_view hex);
    std::string read_register(std::string_view args);
    std::string write_register(std::string_view args);
    std::string read_memory(std::string_view args);
    std::string write_memory(std::string_view args, bool binary);
    std::string point(bool insert, std::string_view args);
    std::optional<std::string> resume(char action, std::string_view addr);
    std::optional<std::string> vcont(std::string_view args);
    std::optional<std::string> reverse(char action);
    std::string query(std::string_view p);
    std::string monitor(std::string_view hex_command);
    std::string features(std::string_view args);

    DebugTarget& target_;
    PacketReader reader_;
    std::string last_sent_;
    std::string last_stop_ = "S05";
    bool running_ = false;
    bool finished_ = false;
    std::size_t packets_ = 0;
    std::function<void(std::string_view)> send_now_;
};

}  // namespace f401emu::gdb

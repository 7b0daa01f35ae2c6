// A stand-in for the board on a TCP port or a pseudo-terminal, for the end-to-end tests: it
// takes the firmware's command lines and streams records like it, on a clock that runs
// `speed` times faster than the host's, and on demand breaks the stream the way real links
// do: garbage, a missing stretch, a dropped connection, a reset, silence.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace f401daq::test {

struct FakeScript {
    double speed = 20;                                // device seconds per host second
    bool pty = false;                                 // a pseudo-terminal instead of a TCP port
    bool silent = false;                              // takes commands, never sends a record
    std::int64_t start_count = 0;                     // the timestamp count when acquisition first starts
    std::string stream_on_connect;                    // "adc"/"start": streaming before any command
    std::string greeting;                             // raw bytes sent as a client connects
    std::vector<std::pair<int, std::string>> inject;  // raw bytes after record k
    int skip_from = -1, skip_to = -1;                 // records [from, to) are due but not sent
    int drop_after = -1;                              // close the connection after record k (once)
    double down_for = 0;                              // then refuse connections this long (< 0: for ever)
    bool reset_on_drop = false;                       // and come back as a freshly reset board
    bool hold_clock_on_drop = false;                  // its clock and stream hold from the drop to the next command
    int hang_up_after = -1;                           // pty: close the pty for good after record k
    double line_delay = 0;                            // host seconds from a command line's arrival to its effect
                                                      // (a USB bridge's and the board's buffers)
};

class FakeBoard {
public:
    explicit FakeBoard(FakeScript script);
    ~FakeBoard();
    FakeBoard(const FakeBoard&) = delete;
    FakeBoard& operator=(const FakeBoard&) = delete;

    // "tcp:127.0.0.1:PORT" or the pty's path.
    std::string port() const;
    const std::string& pty_path() const { return pty_path_; }
    // Command lines received, each with the number of the connection it came on (1, 2, ...).
    std::vector<std::pair<int, std::string>> lines() const;
    std::vector<std::string> lines_on(int connection) const;
    int connections() const { return connections_.load(); }
    bool hung_up() const { return hung_up_.load(); }
    std::int64_t records_sent() const { return sent_.load(); }

private:
    void run();
    void listen_on(std::uint16_t port);
    void handle_bytes(const char* p, std::size_t n);
    void command(const std::string& line);
    void emit_due(double now);
    void send_raw(const std::string& bytes);
    void drop_client(double now);
    void reset_board();

    FakeScript s_;
    int listen_fd_ = -1;
    int client_fd_ = -1;
    int pty_master_ = -1;
    int pty_slave_keep_ = -1;
    std::string pty_path_;
    std::uint16_t port_ = 0;
    std::thread thread_;
    std::atomic<bool> quit_{false};
    std::atomic<int> connections_{0};
    std::atomic<std::int64_t> sent_{0};
    std::atomic<bool> hung_up_{false};
    mutable std::mutex mu_;
    std::vector<std::pair<int, std::string>> lines_;
    std::string partial_;
    std::deque<std::pair<double, std::string>> delayed_;  // lines not yet taken, with when

    // The board model, in device ticks of 0.1 ms.
    enum class State { Off, Adc, Table } state_ = State::Off;
    bool started_once_ = false;
    double count_ = 0;            // the timestamp clock in seconds, counting only while on
    std::int64_t period_ = 1000;  // 10 per second after reset
    int table_hz_ = 1;
    double last_now_ = 0;      // host seconds at the last model update
    double device_ = 0;        // device seconds since creation
    double next_trigger_ = 0;  // device seconds
    int record_index_ = 0;
    bool dropped_ = false;
    bool held_ = false;
    double down_until_ = 0;
};

}  // namespace f401daq::test

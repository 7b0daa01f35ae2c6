// The one board connection behind f401daq view, shared by every page that watches: a thread
// that reads the records, publishes them to the pages, writes the recording, sends the
// commands the pages ask for, and finds the board again when it goes away, with capture's
// rules: no records for two periods and a second, or the port gone, is a loss; a new try
// every 500 ms, only on the same device, the same configuration sent again, given up after
// --reconnect-timeout. A pseudo-terminal is never opened again (its name goes to whichever
// program asks for a pty next); a silent one is configured again in place.
#pragma once

#include "link/link.h"
#include "link/port_address.h"
#include "link/port_identity.h"
#include "protocol/firmware_protocol.h"
#include "protocol/line_splitter.h"
#include "protocol/timeline.h"
#include "view/record_feed.h"
#include "view/view_recording.h"
#include "view/view_request.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace f401daq {

struct ViewOptions {
    std::string port;
    std::string listen = "127.0.0.1:8080";
    bool open = false;
    std::string start_mode = "adc";  // adc, table or off (leave the board stopped)
    int rate = kRateAfterReset;
    int table_hz = kTableHzAfterReset;
    double vref = 3.3;
    double reconnect_timeout = 30;
    std::string record_dir = ".";
};

// What the pages show about the board; a copy taken under the session's lock.
struct SessionStatus {
    std::string state;   // "connected", "waiting for records", "reconnecting", "lost"
    std::string detail;  // a sentence for the page
    std::string port;
    std::string mode;  // "adc", "table" or "off" (stopped)
    int rate = 0;
    double real_rate = 0;
    int table_hz = 0;
    double vref = 0;
    std::int64_t records = 0;
    std::int64_t gaps = 0;
    std::int64_t missing = 0;
    std::int64_t malformed = 0;
    std::int64_t out_of_order = 0;
    std::int64_t reconnects = 0;
    bool recording = false;
    std::string recording_path;
    std::int64_t recording_rows = 0;
    std::string recording_error;
    std::string finished_path;
    std::int64_t finished_rows = 0;
};

struct SessionReply {
    int http_status = 200;  // 200 done, 400 refused, 409 not now, 503 board away
    std::string message;    // the line sent, or why not
};

class BoardSession {
public:
    explicit BoardSession(const ViewOptions& o);
    ~BoardSession();

    // Opens the port and configures the board, then starts the thread. Throws OpenError
    // or LinkLost with a message for the user.
    void start();
    // Sends "stop", ends a recording, joins the thread.
    void finish();

    SessionStatus status() const;
    RecordFeed& feed() { return feed_; }

    // A checked command line, sent by the board thread; waits until it went out.
    SessionReply command(const CheckedCommand& c);
    SessionReply start_recording();
    SessionReply stop_recording();
    // After "lost": start trying again.
    SessionReply reconnect();

private:
    enum class State { Stopped, Waiting, Streaming, Reconnecting, Resuming, Lost };
    struct Pending {
        std::string line;
        std::promise<SessionReply> done;
    };
    using Clock = std::chrono::steady_clock;

    void run();
    void send_pending();
    SessionReply apply(const std::string& line);
    void settle_before_switch();
    void configure();
    void on_line(std::string_view line, bool overlong, Clock::time_point now);
    void lose(const std::string& why, Clock::time_point now);
    void try_reopen(Clock::time_point now);
    void check_silence(Clock::time_point now);
    void resume_in_place(Clock::time_point now);
    void pty_lost(const std::string& why);
    bool on_pty() const { return board_port_ && board_port_->pty; }
    std::chrono::milliseconds first_record_wait() const;

    ViewOptions o_;
    PortSpec spec_;
    RecordFeed feed_;

    mutable std::mutex mu_;  // guards everything below that the pages read
    State state_ = State::Stopped;
    std::string detail_;
    Mode mode_ = Mode::Adc;
    bool streaming_ = false;  // "adc" or "start" was the last of those and "stop"
    int rate_;
    int table_hz_;
    Timeline timeline_;
    std::int64_t new_period_ = 0;  // after "fvz=": the period from the next record on
    bool time_reset_ = false;      // "tim_rst" sent, its smaller count not seen yet
    std::int64_t last_count_ = 0;  // the latest timestamp as the board sent it
    std::int64_t malformed_ = 0;
    std::int64_t reconnects_ = 0;
    Recording recording_;
    std::deque<Pending> pending_;
    bool reconnect_asked_ = false;
    bool pty_gone_ = false;  // the board's pty closed: nothing to reconnect to
    std::string last_refusal_;

    // The board thread's own.
    std::unique_ptr<Link> link_;
    std::optional<PortIdentity> board_port_;  // what the serial port was at the first open
    LineSplitter splitter_{64};
    Clock::time_point reconfigured_{};   // the configuration went out again after a loss
    Clock::time_point deadline_{};       // first record after a start or a reconnect
    Clock::time_point lost_deadline_{};  // the port must be back by then
    Clock::time_point next_try_{};
    Clock::time_point last_record_{};
    Clock::time_point next_flush_{};
    bool told_silent_ = false;

    std::atomic<bool> quit_{false};
    std::thread thread_;
};

}  // namespace f401daq

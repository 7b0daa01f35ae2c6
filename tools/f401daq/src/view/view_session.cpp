#include "view/view_session.h"

#include "capture/configure.h"
#include "protocol/record.h"

#include <cstdio>

namespace f401daq {

namespace {

using std::chrono::milliseconds;

std::string seconds_text(double s)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f s", s);
    return buf;
}

const char* mode_word(Mode m) { return m == Mode::Adc ? "adc" : "table"; }

// A switch of source waits until the line has been this quiet after "stop": records made
// before the board took the command (in its buffers, the USB bridge's, the socket's) have
// arrived by then, and are shown under the source they were made in.
constexpr milliseconds kSwitchQuiet(150);
constexpr milliseconds kSwitchLimit(2000);

std::int64_t host_ticks(std::chrono::steady_clock::time_point t)
{
    return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count() / 100;
}

}  // namespace

BoardSession::BoardSession(const ViewOptions& o)
    : o_(o),
      spec_(parse_port_spec(o.port)),
      mode_(o.start_mode == "table" ? Mode::Table : Mode::Adc),
      streaming_(o.start_mode != "off"),
      rate_(o.rate),
      table_hz_(o.table_hz),
      timeline_(sample_period_ticks(o.rate)),
      recording_(o.record_dir, o.vref)
{
}

BoardSession::~BoardSession() { finish(); }

milliseconds BoardSession::first_record_wait() const { return milliseconds(2 * sample_period_ms(rate_) + 1000); }

void BoardSession::configure()
{
    if (streaming_) {
        configure_board(*link_, BoardConfig{mode_, rate_, table_hz_, false});
    } else {
        send_line(*link_, kStopLine);
        discard_input(*link_, milliseconds(50), milliseconds(1000));
        send_line(*link_, rate_line(rate_));
        send_line(*link_, table_hz_line(table_hz_));
    }
}

void BoardSession::start()
{
    link_ = open_link(spec_);
    board_port_ = link_->identity();
    configure();
    auto now = Clock::now();
    {
        std::lock_guard<std::mutex> lock(mu_);
        state_ = streaming_ ? State::Waiting : State::Stopped;
        detail_ = streaming_ ? "" : "stopped";
        deadline_ = now + first_record_wait();
        next_flush_ = now;
    }
    thread_ = std::thread([this] { run(); });
}

void BoardSession::finish()
{
    if (!thread_.joinable()) {
        return;
    }
    quit_ = true;
    thread_.join();
    if (link_) {
        try {
            send_line(*link_, kStopLine);
        } catch (const LinkLost&) {
            // Gone already; nothing to stop.
        }
        link_.reset();
    }
    std::lock_guard<std::mutex> lock(mu_);
    try {
        recording_.stop();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "f401daq view: %s\n", e.what());
    }
    for (auto& p : pending_) {
        p.done.set_value({503, "f401daq view is ending; nothing was sent"});
    }
    pending_.clear();
    feed_.notify();
}

SessionStatus BoardSession::status() const
{
    std::lock_guard<std::mutex> lock(mu_);
    SessionStatus s;
    switch (state_) {
    case State::Stopped:
    case State::Streaming: s.state = "connected"; break;
    case State::Waiting: s.state = "waiting for records"; break;
    case State::Reconnecting:
    case State::Resuming: s.state = "reconnecting"; break;
    case State::Lost: s.state = "lost"; break;
    }
    s.detail = detail_;
    s.port = spec_.text;
    s.mode = streaming_ ? mode_word(mode_) : "off";
    s.rate = rate_;
    s.real_rate = real_rate(rate_);
    s.table_hz = table_hz_;
    s.vref = o_.vref;
    s.records = timeline_.records();
    s.gaps = timeline_.gaps();
    s.missing = timeline_.missing();
    s.malformed = malformed_;
    s.out_of_order = timeline_.out_of_order();
    s.reconnects = reconnects_;
    s.recording = recording_.active();
    s.recording_path = recording_.path();
    s.recording_rows = recording_.rows();
    s.recording_error = recording_.error();
    s.finished_path = recording_.finished_path();
    s.finished_rows = recording_.finished_rows();
    return s;
}

SessionReply BoardSession::command(const CheckedCommand& c)
{
    if (!c.ok()) {
        return {400, c.error};
    }
    std::future<SessionReply> reply;
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (state_ == State::Reconnecting || state_ == State::Resuming || state_ == State::Lost) {
            return {503, "the board is not connected (" + std::string(state_ == State::Lost ? "lost" : "reconnecting") +
                             "); \"" + c.line + "\" was not sent"};
        }
        bool switches = (c.line == "adc" && mode_ != Mode::Adc) || (c.line == "start" && mode_ != Mode::Table);
        if (recording_.active() && switches && recording_.mode() != (c.line == "adc" ? Mode::Adc : Mode::Table)) {
            return {409, std::string("a recording in ") + mode_word(recording_.mode()) +
                             " mode is running and its CSV has that mode's columns; stop the recording first"};
        }
        pending_.push_back(Pending{c.line, {}});
        reply = pending_.back().done.get_future();
    }
    if (reply.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
        return {503, "the board thread did not send \"" + c.line + "\" within 5 s"};
    }
    return reply.get();
}

// The board never acknowledges a command, and its records do not say which source they come
// from: a table value of 0 to 4095 reads like a conversion. So the source only changes while
// the line is quiet: "stop" first, then every record that still comes belongs to the old
// source, and once nothing has come for a while, the new source is started.
void BoardSession::settle_before_switch()
{
    bool streaming;
    {
        std::lock_guard<std::mutex> lock(mu_);
        streaming = streaming_;
    }
    if (streaming) {
        send_line(*link_, kStopLine);
    }
    char buf[4096];
    auto begin = Clock::now();
    auto quiet_since = begin;
    for (;;) {
        auto now = Clock::now();
        if (now - quiet_since >= kSwitchQuiet || now - begin >= kSwitchLimit) {
            return;
        }
        std::size_t n = link_->read(buf, sizeof buf, milliseconds(20));
        if (n == 0) {
            continue;
        }
        now = Clock::now();
        quiet_since = now;
        splitter_.feed(std::string_view(buf, n), [&](std::string_view l, bool overlong) { on_line(l, overlong, now); });
    }
}

SessionReply BoardSession::apply(const std::string& line)
{
    try {
        if (line == "adc" || line == "start") {
            Mode m = line == "adc" ? Mode::Adc : Mode::Table;
            Mode current;
            {
                std::lock_guard<std::mutex> lock(mu_);
                current = mode_;
            }
            if (m != current) {
                settle_before_switch();
            }
        }
        send_line(*link_, line);
    } catch (const LinkLost& e) {
        if (on_pty()) {
            pty_lost(e.what());
        } else {
            lose(e.what(), Clock::now());
        }
        return {503, "lost " + spec_.text + " while sending \"" + line + "\": " + e.what()};
    }
    auto now = Clock::now();
    std::lock_guard<std::mutex> lock(mu_);
    if (line == "adc" || line == "start") {
        Mode m = line == "adc" ? Mode::Adc : Mode::Table;
        if (!streaming_ || m != mode_ || state_ == State::Waiting) {
            state_ = State::Waiting;
            deadline_ = now + first_record_wait();
            told_silent_ = false;
        }
        mode_ = m;
        streaming_ = true;
        detail_.clear();
    } else if (line == "stop") {
        streaming_ = false;
        state_ = State::Stopped;
        detail_ = "stopped";
    } else if (line == "tim_rst") {
        time_reset_ = true;
    } else if (line.rfind("fvz=", 0) == 0) {
        rate_ = std::stoi(line.substr(4));
        // The record after the change is still spaced by the old period (it may have been on
        // the line already, or the new period starts from the command): the new period
        // judges the gaps from the one after it.
        new_period_ = sample_period_ticks(rate_);
        deadline_ = now + first_record_wait();
    } else if (line.rfind("fper=", 0) == 0) {
        table_hz_ = std::stoi(line.substr(5));
    }
    return {200, line};
}

void BoardSession::send_pending()
{
    for (;;) {
        Pending p;
        {
            std::lock_guard<std::mutex> lock(mu_);
            if (pending_.empty()) {
                return;
            }
            p = std::move(pending_.front());
            pending_.pop_front();
        }
        if (!link_) {
            p.done.set_value({503, "the board is not connected; \"" + p.line + "\" was not sent"});
            continue;
        }
        p.done.set_value(apply(p.line));
    }
}

SessionReply BoardSession::start_recording()
{
    std::lock_guard<std::mutex> lock(mu_);
    if (recording_.active()) {
        return {409, "already recording to " + recording_.path()};
    }
    try {
        recording_.start(mode_);
    } catch (const std::exception& e) {
        return {500, e.what()};
    }
    return {200, recording_.path()};
}

SessionReply BoardSession::stop_recording()
{
    std::lock_guard<std::mutex> lock(mu_);
    if (!recording_.active()) {
        return {409, "not recording"};
    }
    try {
        recording_.stop();
    } catch (const std::exception& e) {
        return {500, e.what()};
    }
    if (!recording_.error().empty()) {
        return {200, recording_.error()};
    }
    return {200, recording_.finished_path()};
}

SessionReply BoardSession::reconnect()
{
    std::lock_guard<std::mutex> lock(mu_);
    if (state_ != State::Lost) {
        return {409, "the board is not lost; nothing to do"};
    }
    if (pty_gone_) {
        return {409,
                "a pseudo-terminal does not come back under the same name; start the board again and run "
                "f401daq view on the pty it prints"};
    }
    reconnect_asked_ = true;
    return {200, "trying " + spec_.text + " again"};
}

void BoardSession::on_line(std::string_view line, bool overlong, Clock::time_point now)
{
    std::optional<Record> rec;
    if (!overlong) {
        rec = parse_record(line, ValueRange::Signed);
    }
    std::lock_guard<std::mutex> lock(mu_);
    // Values are read in the table's signed range whatever the mode. A switch of source waits
    // for a quiet line (settle_before_switch), so the records of the old source come first; a
    // negative value in ADC mode can only be the table's, and is never drawn as a conversion.
    if (!rec || (mode_ == Mode::Adc && rec->value < 0)) {
        ++malformed_;
        return;
    }
    if (state_ == State::Resuming) {
        auto ticks = [](Clock::duration d) { return std::chrono::duration_cast<milliseconds>(d).count() * 10; };
        timeline_.mark_outage(ticks(now - last_record_), ticks(reconfigured_ - last_record_));
        ++reconnects_;
        std::fprintf(stderr, "f401daq view: records again from %s\n", spec_.text.c_str());
    }
    if (state_ != State::Stopped) {
        state_ = State::Streaming;
        detail_.clear();
    }
    last_record_ = now;
    told_silent_ = false;
    if (time_reset_ && rec->ticks < last_count_) {
        // The first smaller count after "tim_rst" is the reset, not the wrap at 3600 s (records
        // sent before the reset landed may come first). Device time goes on from the last record.
        timeline_.mark_outage(0);
        time_reset_ = false;
    }
    auto step = timeline_.push(rec->ticks, host_ticks(now));
    if (step.out_of_order) {
        return;  // counted; its timestamp gives it no place on the time axis
    }
    last_count_ = rec->ticks;
    if (new_period_ > 0) {
        timeline_.set_period(new_period_);
        new_period_ = 0;
    }
    feed_.push(FeedRecord{step.device_ticks, rec->value, mode_ == Mode::Table, step.gap});
    if (recording_.active()) {
        try {
            recording_.write(step.device_ticks, rec->value);
        } catch (const std::exception& e) {
            recording_.fail(e.what());
        }
    }
}

void BoardSession::lose(const std::string& why, Clock::time_point now)
{
    link_.reset();
    splitter_.reset();
    std::lock_guard<std::mutex> lock(mu_);
    try {
        recording_.flush();  // the wait can be long; what came so far is on disk meanwhile
    } catch (const std::exception& e) {
        recording_.fail(e.what());
    }
    if (state_ != State::Reconnecting && state_ != State::Resuming) {
        lost_deadline_ =
            now + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o_.reconnect_timeout));
        detail_ = "lost " + spec_.text + " (" + why + "); trying again for up to " + seconds_text(o_.reconnect_timeout);
        std::fprintf(stderr, "f401daq view: %s\n", detail_.c_str());
    }
    state_ = State::Reconnecting;
    next_try_ = now;
    feed_.notify();
}

void BoardSession::pty_lost(const std::string& why)
{
    link_.reset();
    splitter_.reset();
    std::lock_guard<std::mutex> lock(mu_);
    try {
        recording_.flush();
    } catch (const std::exception& e) {
        recording_.fail(e.what());
    }
    pty_gone_ = true;
    state_ = State::Lost;
    detail_ = "the board's pseudo-terminal " + spec_.text + " went away (" + why +
              "); a pty does not come back under the same name: start the board again and run f401daq view on "
              "the pty it prints";
    std::fprintf(stderr, "f401daq view: %s\n", detail_.c_str());
    feed_.notify();
}

void BoardSession::try_reopen(Clock::time_point now)
{
    try {
        if (board_port_) {
            // Only the board's own port: whatever else appears under its name (another USB
            // adapter) gets nothing from us.
            std::string other = different_device(*board_port_, identify_port(spec_.path), spec_.path);
            if (!other.empty()) {
                std::lock_guard<std::mutex> lock(mu_);
                if (other != last_refusal_) {
                    std::fprintf(stderr, "f401daq view: %s; still waiting for the board\n", other.c_str());
                    last_refusal_ = other;
                }
                detail_ = other + "; still waiting for the board";
                next_try_ = now + milliseconds(500);
                return;
            }
        }
        link_ = open_link(spec_);
        reconfigured_ = Clock::now();
        configure();
        std::lock_guard<std::mutex> lock(mu_);
        if (streaming_) {
            state_ = State::Resuming;
            deadline_ = Clock::now() + first_record_wait();
        } else {
            // Stopped: nothing will come to prove the link, so it counts as back once the
            // configuration went out.
            state_ = State::Stopped;
            ++reconnects_;
            detail_ = "stopped";
        }
    } catch (const OpenError& e) {
        if (e.kind == OpenError::Kind::Busy) {
            std::lock_guard<std::mutex> lock(mu_);
            detail_ = std::string(e.what()) + "; still waiting";
        }
        link_.reset();
        next_try_ = now + milliseconds(500);
    } catch (const LinkLost&) {
        link_.reset();
        next_try_ = now + milliseconds(500);
    }
}

void BoardSession::resume_in_place(Clock::time_point now)
{
    splitter_.reset();
    reconfigured_ = now;
    try {
        configure();
    } catch (const LinkLost& e) {
        lose(e.what(), Clock::now());
        return;
    }
    std::lock_guard<std::mutex> lock(mu_);
    state_ = State::Resuming;
    deadline_ = Clock::now() + first_record_wait();
}

void BoardSession::check_silence(Clock::time_point now)
{
    std::unique_lock<std::mutex> lock(mu_);
    if (state_ == State::Resuming && now > deadline_) {
        if (on_pty()) {
            // The pty is still ours: never let go of its name; configure the board again.
            if (now >= lost_deadline_) {
                state_ = State::Lost;
                detail_ = "no records from " + spec_.text + " within " + seconds_text(o_.reconnect_timeout) +
                          " (--reconnect-timeout); press Reconnect to try again";
                feed_.notify();
                return;
            }
            lock.unlock();
            resume_in_place(now);
            return;
        }
        lock.unlock();
        link_.reset();  // open but silent: try the whole sequence again
        lock.lock();
        state_ = State::Reconnecting;
        next_try_ = now + milliseconds(500);
    } else if (state_ == State::Streaming && now - last_record_ > first_record_wait()) {
        std::string why = "no records for " + seconds_text(std::chrono::duration<double>(now - last_record_).count());
        if (on_pty()) {
            lost_deadline_ =
                now + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o_.reconnect_timeout));
            detail_ = why + " from " + spec_.text + "; configuring the board again";
            std::fprintf(stderr, "f401daq view: %s\n", detail_.c_str());
            lock.unlock();
            resume_in_place(now);
            return;
        }
        lock.unlock();
        lose(why, now);
    } else if (state_ == State::Waiting && now > deadline_ && !told_silent_) {
        told_silent_ = true;
        detail_ = std::string("no records since \"") + start_line(mode_) +
                  "\": is the firmware running, is it the right port?";
    }
}

void BoardSession::run()
{
    char buf[4096];
    while (!quit_) {
        auto now = Clock::now();
        State state;
        bool again_in_place = false;
        {
            std::lock_guard<std::mutex> lock(mu_);
            state = state_;
            if (state_ == State::Lost && reconnect_asked_) {
                reconnect_asked_ = false;
                lost_deadline_ = now + std::chrono::duration_cast<Clock::duration>(
                                           std::chrono::duration<double>(o_.reconnect_timeout));
                detail_ = "trying " + spec_.text + " again for up to " + seconds_text(o_.reconnect_timeout);
                // A silent pty that is still open is configured again on the same link.
                again_in_place = on_pty() && link_ != nullptr;
                if (!again_in_place) {
                    state = state_ = State::Reconnecting;
                    next_try_ = now;
                }
            }
        }
        if (again_in_place) {
            resume_in_place(now);
            continue;
        }
        send_pending();
        if (state == State::Reconnecting) {
            if (now >= lost_deadline_) {
                std::lock_guard<std::mutex> lock(mu_);
                state_ = State::Lost;
                detail_ = spec_.text + " did not come back within " + seconds_text(o_.reconnect_timeout) +
                          " (--reconnect-timeout); press Reconnect to try again";
                std::fprintf(stderr, "f401daq view: %s\n", detail_.c_str());
                feed_.notify();
            } else if (now >= next_try_) {
                try_reopen(now);
            } else {
                std::this_thread::sleep_for(std::min<Clock::duration>(next_try_ - now, milliseconds(20)));
            }
            continue;
        }
        if (state == State::Lost || !link_) {
            std::this_thread::sleep_for(milliseconds(20));
            continue;
        }
        std::size_t n = 0;
        try {
            n = link_->read(buf, sizeof buf, milliseconds(20));
        } catch (const LinkLost& e) {
            if (on_pty()) {
                pty_lost(e.what());
            } else {
                lose(e.what(), Clock::now());
            }
            continue;
        }
        now = Clock::now();
        splitter_.feed(std::string_view(buf, n),
                       [&](std::string_view line, bool overlong) { on_line(line, overlong, now); });
        check_silence(now);
        if (now >= next_flush_) {
            std::lock_guard<std::mutex> lock(mu_);
            try {
                recording_.flush();
            } catch (const std::exception& e) {
                recording_.fail(e.what());
            }
            next_flush_ = now + milliseconds(250);
        }
    }
}

}  // namespace f401daq

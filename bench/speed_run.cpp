#include "speed_run.h"

#include "mode.h"
#include "session.h"

#include "gdb/packet.h"
#include "gdb/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <ostream>

namespace f401bench {

namespace {

class NullBuffer final : public std::streambuf {
protected:
    int overflow(int c) override { return c; }
};

// A debugger on loopback that attaches, asks what GDB asks first and continues the board.
class IdleDebugger {
public:
    IdleDebugger(f401emu::gdb::Server& server) : server_(server)
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(server.port());
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            throw BenchError("cannot connect to the board's GDB server on 127.0.0.1:" + std::to_string(server.port()));
        }
        for (const char* p : {"qSupported:swbreak+", "?", "g", "vCont;c"}) {
            const std::string bytes = f401emu::gdb::encode_packet(p);
            ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            server_.poll(std::chrono::milliseconds(100));
            drain();
        }
        if (!server_.attached() || server_.halted()) {
            throw BenchError("the GDB server did not take the debugger or did not continue the board");
        }
    }
    ~IdleDebugger() { ::close(fd_); }
    // What the server sent (acknowledgements, replies) is read and dropped.
    void drain()
    {
        char buf[4096];
        while (::recv(fd_, buf, sizeof buf, MSG_DONTWAIT) > 0) {
        }
    }

private:
    f401emu::gdb::Server& server_;
    int fd_ = -1;
};

SpeedRun run_once(const std::string& image, unsigned rate, double seconds, Progress& progress, bool debugger,
                  bool debug_image)
{
    SpeedRun run;
    run.rate = rate;
    run.debugger = debugger;
    run.debug_image = debug_image;
    run.what = rate == 0 ? "idle (no command)" : "ADC mode at " + std::to_string(rate) + " records/s";
    if (debugger) {
        run.what += ", debugger attached, no breakpoint";
    }
    if (debug_image) {
        run.what += ", -O0 image";
    }
    Session s(image);
    if (rate != 0) {
        s.command("fvz=" + std::to_string(rate));
        s.command(mode_command(Mode::Adc));
    }
    const std::uint64_t sent_before = s.board().bytes_sent();
    const f401emu::CpuStats before = s.board().cpu().stats();
    const Cycle start = s.now();
    const Cycle end = start + static_cast<Cycle>(seconds * kCyclesPerSecond);
    // Slices long enough that the loop around the board costs nothing beside it; with a
    // debugger, f401emu's longest flat-out slice, the server polled after each.
    const Cycle slice = debugger ? kCyclesPerSecond / 10 : kCyclesPerSecond;
    NullBuffer null_buffer;
    std::ostream null_log(&null_buffer);
    std::unique_ptr<f401emu::gdb::Server> server;
    std::unique_ptr<IdleDebugger> client;
    if (debugger) {
        server = std::make_unique<f401emu::gdb::Server>(s.board(), 0, false, null_log);
        client = std::make_unique<IdleDebugger>(*server);
    }
    progress.begin("emulator speed, " + run.what, seconds);
    const auto wall_start = std::chrono::steady_clock::now();
    while (s.now() < end) {
        s.run_to(std::min(end, s.now() + slice));
        if (server) {
            server->poll(std::chrono::milliseconds(0));
            if (server->halted()) {
                throw BenchError(run.what + ": the board halted for the debugger");
            }
        }
        progress.update(static_cast<double>(s.now() - start) / kCyclesPerSecond);
    }
    run.wall_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
    progress.end();
    run.simulated_seconds = static_cast<double>(s.now() - start) / kCyclesPerSecond;
    run.bytes_sent = s.board().bytes_sent() - sent_before;
    const f401emu::CpuStats& after = s.board().cpu().stats();
    run.msp_lowest = after.msp_lowest;
    run.instructions = after.instructions - before.instructions;
    run.blocks = after.blocks - before.blocks;
    run.blocks_cut = after.blocks_cut - before.blocks_cut;
    run.engine_runs = after.engine_runs - before.engine_runs;
    for (std::size_t i = 0; i < std::size(after.exception_entries); ++i) {
        run.exceptions += after.exception_entries[i] - before.exception_entries[i];
    }

    // A streaming run that streams nothing measures the idle loop instead.
    const double expected = rate * run.simulated_seconds * 14.0;
    if (rate != 0 && static_cast<double>(run.bytes_sent) < 0.9 * expected) {
        throw BenchError(run.what + ": only " + std::to_string(run.bytes_sent) + " bytes sent in " +
                         std::to_string(run.simulated_seconds) + " s simulated, expected at least " +
                         std::to_string(static_cast<std::uint64_t>(expected)));
    }
    if (rate == 0 && run.bytes_sent != 0) {
        throw BenchError(run.what + ": the idle image sent " + std::to_string(run.bytes_sent) + " bytes");
    }
    return run;
}

}  // namespace

std::vector<SpeedOutcome> run_speed_cases(const std::vector<SpeedCase>& cases, double seconds, Progress& progress,
                                          unsigned repeats)
{
    std::vector<SpeedOutcome> out(cases.size());
    std::vector<bool> failed(cases.size(), false);
    for (unsigned round = 0; round < std::max(1u, repeats); ++round) {
        for (std::size_t i = 0; i < cases.size(); ++i) {
            if (failed[i]) {
                continue;
            }
            const SpeedCase& c = cases[i];
            try {
                SpeedRun r = run_once(c.image, c.rate, seconds, progress, c.debugger, c.debug_image);
                if (!out[i].measured || r.ratio() > out[i].best.ratio()) {
                    out[i].best = std::move(r);
                    out[i].measured = true;
                }
            } catch (const std::exception& e) {
                failed[i] = true;
                out[i] = SpeedOutcome{false, {}, e.what()};
            }
        }
    }
    return out;
}

SpeedOutcome run_public_api_stream(const std::string& f401emu, const std::string& image, unsigned rate, double seconds,
                                   unsigned repeats)
{
    SpeedOutcome out;
    char script[] = "/tmp/f401bench-script-XXXXXX";
    const int fd = ::mkstemp(script);
    if (fd < 0) {
        out.error = "cannot make a script file for f401emu";
        return out;
    }
    ::close(fd);
    {
        std::ofstream s(script);
        s << "0.01 fvz=" << rate << "\\r\n0.05 " << mode_command(Mode::Adc) << "\\r\n";
    }
    const std::string stop = std::to_string(static_cast<long long>(seconds * 1000 + 0.5)) + "ms";
    std::vector<std::string> args = {f401emu, "--engine-patches", "off",  "--speed",  "max",   "--stop-after",
                                     stop,    "--script",         script, "--serial", "stdio", "-q",
                                     image};
    for (unsigned round = 0; round < std::max(1u, repeats); ++round) {
        std::vector<char*> argv;
        for (std::string& a : args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        // What this process has buffered for its output goes out once, before the child's
        // copy of the buffer is dropped with its stdout.
        std::fflush(nullptr);
        const auto t0 = std::chrono::steady_clock::now();
        const pid_t pid = ::fork();
        if (pid == 0) {
            std::freopen("/dev/null", "w", stdout);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        int status = 0;
        if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            out.measured = false;
            out.error = f401emu + " --engine-patches off did not run the stream to its end";
            break;
        }
        SpeedRun r;
        r.what = "ADC mode at " + std::to_string(rate) + " records/s, engine patches off (f401emu, whole process)";
        r.rate = rate;
        r.public_api = true;
        r.simulated_seconds = seconds;
        r.wall_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (!out.measured || r.ratio() > out.best.ratio()) {
            out.best = r;
            out.measured = true;
        }
    }
    std::remove(script);
    return out;
}

}  // namespace f401bench

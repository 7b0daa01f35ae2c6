#include "stop_signals.h"

#include <unistd.h>
#include <csignal>

namespace f401emu {

namespace {

volatile std::sig_atomic_t g_stop = 0;

extern "C" void on_stop_signal(int sig)
{
    if (g_stop) {
        // Asked twice: the user does not want to wait for the clean stop.
        static const char msg[] = "f401emu: stopped at once\n";
        [[maybe_unused]] const auto n = ::write(2, msg, sizeof msg - 1);
        ::_exit(128 + sig);
    }
    g_stop = 1;
}

}  // namespace

void install_stop_signals()
{
    struct sigaction sa {};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no SA_RESTART: a blocked write or poll returns so the loop sees the stop
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
    // A reader that closes the pipe shows up as EPIPE and ends the run with its report.
    std::signal(SIGPIPE, SIG_IGN);
}

bool stop_requested() { return g_stop != 0; }

}  // namespace f401emu

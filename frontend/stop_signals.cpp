// SIGINT, SIGTERM and SIGHUP stop a run cleanly: the waits end at once, the
// unfinished sample is dropped, the couplers are switched off and the line is
// put back; then the program ends by the same signal, so that the shell and
// the service manager see what ended it. A second one ends it at once.
#include <signal.h>
#include <unistd.h>

#include <cstdio>

#include "frontend/command_line.h"
#include "onewire/wire.h"

namespace {

constexpr int STOP_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};

volatile sig_atomic_t first_stop_signal = 0;

void on_stop_signal(int signal_number) {
    if (first_stop_signal != 0) {
        ::signal(signal_number, SIG_DFL);
        raise(signal_number);  // delivered as soon as this handler returns
        return;
    }
    first_stop_signal = signal_number;
    wire_request_stop();
}

}  // namespace

void signals_install() {
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    for (int s : STOP_SIGNALS) sigaddset(&action.sa_mask, s);
    // The waits (poll, select, ppoll, nanosleep) end with EINTR whatever the
    // flag; SA_RESTART lets a write or a tcdrain on the line finish instead of
    // failing half done: a slot character never sent would leave the passive
    // stack waiting seconds for its echo.
    action.sa_flags = SA_RESTART;
    for (int s : STOP_SIGNALS) sigaction(s, &action, nullptr);
    // Past a file-size limit a write fails and says so, instead of killing;
    // so does a write to a pipe whose reader has gone, and the run then
    // stops as for a stop signal, cleaning up.
    ::signal(SIGXFSZ, SIG_IGN);
    ::signal(SIGPIPE, SIG_IGN);
}

int stop_signal() { return first_stop_signal; }

void end_by_stop_signal() {
    const int s = first_stop_signal;
    std::fflush(stdout);
    std::fflush(stderr);
    ::signal(s, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, s);
    sigprocmask(SIG_UNBLOCK, &only, nullptr);
    raise(s);
    _exit(128 + s);
}

// The waits of the program and the stop request that ends them. Apart from
// the network operations, so that a layer may wait without an adapter.
#include <poll.h>
#include <signal.h>
#include <time.h>

#include <cerrno>

#include "onewire/wire.h"

namespace {

// Longer waits are the program's own (a conversion, a recovery); these
// shorter ones are the adapter's timing, which its next bytes rely on.
constexpr int ADAPTER_PAUSE_MS_MAX = 10;

volatile sig_atomic_t stop_requested = 0;

timespec monotonic_after(int ms) {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    t.tv_sec += ms / 1000;
    t.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
    if (t.tv_nsec >= 1000000000L) {
        t.tv_sec += 1;
        t.tv_nsec -= 1000000000L;
    }
    return t;
}

timespec time_left(const timespec& deadline) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    timespec left{deadline.tv_sec - now.tv_sec, deadline.tv_nsec - now.tv_nsec};
    if (left.tv_nsec < 0) {
        left.tv_sec -= 1;
        left.tv_nsec += 1000000000L;
    }
    if (left.tv_sec < 0) left = timespec{};
    return left;
}

// One sleep towards the deadline, unless a stop is asked for. Signals are
// held back while the stop request is looked at and let in only inside the
// sleep, so a request that comes just before it cannot be missed.
// 1: deadline reached, 0: a signal or a stop.
int sleep_towards(const timespec& deadline) {
    sigset_t all, before;
    sigfillset(&all);
    sigprocmask(SIG_BLOCK, &all, &before);
    int reached = 0;
    if (!stop_requested) {
        const timespec left = time_left(deadline);
        reached = (left.tv_sec == 0 && left.tv_nsec == 0) || ppoll(nullptr, 0, &left, &before) == 0;
    }
    sigprocmask(SIG_SETMASK, &before, nullptr);
    return reached;
}

}  // namespace

void wire_request_stop() { stop_requested = 1; }
void wire_stop_clear() { stop_requested = 0; }
int wire_stop_requested() { return stop_requested; }

bool wire_sleep_until(const timespec& deadline) { return sleep_towards(deadline); }

// As the sleep: signals are let in only inside the wait.
bool wire_wait_ready(int fd, short events) {
    sigset_t all, before;
    sigfillset(&all);
    sigprocmask(SIG_BLOCK, &all, &before);
    bool ready = false;
    if (!stop_requested) {
        pollfd p{fd, events, 0};
        ready = ppoll(&p, 1, nullptr, &before) > 0;
    }
    sigprocmask(SIG_SETMASK, &before, nullptr);
    return ready;
}

void delay_ms(int ms) {
    if (ms <= 0) return;
    const timespec deadline = monotonic_after(ms);
    if (ms > ADAPTER_PAUSE_MS_MAX) {
        // Cut short by a signal, it is not resumed.
        sleep_towards(deadline);
        return;
    }
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
    }
}


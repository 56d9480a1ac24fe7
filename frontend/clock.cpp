/*
 * Each clock read or sleep goes through a replaceable function pointer, or to the platform when
 * that is null.
 */
#include "frontend/clock.h"

#include "onewire/wire.h"

namespace {

clock_read_hook read_hook = nullptr;
clock_steady_hook steady_hook = nullptr;
clock_sleep_hook sleep_hook = nullptr;

}  // namespace

// Overwrites both, so a null for one drops its earlier hook; the steady hook stays.
void clock_set_hooks(clock_read_hook read, clock_sleep_hook sleep) {
    read_hook = read;
    sleep_hook = sleep;
}

void clock_set_steady_hook(clock_steady_hook steady) { steady_hook = steady; }

std::time_t clock_now() { return read_hook ? read_hook() : std::time(nullptr); }

long long clock_steady_ms() {
    if (steady_hook) return steady_hook();
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<long long>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

std::time_t clock_steady() { return static_cast<std::time_t>(clock_steady_ms() / 1000); }

void clock_sleep_until(long long deadline_ms) {
    if (sleep_hook) {
        // The hook takes a duration: deadline 900 at time 1000 leaves -100, so no sleep.
        const long long left = deadline_ms - clock_steady_ms();
        if (left > 0) sleep_hook(left);
        return;
    }
    timespec deadline{};
    deadline.tv_sec = static_cast<std::time_t>(deadline_ms / 1000);
    // The remainder stays below one second: 12345 ms gives 12 s and 345000000 ns.
    deadline.tv_nsec = static_cast<long>(deadline_ms % 1000) * 1000000L;
    wire_sleep_until(deadline);
}

/*
 * Each call checks its hook first and falls back to the system clock or the wire layer's sleep
 * when that is null.
 */
#include "frontend/clock.h"

#include "onewire/wire.h"

namespace {

clock_read_hook read_hook = nullptr;
clock_read_hook steady_hook = nullptr;
clock_sleep_hook sleep_hook = nullptr;

}  // namespace

void clock_set_hooks(clock_read_hook read, clock_sleep_hook sleep) {
    read_hook = read;
    sleep_hook = sleep;
}

void clock_set_steady_hook(clock_read_hook steady) { steady_hook = steady; }

std::time_t clock_now() { return read_hook ? read_hook() : std::time(nullptr); }

std::time_t clock_steady() {
    if (steady_hook) return steady_hook();
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    // Drops the fraction: 12.9 s reads as 12.
    return t.tv_sec;
}

void clock_sleep(unsigned seconds) {
    if (sleep_hook) {
        sleep_hook(seconds);
        return;
    }
    timespec deadline{};
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    // An absolute monotonic deadline: 5 s asked at 100.4 ends at 105.4.
    deadline.tv_sec += static_cast<std::time_t>(seconds);
    wire_sleep_until(deadline);
}

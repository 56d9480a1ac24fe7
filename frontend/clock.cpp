#include "frontend/clock.h"

#include <unistd.h>

namespace {

clock_read_hook read_hook = nullptr;
clock_sleep_hook sleep_hook = nullptr;

}  // namespace

void clock_set_hooks(clock_read_hook read, clock_sleep_hook sleep) {
    read_hook = read;
    sleep_hook = sleep;
}

std::time_t clock_now() { return read_hook ? read_hook() : std::time(nullptr); }

void clock_sleep(unsigned seconds) {
    if (sleep_hook) {
        sleep_hook(seconds);
    } else {
        ::sleep(seconds);
    }
}

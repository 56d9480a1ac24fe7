// The clocks and the sleep of the front end. Timestamps come from the wall
// clock; the schedule between samples from the steady clock, which a step of
// the wall clock (NTP setting a board's time at boot) does not move. The
// programs use the platform's clocks; tests put in their own.
#pragma once

#include <ctime>

using clock_read_hook = std::time_t (*)();
using clock_sleep_hook = void (*)(unsigned seconds);

// Null puts back the platform's function.
void clock_set_hooks(clock_read_hook read, clock_sleep_hook sleep);
void clock_set_steady_hook(clock_read_hook steady);

// The wall clock, whole seconds since the Epoch.
std::time_t clock_now();
// The steady clock, whole seconds from an arbitrary start.
std::time_t clock_steady();
// Ends early when a stop is requested.
void clock_sleep(unsigned seconds);

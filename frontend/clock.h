// The clocks and the sleep of the front end. Timestamps come from the wall
// clock; the schedule between samples from the steady clock, which a step of
// the wall clock (NTP setting a board's time at boot) does not move. The
// programs use the platform's clocks; tests put in their own.
#pragma once

#include <ctime>

using clock_read_hook = std::time_t (*)();
// The steady clock in milliseconds; a sleep of the given milliseconds.
using clock_steady_hook = long long (*)();
using clock_sleep_hook = void (*)(long long ms);

// Null puts back the platform's function.
void clock_set_hooks(clock_read_hook read, clock_sleep_hook sleep);
void clock_set_steady_hook(clock_steady_hook steady);

// The wall clock, whole seconds since the Epoch.
std::time_t clock_now();
// The steady clock, milliseconds from an arbitrary start.
long long clock_steady_ms();
// The same in whole seconds.
std::time_t clock_steady();
// Until the steady clock reads deadline_ms; ends early when a stop is requested.
void clock_sleep_until(long long deadline_ms);

// The wall clock and the blocking sleep of the front end. The programs use
// the platform's time and sleep; tests put in their own.
#pragma once

#include <ctime>

using clock_read_hook = std::time_t (*)();
using clock_sleep_hook = void (*)(unsigned seconds);

// Null puts back the platform's function.
void clock_set_hooks(clock_read_hook read, clock_sleep_hook sleep);

std::time_t clock_now();
void clock_sleep(unsigned seconds);

// What the front end's tests put in place of the registry and the reader.
#pragma once

#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "registry/config.h"

namespace stand_in {

// Every sensor number read_sensor was called with, in order.
extern std::vector<int> sensors_read;
// What settings_apply passed to resolution_request; bits -1 before any call.
extern int resolution_bits;
extern bool resolution_wait_given;
// Runs inside each read_sensor call when set.
extern std::function<void(int number)> on_read;

// A clock that moves only when a test moves it; sleeps move it too and are
// recorded. It is the steady clock; the wall clock reads it plus wall_offset.
extern std::time_t clock_value;
extern std::time_t wall_offset;
extern std::vector<long long> sleeps;  // in milliseconds
// Runs at the start of each fake sleep when set.
extern std::function<void()> on_sleep;
void use_fake_clock();
// Moves the fake clock on by milliseconds.
void advance_ms(long long ms);

// The stop request the onewire layer would hold.
extern bool stop;

// The device: "acquire", "acquire failed", "release" and "couplers
// forgotten", in order. lost_after_read: the reason wire_lost gives once a
// reading was made, until the next working acquire.
extern std::vector<std::string> device_calls;
extern bool acquire_works;
extern const char* lost_after_read;
extern const char* lost_reason;

// Settings back to the zero state, stand-ins emptied, platform clock back.
void reset();

}  // namespace stand_in

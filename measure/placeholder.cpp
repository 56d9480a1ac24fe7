// Stands in until sensor reading lands.
#include "measure/measure.h"
#include <cstdio>
active_coupler_state active_coupler{};
// Returns 0 for no reading handed over, without calling log_no_reading.
int read_sensor(const sensor_list&, int) { std::fputs("Sensor reading is not built yet\n", stderr); return 0; }
// The long double literals keep each step in extended precision: 85 gives 185.
long double celsius_to_fahrenheit(float c) { return c * 9.0L / 5.0L + 32.0L; }
bool coupler_is_active(const coupler&, int) { return false; }
void scratchpad_dump(const uint8_t*, int) {}
void measure_reset_state() {}

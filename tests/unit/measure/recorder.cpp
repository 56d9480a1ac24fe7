// The output layer of the program, replaced by a recorder.
#include <cstdio>
#include <string>
#include <vector>

#include "measure_fixture.h"

// Turns each call to the output layer into one line of text in a shared vector, so tests compare
// content and order across all kinds of output at once. Lines pile up until measure_test_reset
// clears them.
std::vector<std::string> outputs;

int log_write(const char* text) {
    outputs.push_back(std::string("write ") + text);
    return 0;
}

int log_reading(int sensor, float celsius, float fahrenheit, const rom_id& rom) {
    char text[96];
    // %f gives six decimals, so 25.0625 is recorded as C=25.062500; text beyond 95 characters is
    // cut.
    std::snprintf(text, sizeof text, "reading %d C=%f F=%f %s", sensor, static_cast<double>(celsius),
                  static_cast<double>(fahrenheit), fake::hex(rom).c_str());
    outputs.push_back(text);
    return 0;
}

void log_no_reading(int sensor) { outputs.push_back("no reading " + std::to_string(sensor)); }

void log_thermocouple(int sensor, const rom_id&, const thermocouple_status& t) {
    char text[96];
    std::snprintf(text, sizeof text, "thermocouple %d cold=%g faults=%d%d%d", sensor, static_cast<double>(t.cold_junction),
                  t.open_circuit, t.short_to_gnd, t.short_to_vdd);
    outputs.push_back(text);
}

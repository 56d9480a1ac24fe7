// The readings the measurement hands over: written to the log as they come,
// and kept as the sample's record for the sinks that take a finished sample.
#include <cstdio>
#include <ctime>

#include "frontend/clock.h"
#include "frontend/log_lines.h"
#include "registry/config.h"

namespace {

sample_readings record;
std::map<int, thermocouple_status> thermocouples;

}  // namespace

void sample_record_begin() {
    record.clear();
    thermocouples.clear();
}

const sample_readings& sample_record() { return record; }

const std::map<int, thermocouple_status>& sample_thermocouples() { return thermocouples; }

void sample_record_reset() {
    record.clear();
    thermocouples.clear();
}

void log_thermocouple(int sensor, const rom_id&, const thermocouple_status& status) {
    if (wire_stop_requested()) return;
    thermocouples[sensor] = status;
}

int log_reading(int sensor, float celsius, float fahrenheit, const rom_id& rom) {
    // A conversion cut short by a stop reads a stale or half-made value.
    if (wire_stop_requested()) return 0;
    record[sensor] = sample_reading{rom, celsius};
    if (per_sample_layout()) {
        // Fahrenheit again from Celsius in extended precision: the float the
        // caller holds may round the second decimal the other way.
        const double value =
            log_type == 2 ? static_cast<double>(celsius) : static_cast<double>(celsius_to_fahrenheit(celsius));
        char column[64];
        std::snprintf(column, sizeof column, "\t%3.2f", value);
        put_column(column, true);
        return 0;
    }
    const std::time_t now = clock_now();
    std::tm local{};
    if (now == 0 || localtime_r(&now, &local) == nullptr) {
        put_text("Time Error\n");
        return 0;
    }
    char expanded[EXPANDED_FORMAT_SIZE];
    format_expand(expanded, log_format.c_str(), sensor, celsius, fahrenheit, rom);
    char line[READING_LINE_SIZE];
    time_format(line, expanded, local);
    if (put_text(line)) readings_went_out(1);
    return 0;
}

// The column stays, so that the sensors after it keep theirs; layout 1 has
// no line to keep.
void log_no_reading(int sensor) {
    record[sensor] = std::nullopt;
    if (per_sample_layout()) put_column("\tNaN", false);
}

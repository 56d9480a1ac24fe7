#include <cstdio>

#include "frontend/clock.h"
#include "frontend/command_line.h"
#include "frontend/named_outputs.h"
#include "frontend/output.h"
#include "measure/measure.h"

int read_all_sensors(const sensor_list& sensors, bool simultaneous) {
    if (simultaneous) return read_all_simultaneous(sensors);
    // Both counts are read again before every step.
    for (int number = 0; number < sensors.count() + branch_sensor_count; ++number) {
        if (wire_stop_requested()) break;
        read_sensor(sensors, number);
    }
    return 0;
}

namespace {

// Shorter sleeps keep the device: taking it again costs a detection, and
// another program could hardly use it in between.
constexpr long LET_GO_SLEEP_MIN = 2;

// The samples are timed on the steady clock: a step of the wall clock
// changes neither the elapsed time of layouts 2 and 3 nor the sleep. One
// clock reading decides the warning, the sleep and whether the device is
// let go for it, so that the sleep can never be asked for a negative time.
void wait_for_next_sample(std::time_t sample_start, int32_t delay, bool another_follows) {
    const long took = static_cast<long>(clock_steady() - sample_start);
    if (took > delay) {
        std::fputs("Warning: delay (-d) is less than the time needed to ", stderr);
        std::fprintf(stderr, "read all of the attached sensors. It took %ld seconds", took);
        std::fputs(" to read the sensors\n", stderr);
    }
    if (took >= delay) return;
    if (another_follows && delay - took >= LET_GO_SLEEP_MIN) device_let_go();
    clock_sleep(static_cast<unsigned>(delay - took));
}

// A sample without the device: every sensor it would read has no reading.
void sample_without_device(const sensor_list& sensors, const command_line& cl) {
    if (run_flags & run_read_one) log_no_reading(cl.sensor_number);
    if (run_flags & run_read_all) {
        for (int number = 0; number < sensors.count() + branch_sensor_count; ++number) log_no_reading(number);
    }
}

}  // namespace

void sampling_loop(const sensor_list& sensors, const command_line& cl) {
    const std::time_t start = clock_steady();
    if (cl.sample_count == 0) return;

    const bool per_sample_line = log_type == 2 || log_type == 3;
    // A negative count runs until the count has wrapped around to 0.
    uint32_t remaining = static_cast<uint32_t>(cl.sample_count);
    do {
        // A device in use by another program is waited for first: the
        // sample then starts late, and its time says so; the schedule stays.
        const std::time_t planned = clock_steady();
        const bool device = device_take();
        if (wire_stop_requested()) return;
        const std::time_t now = clock_steady();
        prometheus_sample_begin();
        sample_record_begin();
        // --epoch: the Unix time, for a log of many runs to be one time series.
        if (per_sample_line) log_sample_begin(static_cast<long>(cl.epoch ? clock_now() : now - start));
        if (device) {
            if (run_flags & run_read_one) read_sensor(sensors, cl.sensor_number);
            if (run_flags & run_read_all) read_all_sensors(sensors, cl.simultaneous);
        } else {
            sample_without_device(sensors, cl);
        }
        if (wire_stop_requested()) {
            log_sample_drop();
            return;
        }
        device_sample_done(remaining != 1);
        if (per_sample_line) log_sample_end();
        // The sample is out before the wait and before the warning: a run that
        // is only ever stopped from outside loses none of it, and the warning
        // follows its readings also when both streams go to one file.
        std::fflush(stdout);
        // The finished sample goes to the sinks that take it whole.
        prometheus_sample_end(sample_record(), device_answered());
        mqtt_sample_end(sample_record());

        if (cl.sample_delay > 0) wait_for_next_sample(planned, cl.sample_delay, remaining != 1);
        if (wire_stop_requested()) return;
        --remaining;
    } while (remaining != 0);
}

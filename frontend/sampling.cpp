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
constexpr long long LET_GO_SLEEP_MIN_MS = 2000;

// Sample k is due at the loop's start + k x the delay on the steady clock,
// however long each sample took, so that the samples keep their pace; a step
// of the wall clock moves neither the schedule nor the elapsed time of
// layouts 2 and 3. One clock reading decides the warning, the sleep and
// whether the device is let go for it. A sample that ran past the delay
// warns, and the next starts at once, its own due time from then on.
// due: when this sample was due; it becomes the next one's.
void wait_for_next_sample(long long& due, int32_t delay, bool another_follows) {
    const long long now = clock_steady_ms();
    const long long delay_ms = 1000LL * delay;
    const long long took = now - due;
    if (took > delay_ms) {
        std::fputs("Warning: delay (-d) is less than the time needed to ", stderr);
        std::fprintf(stderr, "read all of the attached sensors. It took %lld seconds", (took + 999) / 1000);
        std::fputs(" to read the sensors\n", stderr);
    }
    if (took >= delay_ms) {
        due = now;
        return;
    }
    due += delay_ms;
    // Nothing follows the last sample of a counted loop to wait for.
    if (!another_follows) return;
    if (due - now >= LET_GO_SLEEP_MIN_MS) device_let_go();
    clock_sleep_until(due);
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
    const long long start = clock_steady_ms();
    if (cl.sample_count == 0) return;
    long long due = start;

    const bool per_sample_line = log_type == 2 || log_type == 3;
    // A negative count runs until the count has wrapped around to 0.
    uint32_t remaining = static_cast<uint32_t>(cl.sample_count);
    do {
        // A device in use by another program is waited for first: the
        // sample then starts late, and its time says so; the schedule stays.
        const bool device = device_take();
        if (wire_stop_requested()) return;
        const long long elapsed_s = (clock_steady_ms() - start) / 1000;
        prometheus_sample_begin();
        sample_record_begin();
        // --epoch: the Unix time, for a log of many runs to be one time series.
        if (per_sample_line) log_sample_begin(static_cast<long>(cl.epoch ? clock_now() : elapsed_s));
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

        if (cl.sample_delay > 0) wait_for_next_sample(due, cl.sample_delay, remaining != 1);
        if (wire_stop_requested()) return;
        --remaining;
    } while (remaining != 0);
}

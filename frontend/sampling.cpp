#include <cstdio>

#include "frontend/clock.h"
#include "frontend/command_line.h"
#include "frontend/named_outputs.h"
#include "measure/measure.h"

int read_all_sensors(const sensor_list& sensors, bool simultaneous) {
    if (simultaneous) return read_all_simultaneous(sensors);
    // Both counts are read again before every step.
    for (int number = 0; number < sensors.count() + branch_sensor_count; ++number) {
        read_sensor(sensors, number);
    }
    return 0;
}

void sampling_loop(const sensor_list& sensors, const command_line& cl) {
    const std::time_t start = clock_now();
    if (cl.sample_count == 0) return;

    const bool per_sample_line = log_type == 2 || log_type == 3;
    // A negative count runs until the count has wrapped around to 0.
    uint32_t remaining = static_cast<uint32_t>(cl.sample_count);
    do {
        const std::time_t now = clock_now();
        if (per_sample_line) {
            char elapsed[32];
            std::snprintf(elapsed, sizeof elapsed, "%ld", static_cast<long>(now - start));
            log_write(elapsed);
        }
        if (run_flags & run_read_one) read_sensor(sensors, cl.sensor_number);
        if (run_flags & run_read_all) read_all_sensors(sensors, cl.simultaneous);
        if (per_sample_line) log_write("\n");
        // The sample is out before the wait and before the warning: a run that
        // is only ever stopped from outside loses none of it, and the warning
        // follows its readings also when both streams go to one file.
        std::fflush(stdout);
        prometheus_sample_end(now);

        if (cl.sample_delay > 0) {
            // One clock reading decides both the warning and the sleep, so that
            // the sleep can never be asked for a negative time.
            const long took = static_cast<long>(clock_now() - now);
            if (took > cl.sample_delay) {
                std::fputs("Warning: delay (-d) is less than the time needed to ", stderr);
                std::fprintf(stderr, "read all of the attached sensors. It took %ld seconds", took);
                std::fputs(" to read the sensors\n", stderr);
            }
            if (took < cl.sample_delay) clock_sleep(static_cast<unsigned>(cl.sample_delay - took));
        }
        --remaining;
    } while (remaining != 0);
}

// The entry point of both programs; they differ only in the adapter stack
// linked in behind the wire_ operations.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "frontend/command_line.h"
#include "frontend/named_outputs.h"
#include "frontend/output.h"
#include "measure/measure.h"
#include "onewire/wire.h"
#include "registry/config.h"

namespace {

constexpr int PORT = 0;

// Before wire_release: switching the couplers off goes out through the port.
void free_lists(sensor_list& sensors) {
    sensors.ids.clear();
    sensors.ids.shrink_to_fit();
    coupler_list_free();
}

int release_all(sensor_list& sensors, int status) {
    free_lists(sensors);
    wire_release(PORT);
    if (stop_signal() != 0) end_by_stop_signal();
    return status;
}

// A read action with no sensor to read reads nothing: say so before any
// reading is tried. After a discovery it has said what it found.
bool no_sensor_known(const sensor_list& sensors, const command_line& cl) {
    if (!(run_flags & (run_read_one | run_read_all)) || (run_flags & (run_init | run_walk))) return false;
    if (cl.sample_count == 0 || sensors_held(sensors) > 0) return false;
    std::fprintf(stderr, "No sensors are known in %s: run discovery (-i) first\n", rc_path.c_str());
    return true;
}

int read_status(const command_line& cl) {
    const bool read_action = run_flags & (run_read_one | run_read_all);
    if (read_action && output_reader_gone()) return STATUS_NOTHING_READ;
    return read_action && cl.sample_count != 0 && log_readings_written() == 0 ? STATUS_NOTHING_READ : 0;
}

}  // namespace

int main(int argc, char** argv) {
    standard_descriptors_open();
    if (argc < 2) {
        std::fputs("Error! Not enough arguements.\n\n", stderr);
        print_usage();
        return -1;
    }

    signals_install();
    settings_defaults();
    command_line cl;
    if (int status = options_read(argc, argv, cl); status != 0) return status;
    if (cl.help) {
        print_usage();
        return 0;
    }
    if (cl.version) {
        std::fputs(THERMLET_PROGRAM_NAME " " THERMLET_VERSION "\n", stdout);
        return 0;
    }

    if (!(run_flags & (run_init | run_read_one | run_read_all | run_walk))) {
        std::fputs("Error!  You need 1 of the following action commands, -w -a -i -t\n", stderr);
        return 3;
    }

    sensor_list sensors;
    if (config_read(rc_path, sensors) < 0) return 2;
    settings_apply(cl);
    if ((!cl.names_path.empty() && names_read(cl.names_path) != 0) ||
        (!cl.prometheus_path.empty() && !prometheus_target_usable(cl.prometheus_path))) {
        free_lists(sensors);
        return 2;
    }
    if (!mqtt_configure(cl, THERMLET_PROGRAM_NAME, THERMLET_VERSION)) {
        free_lists(sensors);
        return 3;
    }

    if (!(run_flags & run_quiet)) print_banner();

    if (!device_check(tty_device)) {
        named_outputs_without_sample(sensors, cl, false);
        free_lists(sensors);
        return 4;
    }

    if (stop_signal() != 0) {
        free_lists(sensors);
        end_by_stop_signal();
    }
    wire_device_lock_wait(cl.wait_seconds);
    if (!wire_acquire(PORT, tty_device.c_str())) {
        // Stopped while the adapter was being set up: the signal is the cause.
        if (stop_signal() == 0) {
            while (error_pending()) error_print(stdout);
            named_outputs_without_sample(sensors, cl, false);
        }
        free_lists(sensors);
        if (stop_signal() != 0) end_by_stop_signal();
        return 1;
    }

    if (run_flags & run_walk) {
        walk_network();
        // The listing is the walk's result.
        return release_all(sensors, output_stdout_failed() ? STATUS_NOTHING_READ : 0);
    }
    if ((run_flags & run_init) && discover_network(sensors) != 0) return release_all(sensors, 1);

    if (no_sensor_known(sensors, cl)) {
        named_outputs_without_sample(sensors, cl, true);
        return release_all(sensors, STATUS_NOTHING_READ);
    }
    device_use_start();
    named_outputs_start(sensors, cl);
    if (stop_signal() == 0) sampling_loop(sensors, cl);
    int status = read_status(cl);
    // The readings went to the other outputs whatever the broker did.
    if (!mqtt_finish() && status == 0) status = STATUS_MQTT_UNACKNOWLEDGED;
    return release_all(sensors, status);
}

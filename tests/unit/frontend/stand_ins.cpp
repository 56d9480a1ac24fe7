/*
 * Link-time replacements for the settings and for the sensor, device and stop calls the front end
 * makes, driven by plain variables that a test sets and reads back. A test calls reset first and
 * use_fake_clock after it, since reset also takes the clock hooks out. From then on time moves
 * only through advance_ms or a write to clock_value, and a fake sleep returns at once with the
 * clock moved on. A lost device travels from lost_after_read through read_sensor into lost_reason,
 * where it stays until wire_acquire works.
 */
#include "stand_ins.h"

#include "frontend/clock.h"
#include "frontend/command_line.h"
#include "frontend/output.h"
#include "measure/measure.h"

std::string tty_device, log_path, rc_path, log_format;
int read_time = 0, log_type = 0;
unsigned run_flags = 0;
int branch_sensor_count = 0;
bool couplers_off_at_once = false;

void setting_copy(std::string& dst, std::string_view src, std::size_t limit) {
    dst = src.substr(0, limit);
}

namespace stand_in {

std::vector<int> sensors_read;
int resolution_bits = -1;
bool resolution_wait_given = false;
std::function<void(int)> on_read;
std::time_t clock_value = 0;
std::time_t wall_offset = 0;
std::vector<long long> sleeps;
std::function<void()> on_sleep;
bool stop = false;
std::vector<std::string> device_calls;
bool acquire_works = true;
const char* lost_after_read = nullptr;
const char* lost_reason = nullptr;

// Below clock_value's whole seconds.
long long clock_ms_part = 0;

void use_fake_clock() {
    clock_ms_part = 0;
    clock_set_steady_hook([] { return 1000LL * clock_value + clock_ms_part; });
    clock_set_hooks([] { return clock_value + wall_offset; },
                    [](long long ms) {
                        // Runs before the sleep is recorded, so a hook that looks at sleeps.size()
                        // sees 0 during the first sleep.
                        if (on_sleep) on_sleep();
                        sleeps.push_back(ms);
                        advance_ms(ms);
                    });
}

void advance_ms(long long ms) {
    // The remainder is carried, so no part of a second is lost: two steps of 680 ms make 1360,
    // which adds one second to clock_value and leaves 360 here.
    const long long total = clock_ms_part + ms;
    clock_value += static_cast<std::time_t>(total / 1000);
    clock_ms_part = total % 1000;
}

void reset() {
    tty_device.clear();
    log_path.clear();
    rc_path.clear();
    log_format.clear();
    read_time = log_type = 0;
    run_flags = 0;
    branch_sensor_count = 0;
    sensors_read.clear();
    resolution_bits = -1;
    resolution_wait_given = false;
    couplers_off_at_once = false;
    on_read = nullptr;
    clock_value = 0;
    clock_ms_part = 0;
    wall_offset = 0;
    sleeps.clear();
    on_sleep = nullptr;
    stop = false;
    device_calls.clear();
    acquire_works = true;
    lost_after_read = lost_reason = nullptr;
    device_use_start();
    clock_set_hooks(nullptr, nullptr);
    clock_set_steady_hook(nullptr);
    output_reset_state();
}

}  // namespace stand_in

int read_sensor(const sensor_list&, int number) {
    stand_in::sensors_read.push_back(number);
    if (stand_in::on_read) stand_in::on_read(number);
    // Comes after on_read, so a hook that sets lost_after_read loses the device in that same
    // reading.
    if (stand_in::lost_after_read) stand_in::lost_reason = stand_in::lost_after_read;
    return 1;
}

int wire_acquire(int, const char*) {
    stand_in::device_calls.push_back(stand_in::acquire_works ? "acquire" : "acquire failed");
    // Leaves lost_after_read as it is: a test that wants the device to stay back must clear it, or
    // the next reading loses it again.
    if (stand_in::acquire_works) stand_in::lost_reason = nullptr;
    return stand_in::acquire_works;
}
void wire_release(int) { stand_in::device_calls.push_back("release"); }
void couplers_switch_off() { stand_in::device_calls.push_back("couplers off"); }
const char* wire_lost(int) { return stand_in::lost_reason; }
void wire_lost_told(int) {}
bool wire_gone(int) { return false; }
bool wire_reconversion_watched(int) { return false; }
std::string wire_device_name(const char* device) { return device ? device : ""; }
long wire_device_lock_holder() { return 0; }
int error_pending() { return 0; }
int error_pop() { return 0; }
const char* const error_messages[ERROR_MESSAGE_COUNT] = {};
void measure_device_taken_again() { stand_in::device_calls.push_back("couplers forgotten"); }

// The strategy itself is measure's; the front end only chooses it.
int read_all_simultaneous(const sensor_list&) { return 0; }

void resolution_request(int bits, bool read_time_given) {
    stand_in::resolution_bits = bits;
    stand_in::resolution_wait_given = read_time_given;
}

int wire_check_device(const char*) { return 1; }
void wire_request_stop() { stand_in::stop = true; }
int wire_stop_requested() { return stand_in::stop; }
bool wire_sleep_until(const timespec&) { return !stand_in::stop; }
bool wire_wait_ready(int, short) { return !stand_in::stop; }

// The sensor and coupler lists and the rule that turns a sensor number into
// a ROM id and the coupler branch it hangs on.
#include "registry/config.h"

std::vector<coupler> coupler_list;
int branch_sensor_count = 0;
bool couplers_off_at_once = false;

bool sensor_lookup(const sensor_list& sensors, int number, sensor_location& where) {
    if (number < 0) return false;
    std::size_t m = static_cast<std::size_t>(number);
    if (m < sensors.ids.size()) {
        where = {&sensors.ids[m], nullptr, BRANCH_MAIN};
        return true;
    }
    m -= sensors.ids.size();
    for (const coupler& c : coupler_list) {
        if (m < c.main_branch.size()) {
            where = {&c.main_branch[m], &c, BRANCH_MAIN};
            return true;
        }
        m -= c.main_branch.size();
        if (m < c.aux_branch.size()) {
            where = {&c.aux_branch[m], &c, BRANCH_AUX};
            return true;
        }
        m -= c.aux_branch.size();
    }
    return false;
}

void couplers_switch_off() {
    // One command for them all: a stop with many couplers is not held up by
    // a select and a command for each, whatever the run was reading.
    const bool at_once = couplers_off_at_once || wire_stop_requested();
    if (at_once && !coupler_list.empty()) couplers_all_off(0);
    for (const coupler& c : coupler_list) {
        if (at_once) break;
        uint8_t reply[1];
        coupler_command(0, c.rom, COUPLER_ALL_LINES_OFF, 0, reply);
    }
}

void coupler_list_free() {
    couplers_switch_off();
    coupler_list.clear();
    coupler_list.shrink_to_fit();
}

void registry_reset_state() {
    coupler_list.clear();
    branch_sensor_count = 0;
    couplers_off_at_once = false;
    tty_device.clear();
    log_path.clear();
    rc_path.clear();
    read_time = 0;
    log_type = 0;
    log_format.clear();
    run_flags = 0;
}

int sensors_held(const sensor_list& sensors) {
    std::size_t total = sensors.ids.size();
    for (const coupler& c : coupler_list) total += c.main_branch.size() + c.aux_branch.size();
    return static_cast<int>(total);
}

// Test helpers: the front end's defaults, and the registry's state as one
// comparable text.
#pragma once

#include <string>

#include "fake_stack.h"
#include "registry/config.h"

inline const char* const DEFAULT_FORMAT = "%b %d %H:%M:%S Sensor %s C: %.2C F: %.2F";

inline void set_front_end_defaults() {
    registry_reset_state();
    rc_path = ".thermletrc";
    read_time = 1000;
    log_type = 1;
    log_format = DEFAULT_FORMAT;
}

inline std::string ids_text(const std::vector<rom_id>& ids) {
    std::string out;
    for (const rom_id& r : ids) out += (out.empty() ? "" : " ") + fake::hex(r);
    return out;
}

// "tty=.. log=.. rt=.. lt=.. fmt=<..> ids=[..] C<rom>(M[..] A[..]) bsc=N"
inline std::string registry_state(const sensor_list& sensors) {
    std::string out = "tty=" + tty_device + " log=" + log_path + " rt=" + std::to_string(read_time) +
                      " lt=" + std::to_string(log_type) + " fmt=<" + log_format + "> ids=[" +
                      ids_text(sensors.ids) + "]";
    for (const coupler& c : coupler_list) {
        out += " C" + fake::hex(c.rom) + "(M[" + ids_text(c.main_branch) + "] A[" + ids_text(c.aux_branch) + "])";
    }
    return out + " bsc=" + std::to_string(branch_sensor_count);
}

// The verbose dump of a scratchpad exchange.
#include <cstdio>
#include <string>

#include "measure/measure.h"

namespace {

// The cold junction and the fault bits in words, after the thermocouple
// interface's named fields.
void print_thermocouple(const uint8_t* buffer) {
    // Byte 0 of the exchange is the command, so the scratchpad proper starts at buffer + 1.
    const thermocouple_status t = thermocouple_of(buffer + 1);
    // Four decimals show the 1/16 degree step exactly: 0.0625.
    std::printf("  %-14s: %.4f\n", "Cold Junction", static_cast<double>(t.cold_junction));
    std::string faults;
    auto add = [&](bool set, const char* what) {
        if (!set) return;
        if (!faults.empty()) faults += ", ";
        faults += what;
    };
    add(t.open_circuit, "open circuit");
    add(t.short_to_gnd, "short to GND");
    add(t.short_to_vdd, "short to VDD");
    // The cause bits are listed whatever the fault flag says; the flag decides only when none is
    // set, so a fault without a cause reads "flagged".
    if (faults.empty()) faults = t.fault ? "flagged" : "none";
    std::printf("  %-14s: %s\n", "Fault", faults.c_str());
}

}  // namespace

void scratchpad_dump(const uint8_t* buffer, const rom_id& rom) {
    names_dump_heading(rom);
    if (log_path.empty()) {
        if (const sensor_kind* kind = sensor_kind_of(rom[0], buffer + 1)) {
            for (int i = 0; i < kind->field_count; ++i) {
                const scratchpad_field& f = kind->fields[i];
                // Positions count from the command byte: the register, scratchpad byte 4, has
                // position 5.
                std::printf("  %-14s: 0x%02X\n", f.label, buffer[f.position]);
            }
            if (kind->thermocouple) print_thermocouple(buffer);
        }
    }
    // Printed even with a log path or an unknown family; index 0 is the command byte.
    for (int i = 0; i < 10; ++i) std::printf("scratchpad[%d] = 0x%02X\n", i, buffer[i]);
}

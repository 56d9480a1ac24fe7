// Reading one sensor: its coupler branch, the conversion under strong
// pull-up, the scratchpad and its check, the hand-off to the output.
#include <algorithm>
#include <cstdio>
#include <map>

#include "measure/measure.h"

namespace {

constexpr uint8_t CONVERT_T = 0x44;
constexpr uint8_t READ_SCRATCHPAD = 0xBE;
// Passes of the loop in read_sensor_once, whatever used them up: a repeated conversion after a
// power-up value counts like a failed attempt.
constexpr int ATTEMPTS = 3;

void recover() {
    wire_reset(0);
    if (!wire_gone(0)) delay_ms(read_time);
}

// A scratchpad still at its power-up value after the wait: the conversion
// had not ended. When the wait is shorter than the conversion, every later
// reading may hold the one before it; said once a run.
bool short_read_time_told = false;

// Takes the scratchpad as it was read, before resolution_mask. The flag is set only when the
// warning is printed, so a sensor with time enough does not use it up: a read time of 750 is
// enough for a DS1820, 749 warns.
void warn_if_read_time_short(int number, int family, const uint8_t* scratchpad) {
    // Scratchpad byte 4 is the configuration register.
    const int needed = datasheet_conversion_ms(family, scratchpad[4]);
    if (short_read_time_told || read_time >= needed) return;
    short_read_time_told = true;
    std::fprintf(stderr,
                 "Warning: the read time (-r) of %d ms is shorter than the %d ms sensor %d needs to convert: "
                 "readings may be stale\n",
                 read_time, needed, number);
}

// The thermocouple fault last told of each sensor: said once while it lasts.
std::map<rom_id, const char*> fault_told;

void tell_fault(int number, const rom_id& rom, const uint8_t* scratchpad) {
    const char* text = thermocouple_fault_text(thermocouple_of(scratchpad));
    if (!text) text = "thermocouple fault";
    auto told = fault_told.find(rom);
    if (told != fault_told.end() && told->second == text) return;
    fault_told[rom] = text;
    std::fprintf(stderr, "Sensor %d: %s\n", number, text);
}

}  // namespace

bool reach_branch(const coupler& c, int branch) {
    if (coupler_switch_to(0, c.rom, branch)) return true;
    // A stop that cut the command short is no failure of the coupler.
    if (wire_stop_requested()) return false;
    std::fputs(branch == BRANCH_MAIN ? "Setting Switch to Main ON state failed\n" : "Setting Switch to Aux ON state failed\n",
               stdout);
    return false;
}

scratchpad_outcome scratchpad_check(int number, const rom_id& rom, const uint8_t* buffer, bool& powerup_seen,
                                    float& celsius) {
    const int family = rom[0];
    auto dump_if_verbose = [&] {
        if (run_flags & run_verbose) scratchpad_dump(buffer, rom);
    };
    bool all_zero = false;
    const unsigned crc = scratchpad_crc(buffer, all_zero);
    if (crc != 0) {
        std::fprintf(stderr, "CRC Failed. CRC is %02X instead of 0x00\n", crc);
        dump_if_verbose();
        return scratchpad_outcome::recover;
    }
    // Nine zero bytes pass the CRC8: a line held low, not a temperature.
    if (all_zero) {
        std::fprintf(stderr, "Sensor %d: the scratchpad reads all zeros: is the line shorted?\n", number);
        dump_if_verbose();
        return scratchpad_outcome::recover;
    }
    uint8_t scratchpad[SCRATCHPAD_EXCHANGE_SIZE - 1];
    std::copy(buffer + 1, buffer + SCRATCHPAD_EXCHANGE_SIZE, scratchpad);
    resolution_seen(rom, scratchpad[4]);
    sensor_kind_note(rom, scratchpad);
    const sensor_kind* kind = sensor_kind_of(family, scratchpad);
    // The cold junction and the fault bits hold whatever the thermocouple does.
    if (kind && kind->thermocouple) log_thermocouple(number, rom, thermocouple_of(scratchpad));
    resolution_mask(family, scratchpad);
    switch (scratchpad_temperature(family, scratchpad, powerup_seen, celsius)) {
    case scratchpad_verdict::reading:
        fault_told.erase(rom);
        return scratchpad_outcome::reading;
    case scratchpad_verdict::powerup:
        warn_if_read_time_short(number, family, buffer + 1);
        return scratchpad_outcome::convert_again;
    case scratchpad_verdict::no_count:
        std::fprintf(stderr, "Sensor %d: COUNT_PER_C is 0, no temperature\n", number);
        dump_if_verbose();
        return scratchpad_outcome::recover;
    case scratchpad_verdict::fault:
        // The read itself was sound: again would read the same fault.
        tell_fault(number, rom, buffer + 1);
        dump_if_verbose();
        return scratchpad_outcome::give_up;
    case scratchpad_verdict::no_temperature:
        break;
    }
    std::fprintf(stderr, "Sensor %d: family %02X has no temperature\n", number, family);
    return scratchpad_outcome::give_up;
}

scratchpad_outcome read_scratchpad(int number, const rom_id& rom, uint8_t* buffer, bool& powerup_seen,
                                   float& celsius) {
    buffer[0] = READ_SCRATCHPAD;
    std::fill(buffer + 1, buffer + SCRATCHPAD_EXCHANGE_SIZE, 0xFF);
    if (!wire_select_block(0, buffer, SCRATCHPAD_EXCHANGE_SIZE)) return scratchpad_outcome::recover;
    return scratchpad_check(number, rom, buffer, powerup_seen, celsius);
}

void reading_hand_off(int number, float celsius, const rom_id& rom, const uint8_t* buffer) {
    // After the check of a parasite-powered sensor, which tells its own reason.
    const sensor_kind* kind = sensor_kind_of(rom[0], buffer + 1);
    if (kind && kind->at_powerup && kind->at_powerup(buffer + 1)) warn_if_read_time_short(number, rom[0], buffer + 1);
    log_reading(number, celsius, static_cast<float>(celsius_to_fahrenheit(celsius)), rom);
    if (run_flags & run_verbose) scratchpad_dump(buffer, rom);
}

namespace {

// True when the reading was handed off; the caller notes the missing one.
bool read_sensor_once(const sensor_list& sensors, int number) {
    sensor_location where;
    if (!sensor_lookup(sensors, number, where)) {
        int held = sensors_held(sensors);
        if (held > 0) {
            std::fprintf(stderr, "Sensor %d does not exist: the sensors are numbered 0 to %d\n", number, held - 1);
        } else {
            std::fprintf(stderr, "Sensor %d does not exist: no sensors are known\n", number);
        }
        return false;
    }
    rom_id rom = *where.rom;
    if (where.via && !reach_branch(*where.via, where.branch)) return false;
    wire_rom(0, rom, 0);
    resolution_ensure(number, rom);

    bool powerup_seen = false;
    for (int attempt = 0; attempt < ATTEMPTS; ++attempt) {
        // A lost device answers nothing until it is taken again: no reading.
        if (wire_gone(0)) return false;
        if (!wire_select(0)) {
            recover();
            continue;
        }
        wire_write_byte_power(0, CONVERT_T);
        const bool pulled_up = wire_set_level(0, LEVEL_STRONG_PULLUP) == LEVEL_STRONG_PULLUP;
        if (!wire_gone(0)) delay_ms(conversion_wait_ms(rom));
        wire_set_level(0, LEVEL_NORMAL);
        // A stop cut the conversion short: its value would be stale.
        if (wire_stop_requested()) return false;
        uint8_t buffer[SCRATCHPAD_EXCHANGE_SIZE];
        float celsius = 0;
        switch (read_scratchpad(number, rom, buffer, powerup_seen, celsius)) {
        case scratchpad_outcome::reading:
            if (!pulled_up && celsius == POWERUP_CELSIUS && conversion_unpowered(number, rom)) return false;
            reading_hand_off(number, celsius, rom, buffer);
            return true;
        case scratchpad_outcome::convert_again:
            // Not converted yet: convert again at once.
            continue;
        case scratchpad_outcome::recover:
            recover();
            continue;
        case scratchpad_outcome::give_up:
            return false;
        }
    }
    return false;
}

}  // namespace

// The one place where a failed reading is noted, so each way out of read_sensor_once with false
// yields a single log_no_reading, also for an unknown number or a stop.
int read_sensor(const sensor_list& sensors, int number) {
    if (read_sensor_once(sensors, number)) return 1;
    log_no_reading(number);
    return 0;
}

// Leaves the read time warning as told, so that it stays once a run however often the device is
// let go.
void measure_device_taken_again() { coupler_forget_active(); }

void measure_reset_state() {
    coupler_forget_active();
    resolution_reset_state();
    power_supply_reset_state();
    sensor_kind_reset_state();
    short_read_time_told = false;
    fault_told.clear();
}

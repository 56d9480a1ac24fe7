// Reading every sensor with one conversion per segment: Skip ROM and Convert T
// reach every device of the segment at once, so a sample costs one
// conversion per segment instead of one per sensor.
#include <algorithm>
#include <chrono>

#include "measure/measure.h"

namespace {

using steady = std::chrono::steady_clock;

constexpr uint8_t SKIP_ROM = 0xCC;
constexpr uint8_t CONVERT_T = 0x44;
constexpr uint8_t READ_POWER_SUPPLY = 0xB4;

// Between two looks at a converting segment.
constexpr int POLL_MS = 5;

// The segment's conversion had a parasite-powered sensor and no strong
// pull-up to feed it.
bool segment_unfed = false;

void all_couplers_off() {
    couplers_all_off(0);
    active_coupler = {};
}

// Externally powered sensors hold every read slot low while they convert:
// the wait ends at the first slot that reads 1, or after read_time.
void wait_for_conversion() {
    const auto end = steady::now() + std::chrono::milliseconds(read_time);
    for (;;) {
        uint8_t slots = 0xFF;
        const bool asked = wire_block(0, 0, &slots, 1);
        const auto now = steady::now();
        if (now >= end) return;
        const int left = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(end - now).count());
        if (!asked) {
            // No answer is no proof of the end: a scratchpad read too early
            // holds the previous temperature. Wait the full time.
            delay_ms(left);
            return;
        }
        if (slots != 0) return;
        const int step = std::min(POLL_MS, left);
        delay_ms(step);
        if (wire_stop_requested()) return;
    }
}

// Read Power Supply, then Convert T for the whole segment; false when the
// bus did not take part and the sensors must be read one by one.
bool convert_segment() {
    segment_unfed = false;
    uint8_t power[] = {SKIP_ROM, READ_POWER_SUPPLY, 0xFF};
    if (!wire_block(0, 1, power, sizeof power)) return false;
    // A parasite-powered sensor holds the read slot low.
    if ((power[2] & 0x01) == 0) {
        uint8_t skip[] = {SKIP_ROM};
        if (!wire_block(0, 1, skip, sizeof skip)) return false;
        wire_write_byte_power(0, CONVERT_T);
        segment_unfed = wire_set_level(0, LEVEL_STRONG_PULLUP) != LEVEL_STRONG_PULLUP;
        delay_ms(read_time);
        wire_set_level(0, LEVEL_NORMAL);
        return true;
    }
    uint8_t convert[] = {SKIP_ROM, CONVERT_T};
    if (!wire_block(0, 1, convert, sizeof convert)) return false;
    wait_for_conversion();
    return true;
}

// The scratchpad of a sensor the segment's Convert T reached. False when
// that read failed and the sensor must be read the ordinary way.
bool read_converted(int number, const rom_id& id) {
    rom_id rom = id;
    wire_rom(0, rom, 0);
    uint8_t buffer[SCRATCHPAD_EXCHANGE_SIZE];
    bool powerup_seen = false;
    float celsius = 0;
    switch (read_scratchpad(number, rom, buffer, powerup_seen, celsius)) {
    case scratchpad_outcome::reading:
        if (segment_unfed && celsius == POWERUP_CELSIUS && conversion_unpowered(number, rom)) {
            log_no_reading(number);
            return true;
        }
        reading_hand_off(number, celsius, rom, buffer);
        return true;
    case scratchpad_outcome::give_up:
        log_no_reading(number);
        return true;
    case scratchpad_outcome::convert_again:
    case scratchpad_outcome::recover:
        break;
    }
    return false;
}

bool same_segment(const sensor_location& a, const sensor_location& b) {
    return a.via == b.via && (a.via == nullptr || a.branch == b.branch);
}

// Sensors first to end - 1, all on the segment of `where`.
void read_segment(const sensor_list& sensors, const sensor_location& where, int first, int end) {
    bool reached = true;
    if (where.via) {
        reached = reach_branch(*where.via, where.branch);
        if (!reached) {
            // What read_sensor does for the first of them; the others try again.
            log_no_reading(first);
            ++first;
        }
    } else if (!coupler_list.empty()) {
        all_couplers_off();
    }
    const bool converted = reached && first < end && convert_segment();
    for (int number = first; number < end; ++number) {
        if (wire_stop_requested()) return;
        sensor_location at;
        if (converted && sensor_lookup(sensors, number, at) && read_converted(number, *at.rom)) continue;
        read_sensor(sensors, number);
    }
}

}  // namespace

int read_all_simultaneous(const sensor_list& sensors) {
    const int total = sensors.count() + branch_sensor_count;
    int number = 0;
    while (number < total && !wire_stop_requested()) {
        sensor_location where;
        if (!sensor_lookup(sensors, number, where)) {
            read_sensor(sensors, number);  // names no sensor: its message
            ++number;
            continue;
        }
        // The numbering keeps a segment's sensors together: main LAN first,
        // then each coupler's main branch and its aux branch.
        int end = number + 1;
        for (sensor_location next; end < total && sensor_lookup(sensors, end, next) && same_segment(where, next);)
            ++end;
        read_segment(sensors, where, number, end);
        number = end;
    }
    return 0;
}

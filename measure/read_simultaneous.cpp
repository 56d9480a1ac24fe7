// Reading every sensor with one conversion for the whole network: Skip ROM
// and Convert T reach every device of a segment at once, and an externally
// powered sensor finishes a conversion it has begun on its own supply, also
// while its branch is switched off or other devices are addressed. So every
// such segment is started in turn, the program waits once, and then reads
// them all. A parasite-powered sensor lives on the bus: its segment is
// converted under the strong pull-up and read while it stays switched on.
#include <algorithm>
#include <chrono>
#include <vector>

#include "measure/measure.h"

namespace {

using steady = std::chrono::steady_clock;

constexpr uint8_t SKIP_ROM = 0xCC;
constexpr uint8_t CONVERT_T = 0x44;
constexpr uint8_t READ_POWER_SUPPLY = 0xB4;
constexpr uint8_t READ_SCRATCHPAD = 0xBE;
constexpr uint8_t RECALL_E2 = 0xB8;

// Between two looks at a converting segment.
constexpr int POLL_MS = 5;

// The segment's conversion had a parasite-powered sensor and no strong
// pull-up to feed it.
bool segment_unfed = false;

void all_couplers_off() {
    couplers_all_off(0);
    coupler_forget_active();
}

// Sensors first to end - 1 share one segment: the main LAN, or one coupler branch.
struct segment {
    sensor_location where;  // of the first sensor; where.rom null: a number that names no sensor
    int first = 0, end = 0;
    enum class state {
        unchecked,  // not converted here: each sensor is read the ordinary way
        refused,    // its coupler refused the on command
        external,   // converting on the sensors' own supply
        parasite,   // converted under the pull-up when it is read
    } st = state::unchecked;
    // Recall E2 reached all of it before its Convert T: its readings show
    // what the EEPROM holds.
    bool recalled = false;
};

bool same_segment(const sensor_location& a, const sensor_location& b) {
    return a.via == b.via && (a.via == nullptr || a.branch == b.branch);
}

// The numbering keeps a segment's sensors together: main LAN first, then
// each coupler's main branch and its aux branch.
std::vector<segment> segments_of(const sensor_list& sensors) {
    const int total = sensors.count() + branch_sensor_count;
    std::vector<segment> out;
    for (int number = 0; number < total;) {
        segment s;
        s.first = number;
        s.end = number + 1;
        if (sensor_lookup(sensors, number, s.where)) {
            for (sensor_location next; s.end < total && sensor_lookup(sensors, s.end, next) &&
                                       same_segment(s.where, next);)
                ++s.end;
        } else {
            s.where = {};
        }
        out.push_back(s);
        number = s.end;
    }
    return out;
}

// The longest conversion wait of its sensors.
int wait_ms(const sensor_list& sensors, const segment& s) {
    int ms = 0;
    for (int number = s.first; number < s.end; ++number) {
        sensor_location at;
        if (sensor_lookup(sensors, number, at)) ms = std::max(ms, conversion_wait_ms(*at.rom));
    }
    return ms;
}

// What its conversion is expected to take, for the order of the starts: a
// kind whose conversion is short and fixed (a thermocouple interface's)
// counts with that time, so that a segment of those alone is started early
// and its end does not end the wait of the others.
int expected_ms(const sensor_list& sensors, const segment& s) {
    int ms = 0;
    for (int number = s.first; number < s.end; ++number) {
        sensor_location at;
        if (!sensor_lookup(sensors, number, at)) continue;
        int own = conversion_wait_ms(*at.rom);
        const sensor_kind* kind = sensor_kind_known(*at.rom);
        if (kind && !kind->resolution_settable && kind->datasheet_wait)
            own = std::min(own, kind->fixed_conversion_ms);
        ms = std::max(ms, own);
    }
    return ms;
}

// The sensors whose kind only their scratchpad tells (family 3B: a DS1825
// or a MAX31850) are read once a run before the first start, so that the
// order of the starts is right from the first sample. A read that fails
// leaves the kind unknown: the sensor counts as a slow one.
bool kind_unknown(const sensor_list& sensors, int number, rom_id& rom) {
    sensor_location at;
    if (!sensor_lookup(sensors, number, at) || !family_is_sensor((*at.rom)[0]) || sensor_kind_known(*at.rom))
        return false;
    rom = *at.rom;
    return true;
}

// Quietly: a refusal is told in number order, when the segment is read.
bool reach(const segment& s) {
    if (s.where.via) return coupler_switch_to(0, s.where.via->rom, s.where.branch);
    if (!coupler_list.empty()) all_couplers_off();
    return true;
}

// A parasite-powered sensor holds the read slot after Read Power Supply low.
// False when the bus did not take part.
bool parasite_powered(bool& parasite) {
    uint8_t power[] = {SKIP_ROM, READ_POWER_SUPPLY, 0xFF};
    if (!wire_block(0, 1, power, sizeof power)) return false;
    parasite = (power[2] & 0x01) == 0;
    return true;
}

void sleep_until(steady::time_point end) {
    const auto now = steady::now();
    if (now < end) delay_ms(static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(end - now).count()));
}

// The longest datasheet conversion of its sensors, for the resolution in force.
int datasheet_ms(const sensor_list& sensors, const segment& s) {
    int ms = 0;
    for (int number = s.first; number < s.end; ++number) {
        sensor_location at;
        if (sensor_lookup(sensors, number, at)) ms = std::max(ms, conversion_datasheet_ms(*at.rom));
    }
    return ms;
}

// Externally powered sensors hold every read slot low while they convert:
// the wait ends at the first slot that reads 1, or at the deadline. Where
// the slots cannot be read, it ends when the datasheet says the last
// conversion is done (no later than the deadline).
void poll_until(steady::time_point end, steady::time_point datasheet_end) {
    for (;;) {
        uint8_t slots = 0xFF;
        const bool asked = wire_block(0, 0, &slots, 1);
        const auto now = steady::now();
        if (now >= end) return;
        const int left = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(end - now).count());
        if (!asked) {
            // No answer is no proof of the end: a scratchpad read too early
            // holds the previous temperature. Wait the conversion's full time
            // (unless the device is lost: nothing will be read).
            if (!wire_gone(0)) sleep_until(std::min(end, datasheet_end));
            return;
        }
        if (slots != 0) return;
        delay_ms(std::min(POLL_MS, left));
        if (wire_stop_requested()) return;
    }
}

// A sensor still at its power-up value after its segment's conversion,
// converted again on its own and watched as the segment was. False when
// the conversion could not be started.
bool convert_alone(const rom_id& rom) {
    if (!wire_select(0)) return false;
    uint8_t convert[] = {CONVERT_T};
    if (!wire_block(0, 0, convert, sizeof convert)) return false;
    const auto now = steady::now();
    poll_until(now + std::chrono::milliseconds(conversion_wait_ms(rom)),
               now + std::chrono::milliseconds(conversion_datasheet_ms(rom)));
    return true;
}

// The scratchpad of a sensor a segment's Convert T reached. False when
// that read failed and the sensor must be read the ordinary way. Watched:
// its power-up value converts again here, once. Recalled: as the segment.
bool read_converted(int number, const rom_id& id, bool watched, bool recalled) {
    rom_id rom = id;
    wire_rom(0, rom, 0);
    uint8_t buffer[SCRATCHPAD_EXCHANGE_SIZE];
    bool powerup_seen = false;
    bool again = false;
    for (;;) {
        float celsius = 0;
        switch (read_scratchpad(number, rom, buffer, powerup_seen, celsius)) {
        case scratchpad_outcome::reading:
            // Converted again without a pull-up, as the ordinary read on this bus.
            if ((segment_unfed || again) && celsius == POWERUP_CELSIUS && conversion_unpowered(number, rom)) {
                log_no_reading(number);
                return true;
            }
            reading_hand_off(number, celsius, rom, buffer);
            // Its register came with the reading: set now, it holds from the next sample.
            resolution_check(number, rom, buffer + 1, recalled);
            return true;
        case scratchpad_outcome::give_up:
            log_no_reading(number);
            return true;
        case scratchpad_outcome::convert_again:
            if (!watched || again || !convert_alone(rom)) return false;
            // A stop cut the conversion short: its value would be stale.
            if (wire_stop_requested()) return true;
            again = true;
            continue;
        case scratchpad_outcome::recover:
            break;
        }
        return false;
    }
}

// When a sensor of the segment has its register still to be checked: Recall
// E2 to all of it at once, so that each reading's scratchpad shows what its
// EEPROM holds and the check needs no read of its own. A sensor answers the
// read slots after it with 0 until its recall is done; the last slot of the
// byte reading 1 tells that every one is. A family without an EEPROM, and a
// coupler, ignores the command. True when the recall is known to be done.
bool recall_segment(const sensor_list& sensors, const segment& s) {
    bool wanted = false;
    for (int number = s.first; number < s.end && !wanted; ++number) {
        sensor_location at;
        wanted = sensor_lookup(sensors, number, at) && resolution_wants_recall(*at.rom);
    }
    if (!wanted) return false;
    uint8_t recall[] = {SKIP_ROM, RECALL_E2, 0xFF};
    return wire_block(0, 1, recall, sizeof recall) && (recall[2] & 0x80) != 0;
}

// Starts the segment's conversion when every sensor on it has its own
// supply. True when a conversion was started.
bool start_segment(const sensor_list& sensors, segment& s) {
    if (!reach(s)) {
        s.st = segment::state::refused;
        return false;
    }
    bool parasite = false;
    if (!parasite_powered(parasite)) return false;
    if (parasite) {
        s.st = segment::state::parasite;
        // Its pull-up is held for a fixed time: the registers must be known
        // before. An externally powered segment reports its own end, and its
        // registers come with its readings.
        for (int number = s.first; number < s.end; ++number) {
            sensor_location at;
            if (!sensor_lookup(sensors, number, at) || !resolution_pending(*at.rom)) continue;
            rom_id rom = *at.rom;
            wire_rom(0, rom, 0);
            resolution_ensure(number, rom);
        }
        // Switched off, it does not answer the power check of the next branch.
        if (s.where.via) all_couplers_off();
        return false;
    }
    s.recalled = recall_segment(sensors, s);
    uint8_t convert[] = {SKIP_ROM, CONVERT_T};
    if (!wire_block(0, 1, convert, sizeof convert)) return false;
    s.st = segment::state::external;
    return true;
}

// The parasite-powered segment alone on the bus, beside the main LAN, whose
// sensors are read by now: Convert T under the pull-up for the whole wait.
bool convert_parasite(const sensor_list& sensors, const segment& s) {
    if (!coupler_list.empty()) all_couplers_off();
    if (s.where.via && !reach_branch(*s.where.via, s.where.branch)) return false;
    uint8_t skip[] = {SKIP_ROM};
    if (!wire_block(0, 1, skip, sizeof skip)) return false;
    wire_write_byte_power(0, CONVERT_T);
    segment_unfed = wire_set_level(0, LEVEL_STRONG_PULLUP) != LEVEL_STRONG_PULLUP;
    delay_ms(wait_ms(sensors, s));
    wire_set_level(0, LEVEL_NORMAL);
    return !wire_stop_requested();
}

void read_segment(const sensor_list& sensors, const segment& s) {
    segment_unfed = false;
    int first = s.first;
    bool converted = false;
    switch (s.st) {
    case segment::state::refused:
    case segment::state::external:
        converted = !s.where.via || reach_branch(*s.where.via, s.where.branch);
        if (!converted) {
            // What read_sensor does for the first of them; the others try again.
            log_no_reading(first);
            ++first;
        }
        converted = converted && s.st == segment::state::external;
        break;
    case segment::state::parasite:
        converted = convert_parasite(sensors, s);
        break;
    case segment::state::unchecked:
        break;
    }
    // Its sensors have their own supply: one that needs a second conversion
    // can be watched like the segment, where the stack does so.
    const bool watched = s.st == segment::state::external && wire_reconversion_watched(0);
    for (int number = first; number < s.end; ++number) {
        if (wire_stop_requested()) return;
        sensor_location at;
        if (converted && sensor_lookup(sensors, number, at) && read_converted(number, *at.rom, watched, s.recalled))
            continue;
        read_sensor(sensors, number);
    }
}

void learn_kinds(const sensor_list& sensors, const std::vector<segment*>& order) {
    for (const segment* s : order) {
        rom_id rom;
        bool any = false;
        for (int number = s->first; number < s->end && !any; ++number) any = kind_unknown(sensors, number, rom);
        if (!any || !reach(*s)) continue;
        for (int number = s->first; number < s->end; ++number) {
            if (wire_stop_requested()) return;
            if (!kind_unknown(sensors, number, rom)) continue;
            wire_rom(0, rom, 0);
            uint8_t buffer[SCRATCHPAD_EXCHANGE_SIZE];
            bool all_zero = false;
            if (!wire_select(0)) continue;
            buffer[0] = READ_SCRATCHPAD;
            std::fill(buffer + 1, buffer + SCRATCHPAD_EXCHANGE_SIZE, 0xFF);
            if (wire_block(0, 0, buffer, SCRATCHPAD_EXCHANGE_SIZE) && scratchpad_crc(buffer, all_zero) == 0 && !all_zero)
                sensor_kind_note(rom, buffer + 1);
        }
    }
}

}  // namespace

int read_all_simultaneous(const sensor_list& sensors) {
    std::vector<segment> segments = segments_of(sensors);
    // Started shortest conversion first, so that the one started last is
    // also the last to finish.
    std::vector<segment*> order;
    for (segment& s : segments)
        if (s.where.rom) order.push_back(&s);
    learn_kinds(sensors, order);
    std::vector<std::pair<int, segment*>> order_by_wait;
    for (segment* s : order) order_by_wait.emplace_back(expected_ms(sensors, *s), s);
    std::stable_sort(order_by_wait.begin(), order_by_wait.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });

    steady::time_point done{}, datasheet_done{};
    bool can_poll = false;  // the segment started last is on and nothing came after its Convert T
    for (const auto& [expected, s] : order_by_wait) {
        if (wire_stop_requested()) return 0;
        const bool started = start_segment(sensors, *s);
        const int ms = wait_ms(sensors, *s);
        if (started) {
            const auto now = steady::now();
            done = std::max(done, now + std::chrono::milliseconds(ms));
            datasheet_done = std::max(datasheet_done, now + std::chrono::milliseconds(datasheet_ms(sensors, *s)));
        }
        can_poll = started;
    }
    if (done != steady::time_point{}) {
        if (can_poll)
            poll_until(done, datasheet_done);
        else
            sleep_until(done);
    }
    for (const segment& s : segments) {
        if (wire_stop_requested()) return 0;
        if (!s.where.rom) {
            read_sensor(sensors, s.first);  // names no sensor: its message
            continue;
        }
        read_segment(sensors, s);
    }
    return 0;
}

// --resolution: the configuration register of the sensors that have one,
// set once per run and sensor where its EEPROM differs, the conversion wait
// that follows it and the mask of the temperature bits it leaves undefined.
#include <algorithm>
#include <cstdio>
#include <set>
#include <vector>

#include "measure/measure.h"

namespace {

constexpr uint8_t READ_SCRATCHPAD = 0xBE;
constexpr uint8_t WRITE_SCRATCHPAD = 0x4E;
constexpr uint8_t COPY_SCRATCHPAD = 0x48;
constexpr uint8_t RECALL_E2 = 0xB8;

// Scratchpad bytes.
constexpr int TEMP_LSB = 0;
constexpr int TH = 2;
constexpr int TL = 3;
constexpr int CONFIG = 4;

// The EEPROM write of Copy Scratchpad takes up to 10 ms; a parasite-powered
// sensor needs the strong pull-up for all of it.
constexpr int COPY_MS = 10;

int requested_bits = 0;  // 0: leave the sensors as they are
bool wait_given = false;
std::set<const sensor_kind*> fixed_said;  // kinds without a setting, named once
std::vector<rom_id> settled;  // sensors looked at in this run
std::vector<rom_id> unset;    // of those, the ones that did not take the setting
// The configuration register each sensor's last good scratchpad held.
std::vector<std::pair<rom_id, uint8_t>> seen_config;

// Resolution bits 6-5 of the register; on a DS18B20 the others read as 1
// except bit 7, on a DS1825 bits 3-0 are its address pins.
constexpr uint8_t RESOLUTION_BITS = 0x60;
uint8_t config_for(int bits) { return static_cast<uint8_t>(((bits - 9) << 5) | 0x1F); }
uint8_t config_with(uint8_t config, int bits) {
    return static_cast<uint8_t>((config & ~RESOLUTION_BITS) | ((bits - 9) << 5));
}
int bits_of(uint8_t config) { return ((config >> 5) & 0x03) + 9; }

// The scratchpad of the sensor wire_rom was last given, CRC checked.
bool read_raw(uint8_t* s) {
    uint8_t buffer[SCRATCHPAD_EXCHANGE_SIZE];
    if (!wire_select(0)) return false;
    buffer[0] = READ_SCRATCHPAD;
    std::fill(buffer + 1, buffer + SCRATCHPAD_EXCHANGE_SIZE, 0xFF);
    if (!wire_block(0, 0, buffer, SCRATCHPAD_EXCHANGE_SIZE)) return false;
    bool all_zero = false;
    if (scratchpad_crc(buffer, all_zero) != 0 || all_zero) return false;
    std::copy(buffer + 1, buffer + SCRATCHPAD_EXCHANGE_SIZE, s);
    return true;
}

// The scratchpad after Recall E2: TH, TL and the register as the EEPROM
// holds them, which is what the sensor comes back with after a power cycle.
// A write whose read-back was lost may sit in the scratchpad alone.
bool read_eeprom(uint8_t* s) {
    uint8_t recall[] = {RECALL_E2};
    if (!wire_select(0) || !wire_block(0, 0, recall, sizeof recall)) return false;
    return read_raw(s);
}

// Write Scratchpad keeping TH, TL and the register's other bits, read back,
// then Copy Scratchpad so that it lasts past power-down.
bool set_register(const uint8_t* s) {
    const uint8_t config = config_with(s[CONFIG], requested_bits);
    uint8_t write[] = {WRITE_SCRATCHPAD, s[TH], s[TL], config};
    if (!wire_select(0) || !wire_block(0, 0, write, sizeof write)) return false;
    uint8_t back[9];
    if (!read_raw(back) || back[TH] != s[TH] || back[TL] != s[TL] ||
        (back[CONFIG] & RESOLUTION_BITS) != (config & RESOLUTION_BITS))
        return false;
    if (!wire_select(0)) return false;
    wire_write_byte_power(0, COPY_SCRATCHPAD);
    wire_set_level(0, LEVEL_STRONG_PULLUP);
    delay_ms(COPY_MS);
    wire_set_level(0, LEVEL_NORMAL);
    return true;
}

}  // namespace

void resolution_request(int bits, bool read_time_given) {
    requested_bits = bits;
    wait_given = read_time_given;
    fixed_said.clear();
    settled.clear();
    unset.clear();
}

bool resolution_pending(const rom_id& rom) {
    return requested_bits != 0 && std::find(settled.begin(), settled.end(), rom) == settled.end();
}

namespace {

// False when the kind has nothing to set; each such kind is named once.
bool settable(int number, const rom_id& rom, const sensor_kind* kind) {
    settled.push_back(rom);
    if (!kind) return false;
    if (!kind->resolution_settable) {
        if (fixed_said.insert(kind).second) {
            std::fprintf(stderr,
                         "Sensor %d is a %s, which has no resolution setting: it and any other %s "
                         "are read as always\n",
                         number, kind->name, kind->name);
        }
        return false;
    }
    return true;
}

void could_not_set(int number, const rom_id& rom) {
    unset.push_back(rom);
    std::fprintf(stderr, "Sensor %d: its resolution could not be set to %d bits\n", number, requested_bits);
}

// Its EEPROM wears out: written only when what it holds differs.
void set_unless_equal(int number, const rom_id& rom) {
    uint8_t s[9];
    if (!read_eeprom(s)) {
        could_not_set(number, rom);
        return;
    }
    if (bits_of(s[CONFIG]) == requested_bits) return;
    if (!set_register(s)) could_not_set(number, rom);
}

}  // namespace

void resolution_ensure(int number, const rom_id& rom) {
    if (!resolution_pending(rom)) return;
    const sensor_kind* kind = sensor_kind_known(rom);
    if (!kind && family_is_sensor(rom[0])) {
        // Only the scratchpad tells this family's kinds apart.
        uint8_t s[9];
        if (!read_raw(s)) {
            settled.push_back(rom);
            could_not_set(number, rom);
            return;
        }
        sensor_kind_note(rom, s);
        kind = sensor_kind_of(rom[0], s);
    }
    if (settable(number, rom, kind)) set_unless_equal(number, rom);
}

void resolution_check(int number, const rom_id& rom, const uint8_t* scratchpad, bool recalled) {
    if (!resolution_pending(rom)) return;
    if (!settable(number, rom, sensor_kind_of(rom[0], scratchpad))) return;
    if (!recalled) {
        set_unless_equal(number, rom);
        return;
    }
    // Recall E2 came before the conversion: the reading's scratchpad holds
    // TH, TL and the register as the EEPROM does.
    if (bits_of(scratchpad[CONFIG]) == requested_bits) return;
    if (!set_register(scratchpad)) could_not_set(number, rom);
}

bool resolution_wants_recall(const rom_id& rom) {
    if (!resolution_pending(rom)) return false;
    const sensor_kind* kind = sensor_kind_known(rom);
    return kind ? kind->resolution_settable : family_is_sensor(rom[0]);
}

int conversion_wait_ms(const rom_id& rom) {
    if (requested_bits == 0 || wait_given) return read_time;
    const sensor_kind* kind = sensor_kind_known(rom);
    if (!kind || !kind->datasheet_wait) return read_time;
    if (!kind->resolution_settable) return kind->fixed_conversion_ms;
    // Until the register is known to hold the bits, the sensor may convert
    // at 12: it gets the read time, as without a request.
    if (resolution_pending(rom) || std::find(unset.begin(), unset.end(), rom) != unset.end()) return read_time;
    return datasheet_conversion_ms(rom[0], config_for(requested_bits));
}

void resolution_seen(const rom_id& rom, uint8_t config) {
    for (auto& [id, c] : seen_config) {
        if (id == rom) {
            c = config;
            return;
        }
    }
    seen_config.emplace_back(rom, config);
}

int conversion_datasheet_ms(const rom_id& rom) {
    const int set = conversion_wait_ms(rom);
    if (set != read_time) return set;  // the requested resolution, known to be in force
    uint8_t config = config_for(12);    // until known, the longest
    for (const auto& [id, c] : seen_config)
        if (id == rom) config = c;
    return std::min(read_time, datasheet_conversion_ms(rom[0], config));
}

int datasheet_conversion_ms(int family, uint8_t config) {
    uint8_t s[9] = {};
    s[CONFIG] = config;
    const sensor_kind* kind = sensor_kind_of(family, s);
    if (kind && kind->fixed_conversion_ms) return kind->fixed_conversion_ms;
    return (750000 / (1 << (12 - bits_of(config))) + 999) / 1000;
}

void resolution_mask(int family, uint8_t* s) {
    if (requested_bits == 0) return;
    const sensor_kind* kind = sensor_kind_of(family, s);
    if (!kind || !kind->resolution_settable) return;
    // What the register says, in case the sensor did not take the setting.
    const int undefined = 12 - bits_of(s[CONFIG]);
    s[TEMP_LSB] = static_cast<uint8_t>(s[TEMP_LSB] & ~((1 << undefined) - 1));
}

void resolution_reset_state() {
    resolution_request(0, false);
    seen_config.clear();
}

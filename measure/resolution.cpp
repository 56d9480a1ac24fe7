// --resolution: the DS18B20's and DS1822's configuration register, set once
// per run and sensor where it differs, the conversion wait that follows it
// and the mask of the temperature bits it leaves undefined.
#include <algorithm>
#include <cstdio>
#include <vector>

#include "measure/measure.h"

namespace {

constexpr uint8_t READ_SCRATCHPAD = 0xBE;
constexpr uint8_t WRITE_SCRATCHPAD = 0x4E;
constexpr uint8_t COPY_SCRATCHPAD = 0x48;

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
bool ds1820_said = false;
std::vector<rom_id> settled;  // sensors looked at in this run
std::vector<rom_id> unset;    // of those, the ones that did not take the setting
// The configuration register each sensor's last good scratchpad held.
std::vector<std::pair<rom_id, uint8_t>> seen_config;

// Resolution bits 6-5 of the register; the others read as 1 except bit 7.
uint8_t config_for(int bits) { return static_cast<uint8_t>(((bits - 9) << 5) | 0x1F); }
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

// Write Scratchpad keeping TH and TL, read back, then Copy Scratchpad so
// that it lasts past power-down.
bool set_register(const uint8_t* s) {
    const uint8_t config = config_for(requested_bits);
    uint8_t write[] = {WRITE_SCRATCHPAD, s[TH], s[TL], config};
    if (!wire_select(0) || !wire_block(0, 0, write, sizeof write)) return false;
    uint8_t back[9];
    if (!read_raw(back) || back[TH] != s[TH] || back[TL] != s[TL] || back[CONFIG] != config) return false;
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
    ds1820_said = false;
    settled.clear();
    unset.clear();
}

bool resolution_pending(const rom_id& rom) {
    return requested_bits != 0 && std::find(settled.begin(), settled.end(), rom) == settled.end();
}

namespace {

// False when the family has nothing to set; a DS1820 is named once.
bool settable(int number, const rom_id& rom) {
    settled.push_back(rom);
    if (rom[0] == FAMILY_DS1820) {
        if (!ds1820_said) {
            std::fprintf(stderr,
                         "Sensor %d is a DS1820, which has no resolution setting: it and any other DS1820 "
                         "are read as always\n",
                         number);
        }
        ds1820_said = true;
        return false;
    }
    return rom[0] == FAMILY_DS18B20 || rom[0] == FAMILY_DS1822;
}

void set_unless_equal(int number, const rom_id& rom, const uint8_t* s) {
    // Its EEPROM wears out: written only when the register differs.
    if (s && bits_of(s[CONFIG]) == requested_bits) return;
    if (s && set_register(s)) return;
    unset.push_back(rom);
    std::fprintf(stderr, "Sensor %d: its resolution could not be set to %d bits\n", number, requested_bits);
}

}  // namespace

void resolution_ensure(int number, const rom_id& rom) {
    if (!resolution_pending(rom) || !settable(number, rom)) return;
    uint8_t s[9];
    set_unless_equal(number, rom, read_raw(s) ? s : nullptr);
}

void resolution_check(int number, const rom_id& rom, const uint8_t* scratchpad) {
    if (!resolution_pending(rom) || !settable(number, rom)) return;
    set_unless_equal(number, rom, scratchpad);
}

int conversion_wait_ms(const rom_id& rom) {
    const bool settable_family = rom[0] == FAMILY_DS18B20 || rom[0] == FAMILY_DS1822;
    // Until the register is known to hold the bits, the sensor may convert
    // at 12: it gets the read time, as without a request.
    if (requested_bits == 0 || wait_given || !settable_family || resolution_pending(rom) ||
        std::find(unset.begin(), unset.end(), rom) != unset.end())
        return read_time;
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
    if (family == FAMILY_DS1820) return 750;
    return (750000 / (1 << (12 - bits_of(config))) + 999) / 1000;
}

void resolution_mask(int family, uint8_t* s) {
    if (requested_bits == 0 || (family != FAMILY_DS18B20 && family != FAMILY_DS1822)) return;
    // What the register says, in case the sensor did not take the setting.
    const int undefined = 12 - bits_of(s[CONFIG]);
    s[TEMP_LSB] = static_cast<uint8_t>(s[TEMP_LSB] & ~((1 << undefined) - 1));
}

void resolution_reset_state() {
    resolution_request(0, false);
    seen_config.clear();
}

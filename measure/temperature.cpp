// The temperature formulas per family, and the table of the kinds of
// sensor: what each family's scratchpad means.
#include <map>

#include "measure/measure.h"

namespace {

// Scratchpad byte numbers.
constexpr int TEMP_LSB = 0;
constexpr int TEMP_MSB = 1;  // the sign byte on a DS1820
constexpr int COLD_LSB = 2;  // on a MAX31850 bytes 2-3 are the cold junction
constexpr int COLD_MSB = 3;
constexpr int CONFIG = 4;
constexpr int RESERVED_5 = 5;
constexpr int COUNT_REMAIN = 6;
constexpr int COUNT_PER_C = 7;

int16_t word_at(const uint8_t* s, int lsb) {
    return static_cast<int16_t>(static_cast<uint16_t>(s[lsb] | (s[lsb + 1] << 8)));
}

// What a DS1820 holds from power-up until its first conversion: +85 C.
bool ds1820_powerup(const uint8_t* s) {
    return s[TEMP_LSB] == 0xAA && s[TEMP_MSB] == 0x00 && s[COUNT_REMAIN] == 0x0C && s[COUNT_PER_C] == 0x10;
}

scratchpad_verdict ds1820_decode(const uint8_t* s, bool& powerup_seen, float& celsius) {
    if (!powerup_seen && ds1820_powerup(s)) {
        powerup_seen = true;
        return scratchpad_verdict::powerup;
    }
    if (s[COUNT_PER_C] == 0) return scratchpad_verdict::no_count;
    // The register holds half degrees; the count bytes refine the whole part.
    int whole = s[TEMP_MSB] == 0x00 ? s[TEMP_LSB] >> 1 : (s[TEMP_LSB] - 256) >> 1;
    float base = static_cast<float>(whole) - 0.25f;
    long double fraction = static_cast<long double>(s[COUNT_PER_C] - s[COUNT_REMAIN]) /
                           static_cast<long double>(s[COUNT_PER_C]);
    celsius = static_cast<float>(static_cast<long double>(base) + fraction);
    return scratchpad_verdict::reading;
}

// A 16-bit two's-complement count of 1/16 degree: every bit is used, the
// resolution's undefined ones are masked before when a resolution is asked for.
scratchpad_verdict sixteenths_decode(const uint8_t* s, bool&, float& celsius) {
    celsius = static_cast<float>(word_at(s, TEMP_LSB)) * 0.0625f;
    return scratchpad_verdict::reading;
}

// The power-up scratchpad: 85 degrees, and bytes 5-7 as the datasheet gives
// them before any conversion (a converted 85.00 has 10 in byte 6).
bool sixteenths_powerup(const uint8_t* s) {
    return s[TEMP_LSB] == 0x50 && s[TEMP_MSB] == 0x05 && s[RESERVED_5] == 0xFF && s[COUNT_REMAIN] == 0x0C &&
           s[COUNT_PER_C] == 0x10;
}

// Bits 15-2 of bytes 0-1 count quarter degrees; bit 0 is the fault flag.
scratchpad_verdict thermocouple_decode(const uint8_t* s, bool&, float& celsius) {
    if (s[TEMP_LSB] & 0x01) return scratchpad_verdict::fault;
    celsius = static_cast<float>(word_at(s, TEMP_LSB) >> 2) * 0.25f;
    return scratchpad_verdict::reading;
}

constexpr scratchpad_field DS1820_FIELDS[] = {
    {"Temperature", 1}, {"Sign", 2}, {"TH", 3}, {"TL", 4}, {"Remain", 7}, {"Count Per C", 8}, {"CRC", 9},
};
constexpr scratchpad_field DS18B20_FIELDS[] = {
    {"Temp. LSB", 1}, {"Temp. MSB", 2}, {"TH", 3}, {"TL", 4}, {"Config Reg.", 5}, {"CRC", 9},
};
constexpr scratchpad_field MAX31850_FIELDS[] = {
    {"Thermo. LSB", 1}, {"Thermo. MSB", 2}, {"Cold J. LSB", 3}, {"Cold J. MSB", 4}, {"Config Reg.", 5}, {"CRC", 9},
};

template <std::size_t N>
constexpr int count(const scratchpad_field (&)[N]) {
    return static_cast<int>(N);
}

constexpr sensor_kind DS1820_KIND = {
    "DS1820", ds1820_decode, nullptr, false, 750, false, DS1820_FIELDS, count(DS1820_FIELDS), false,
};
constexpr sensor_kind DS18B20_KIND = {
    "DS18B20", sixteenths_decode, sixteenths_powerup, true, 0, true, DS18B20_FIELDS, count(DS18B20_FIELDS), false,
};
// Reads like a DS18B20; its configuration register holds the address pins
// in bits 3-0, which a write leaves as they are.
constexpr sensor_kind DS1825_KIND = {
    "DS1825", sixteenths_decode, sixteenths_powerup, true, 0, true, DS18B20_FIELDS, count(DS18B20_FIELDS), false,
};
constexpr sensor_kind MAX31850_KIND = {
    "MAX31850", thermocouple_decode, nullptr, false, 100, true, MAX31850_FIELDS, count(MAX31850_FIELDS), true,
};

struct family_row {
    int code;
    const sensor_kind* kind;
    // When set, bit 7 of byte 4 chooses this kind instead.
    const sensor_kind* bit7_kind;
};

constexpr family_row FAMILY_ROWS[] = {
    {FAMILY_DS1820, &DS1820_KIND, nullptr},
    {FAMILY_DS1822, &DS18B20_KIND, nullptr},
    {FAMILY_DS18B20, &DS18B20_KIND, nullptr},
    {FAMILY_DS1825, &DS1825_KIND, &MAX31850_KIND},
    {FAMILY_DS28EA00, &DS18B20_KIND, nullptr},
};

const family_row* row_of(int family) {
    for (const family_row& r : FAMILY_ROWS)
        if (r.code == family) return &r;
    return nullptr;
}

// Byte 4 of the last scratchpad seen, for the families that need it.
std::map<rom_id, uint8_t> config_seen;

}  // namespace

const sensor_kind* sensor_kind_of(int family, const uint8_t* s) {
    const family_row* r = row_of(family);
    if (!r) return nullptr;
    if (!r->bit7_kind) return r->kind;
    if (!s) return nullptr;
    return (s[CONFIG] & 0x80) ? r->bit7_kind : r->kind;
}

const sensor_kind* sensor_kind_known(const rom_id& rom) {
    const family_row* r = row_of(rom[0]);
    if (!r || !r->bit7_kind) return r ? r->kind : nullptr;
    auto seen = config_seen.find(rom);
    if (seen == config_seen.end()) return nullptr;
    uint8_t s[9] = {};
    s[CONFIG] = seen->second;
    return sensor_kind_of(rom[0], s);
}

void sensor_kind_note(const rom_id& rom, const uint8_t* s) {
    const family_row* r = row_of(rom[0]);
    if (r && r->bit7_kind) config_seen[rom] = s[CONFIG];
}

void sensor_kind_reset_state() { config_seen.clear(); }

thermocouple_status thermocouple_of(const uint8_t* s) {
    thermocouple_status t;
    // Bits 15-4 of bytes 2-3 count sixteenths of a degree; bits 2-0 the faults.
    t.cold_junction = static_cast<float>(word_at(s, COLD_LSB) >> 4) * 0.0625f;
    t.fault = (s[TEMP_LSB] & 0x01) != 0;
    t.open_circuit = (s[COLD_LSB] & 0x01) != 0;
    t.short_to_gnd = (s[COLD_LSB] & 0x02) != 0;
    t.short_to_vdd = (s[COLD_LSB] & 0x04) != 0;
    return t;
}

const char* thermocouple_fault_text(const thermocouple_status& t) {
    if (!t.fault) return nullptr;
    if (t.open_circuit) return "thermocouple open circuit";
    if (t.short_to_gnd) return "thermocouple short to GND";
    if (t.short_to_vdd) return "thermocouple short to VDD";
    return "thermocouple fault";
}

long double celsius_to_fahrenheit(float celsius) {
    long double f = 9.0L * static_cast<long double>(celsius);
    f = f / 5.0L;
    f = f + 32.0L;
    return f;
}

scratchpad_verdict scratchpad_temperature(int family, const uint8_t* s, bool& powerup_seen, float& celsius) {
    const sensor_kind* kind = sensor_kind_of(family, s);
    if (!kind) return scratchpad_verdict::no_temperature;
    return kind->decode(s, powerup_seen, celsius);
}

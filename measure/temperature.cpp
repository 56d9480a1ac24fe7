// The temperature formulas per family.
#include "measure/measure.h"

namespace {

// Scratchpad byte numbers.
constexpr int TEMP_LSB = 0;
constexpr int TEMP_MSB = 1;  // the sign byte on a DS1820
constexpr int COUNT_REMAIN = 6;
constexpr int COUNT_PER_C = 7;

// What a DS1820 holds from power-up until its first conversion: +85 C.
bool ds1820_powerup(const uint8_t* s) {
    return s[TEMP_LSB] == 0xAA && s[TEMP_MSB] == 0x00 && s[COUNT_REMAIN] == 0x0C && s[COUNT_PER_C] == 0x10;
}

}  // namespace

long double celsius_to_fahrenheit(float celsius) {
    long double f = 9.0L * static_cast<long double>(celsius);
    f = f / 5.0L;
    f = f + 32.0L;
    return f;
}

scratchpad_verdict scratchpad_temperature(int family, const uint8_t* s, bool& powerup_seen, float& celsius) {
    if (family == FAMILY_DS18B20 || family == FAMILY_DS1822) {
        auto count = static_cast<int16_t>(static_cast<uint16_t>(s[TEMP_LSB] | (s[TEMP_MSB] << 8)));
        celsius = static_cast<float>(count) * 0.0625f;
        return scratchpad_verdict::reading;
    }
    if (family != FAMILY_DS1820) return scratchpad_verdict::no_temperature;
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

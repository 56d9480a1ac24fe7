#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <string>

#include "measure/measure.h"

namespace {

using pad = std::array<uint8_t, 9>;

std::string text(const char* format, double value) {
    char out[32];
    std::snprintf(out, sizeof out, format, value);
    return out;
}

float temperature(int family, const pad& s, bool& powerup_seen) {
    float c = -999;
    EXPECT_EQ(scratchpad_temperature(family, s.data(), powerup_seen, c), scratchpad_verdict::reading);
    return c;
}

TEST(Fahrenheit, ExtendedStepsDecideTheHundredths) {
    // 22.125 C is 71.825 F: the extended result rounds up in the layout text,
    // while its single-precision value lies below.
    EXPECT_EQ(text("%3.2f", static_cast<double>(celsius_to_fahrenheit(22.125f))), "71.83");
    EXPECT_EQ(text("%f", static_cast<double>(static_cast<float>(celsius_to_fahrenheit(22.125f)))), "71.824997");
    // Values where plain double or single arithmetic falls on the other side.
    EXPECT_EQ(text("%3.2f", static_cast<double>(celsius_to_fahrenheit(-15.125f))), "4.78");
    EXPECT_EQ(text("%3.2f", static_cast<double>(celsius_to_fahrenheit(-12.625f))), "9.28");
    EXPECT_EQ(celsius_to_fahrenheit(-40.0f), -40.0L);
    EXPECT_EQ(celsius_to_fahrenheit(100.0f), 212.0L);
}

TEST(Temperature, Ds18b20CountsSixteenthsInTwosComplement) {
    bool seen = false;
    EXPECT_EQ(temperature(0x28, {0x91, 0x01}, seen), 25.0625f);
    EXPECT_EQ(temperature(0x28, {0x5F, 0xFF}, seen), -10.0625f);
    EXPECT_EQ(temperature(0x22, {0x90, 0xFC}, seen), -55.0f);
    EXPECT_EQ(temperature(0x28, {0xD0, 0x07}, seen), 125.0f);
    // Every bit counts, whatever resolution the configuration selects.
    EXPECT_EQ(temperature(0x28, {0x01, 0x00, 0, 0, 0x1F}, seen), 0.0625f);
    EXPECT_EQ(temperature(0x28, {0x50, 0x05}, seen), 85.0f);
    EXPECT_FALSE(seen);
}

TEST(Temperature, Ds1820WholePartRefinedByTheCounts) {
    bool seen = false;
    EXPECT_EQ(temperature(0x10, {0x31, 0x00, 0, 0, 0xFF, 0xFF, 0x05, 0x10}, seen), 24.4375f);
    EXPECT_EQ(temperature(0x10, {0xCE, 0xFF, 0, 0, 0xFF, 0xFF, 0x09, 0x10}, seen), -24.8125f);
    // Sign byte FF with LSB FF: whole part -1, so -1.25 plus the fraction.
    EXPECT_EQ(temperature(0x10, {0xFF, 0xFF, 0, 0, 0xFF, 0xFF, 0x0C, 0x10}, seen), -1.0f);
    // Any non-zero sign byte means negative.
    EXPECT_EQ(temperature(0x10, {0xFE, 0x01, 0, 0, 0xFF, 0xFF, 0x10, 0x10}, seen), -1.25f);
}

TEST(Temperature, Ds1820PowerUpValueIsRejectedOnceAndCountPerCOfZeroNever) {
    const pad powerup = {0xAA, 0x00, 0x4B, 0x46, 0xFF, 0xFF, 0x0C, 0x10, 0x87};
    bool seen = false;
    float c = 0;
    EXPECT_EQ(scratchpad_temperature(0x10, powerup.data(), seen, c), scratchpad_verdict::powerup);
    EXPECT_TRUE(seen);
    EXPECT_EQ(temperature(0x10, powerup, seen), 85.0f);

    const pad no_count = {0x31, 0x00, 0x4B, 0x46, 0xFF, 0xFF, 0x05, 0x00};
    EXPECT_EQ(scratchpad_temperature(0x10, no_count.data(), seen, c), scratchpad_verdict::no_count);
    EXPECT_EQ(scratchpad_temperature(0x26, no_count.data(), seen, c), scratchpad_verdict::no_temperature);
}

TEST(Temperature, NewerFamiliesReadByTheirOwnRule) {
    // Scratchpad bytes 0 to 7 (the CRC plays no part here) and the value
    // worked out from the datasheets' register layouts.
    struct row {
        int family;
        pad s;
        float celsius;
    };
    const row rows[] = {
        // DS28EA00 and DS1825 (bit 7 of byte 4 clear): sixteenths as the DS18B20.
        {0x42, {0x91, 0x01, 0x4B, 0x46, 0x7F, 0xFF, 0x0F, 0x10}, 25.0625f},
        {0x42, {0x90, 0xFC, 0x4B, 0x46, 0x7F, 0xFF, 0x0C, 0x10}, -55.0f},
        {0x3B, {0xD0, 0x07, 0x4B, 0x46, 0x75, 0xFF, 0x10, 0x10}, 125.0f},
        {0x3B, {0x5F, 0xFF, 0x4B, 0x46, 0x10, 0xFF, 0x01, 0x10}, -10.0625f},
        // MAX31850 (byte 4 F0 | address): quarter degrees in bits 15-2;
        // bit 1 is reserved and bytes 2-3 are the cold junction.
        {0x3B, {0x44, 0x06, 0x90, 0x17, 0xF3, 0xFF, 0xFF, 0xFF}, 100.25f},
        {0x3B, {0x46, 0x06, 0x90, 0x17, 0xF0, 0xFF, 0xFF, 0xFF}, 100.25f},
        {0x3B, {0x38, 0xFF, 0xC0, 0xFA, 0xFF, 0xFF, 0xFF, 0xFF}, -12.5f},
        {0x3B, {0xC0, 0x55, 0x90, 0x17, 0xF0, 0xFF, 0xFF, 0xFF}, 1372.0f},
        {0x3B, {0x20, 0xEF, 0x90, 0x17, 0xF0, 0xFF, 0xFF, 0xFF}, -270.0f},
    };
    for (const row& r : rows) {
        bool seen = false;
        EXPECT_EQ(temperature(r.family, r.s, seen), r.celsius) << std::hex << r.family << " " << int(r.s[0]);
        EXPECT_FALSE(seen);
    }
}

TEST(Temperature, Ds1825KeepsItsAddressPinsOutOfTheResolution) {
    // 0x197 sixteenths: 25.4375 at 12 bits; the lower resolutions leave the
    // lowest 1, 2 or 3 bits undefined, whatever the address pins read.
    const float at_bits[] = {25.0f, 25.25f, 25.375f, 25.4375f};
    for (int bits = 9; bits <= 12; ++bits) {
        resolution_request(bits, false);
        for (int address = 0; address < 16; ++address) {
            pad s = {0x97, 0x01, 0x4B, 0x46, static_cast<uint8_t>(((bits - 9) << 5) | 0x10 | address), 0xFF, 0x09, 0x10};
            ASSERT_EQ(sensor_kind_of(0x3B, s.data())->name, std::string("DS1825")) << address;
            resolution_mask(0x3B, s.data());
            bool seen = false;
            EXPECT_EQ(temperature(0x3B, s, seen), at_bits[bits - 9]) << bits << " bits, address " << address;
            EXPECT_EQ(datasheet_conversion_ms(0x3B, s[4]), (750000 / (1 << (12 - bits)) + 999) / 1000);
        }
    }
    resolution_reset_state();
}

TEST(Temperature, Max31850FaultsAreNoReadingAndSpelledOut) {
    struct row {
        pad s;
        float cold_junction;
        bool open, gnd, vdd;
        const char* text;
    };
    const row rows[] = {
        {{0x44, 0x06, 0x90, 0x17, 0xF0, 0xFF, 0xFF, 0xFF}, 23.5625f, false, false, false, nullptr},
        {{0x45, 0x06, 0x91, 0x17, 0xF0, 0xFF, 0xFF, 0xFF}, 23.5625f, true, false, false, "thermocouple open circuit"},
        {{0x45, 0x06, 0xC2, 0xFA, 0xF1, 0xFF, 0xFF, 0xFF}, -5.25f, false, true, false, "thermocouple short to GND"},
        {{0x01, 0x00, 0x94, 0x17, 0xFF, 0xFF, 0xFF, 0xFF}, 23.5625f, false, false, true, "thermocouple short to VDD"},
    };
    for (const row& r : rows) {
        bool seen = false;
        float c = -999;
        const auto verdict = scratchpad_temperature(0x3B, r.s.data(), seen, c);
        EXPECT_EQ(verdict, r.text ? scratchpad_verdict::fault : scratchpad_verdict::reading);
        const thermocouple_status t = thermocouple_of(r.s.data());
        EXPECT_EQ(t.cold_junction, r.cold_junction);
        EXPECT_EQ(t.open_circuit, r.open);
        EXPECT_EQ(t.short_to_gnd, r.gnd);
        EXPECT_EQ(t.short_to_vdd, r.vdd);
        const char* text = thermocouple_fault_text(t);
        EXPECT_EQ(text ? std::string(text) : "", r.text ? std::string(r.text) : "");
    }
    // Its conversion is short and fixed, and it has no resolution to set.
    const sensor_kind* max = sensor_kind_of(0x3B, rows[0].s.data());
    EXPECT_EQ(datasheet_conversion_ms(0x3B, 0xF0), 100);
    EXPECT_FALSE(max->resolution_settable);
}

}  // namespace

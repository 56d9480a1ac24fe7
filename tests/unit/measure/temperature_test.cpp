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

}  // namespace

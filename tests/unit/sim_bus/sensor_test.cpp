// Temperature sensors: scratchpad encodings, conversions, the strong pull-up,
// the conditional search and the sensor faults.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "bus_bytes.h"

namespace {

using namespace bus_bytes;
using bytes = std::vector<uint8_t>;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

// scratchpad_for returns an array while bus reads return a vector; converting lets the two be
// compared, and printed on failure, as one type.
bytes vec(const std::array<uint8_t, 9>& a) { return {a.begin(), a.end()}; }

// The two bytes are joined as an int, and the cast to int16_t brings the sign back: 0xFF5E becomes
// -162, which is -10.125 degrees.
double decode_16ths(const bytes& s) { return static_cast<int16_t>(s[0] | s[1] << 8) * 0.0625; }

// whole part (register without its half-degree bit) - 0.25 + (COUNT_PER_C - COUNT_REMAIN) / COUNT_PER_C
double decode_ds1820(const bytes& s) {
    // The shift has to round down for negative values too, so that -1 (half a degree below zero)
    // gives -1 and not 0. Traced for 0x31 with COUNT_REMAIN 5: 49 >> 1 = 24, then 24 - 0.25 +
    // 11/16 = 24.4375. For 0xCE with 9: (206 - 256) >> 1 = -25, then -25 - 0.25 + 7/16 = -24.8125.
    const int whole = s[1] == 0 ? s[0] >> 1 : (s[0] - 256) >> 1;
    return whole - 0.25 + static_cast<double>(s[7] - s[6]) / s[7];
}

// The ninth byte is the CRC8 of the first eight, so the CRC over all nine is 0 when they agree.
bool crc_ok(const bytes& s) { return sim::crc8(s.data(), s.size()) == 0; }

struct encoding_case {
    uint8_t family;
    double celsius;
    int resolution;
    uint16_t reg;  // LSB | MSB << 8
};

TEST(ScratchpadEncoding, Sixteenths) {
    // At lower resolutions the extra bits are cleared, not rounded. 10.9375 is 175 sixteenths,
    // 0xAF, which becomes 0xAE, 0xAC and 0xA8 at 11, 10 and 9 bits. For negative values clearing
    // bits moves away from zero: -10.0625 is 0xFF5F and reads 0xFF58 at 9 bits, which is -10.5.
    const encoding_case cases[] = {
        // The datasheet's table, 12 bits.
        {0x28, 125.0, 12, 0x07D0},    {0x28, 85.0, 12, 0x0550},     {0x28, 25.0625, 12, 0x0191},
        {0x28, 10.125, 12, 0x00A2},   {0x28, 0.5, 12, 0x0008},      {0x28, 0.0, 12, 0x0000},
        {0x28, -0.5, 12, 0xFFF8},     {0x28, -10.125, 12, 0xFF5E},  {0x28, -25.0625, 12, 0xFE6F},
        {0x28, -55.0, 12, 0xFC90},
        // The undefined low bits of the lower resolutions read 0.
        {0x28, 10.9375, 11, 0x00AE},  {0x28, 10.9375, 10, 0x00AC},  {0x28, 10.9375, 9, 0x00A8},
        {0x28, -10.9375, 11, 0xFF50}, {0x28, -10.0625, 9, 0xFF58},
        // The DS1822 encodes the same way.
        {0x22, -25.0625, 12, 0xFE6F}, {0x22, 10.9375, 10, 0x00AC},
        // Outside the range the register stops at its ends.
        {0x28, 150.0, 12, 0x07D0},    {0x28, -70.0, 12, 0xFC90},
    };
    // Indexed by resolution - 9, so a row must stay within 9 to 12 bits. Bits 5 and 6 of the byte
    // hold that same number and the rest is 0x1F.
    const uint8_t config[] = {0x1F, 0x3F, 0x5F, 0x7F};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << int(c.family) << " " << c.celsius << " @"
                                        << std::dec << c.resolution);
        // The two alarm bytes differ, so swapping them would fail the checks below.
        const bytes s = vec(sim::scratchpad_for(c.family, c.celsius, c.resolution, 0x4B, 0xF6));
        EXPECT_EQ(s[0] | s[1] << 8, c.reg);
        EXPECT_EQ(s[2], 0x4B);
        EXPECT_EQ(s[3], 0xF6);
        EXPECT_EQ(s[4], config[c.resolution - 9]);
        EXPECT_EQ(s[5], 0xFF);
        // This byte counts down from 16 by the sixteenths in the register: 0x0191 gives 0x0F, and
        // a whole degree gives 0x10.
        EXPECT_EQ(s[6], 0x10 - (c.reg & 0x0F));
        EXPECT_EQ(s[7], 0x10);
        EXPECT_TRUE(crc_ok(s));
    }
}

TEST(ScratchpadEncoding, Ds1820DecodesThroughTheCountRemainFormula) {
    struct ds1820_case {
        double celsius;
        int reg;  // the 9-bit register as LSB | sign << 8, or -1 when the datasheet has no row
    };
    // Values between two half degrees go to the nearer one: 24.4375 reads as 24.5, which is 49
    // half degrees or 0x31, and -24.8125 reads as -25.0. Rows without a register value are still
    // checked through the decoding formula.
    const ds1820_case cases[] = {
        {125.0, 0x00FA},   {85.0, 0x00AA}, {25.0, 0x0032},    {0.5, 0x0001},  {0.0, 0x0000},
        {-0.5, 0xFFFF},    {-25.0, 0xFFCE}, {-55.0, 0xFF92},  {25.0625, -1}, {10.125, -1},
        {-10.125, -1},     {-25.0625, -1}, {24.4375, 0x0031}, {-24.8125, 0xFFCE}, {-0.25, -1},
        {0.75, -1},        {-1.0625, -1},  {24.7, -1},        {-0.04, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.celsius);
        const bytes s = vec(sim::scratchpad_for(0x10, c.celsius, 9, 0x4B, 0x46));
        EXPECT_TRUE(crc_ok(s));
        // COUNT_PER_C is 16, so the formula resolves steps of 1/16 degree, and the decoded value
        // may be off by no more than one of them.
        EXPECT_NEAR(decode_ds1820(s), c.celsius, 1.0 / 16);
        EXPECT_EQ(s[7], 0x10);
        // -0.25 lies midway between -0.5 and 0 and is expected to go up to 0, so the sign byte is
        // set only below it. -0.04 reads as 0 as well.
        EXPECT_EQ(s[1], c.celsius < -0.25 ? 0xFF : 0x00);
        const int half_degrees = static_cast<int16_t>(s[0] | s[1] << 8);
        EXPECT_LE(std::fabs(half_degrees / 2.0 - c.celsius), 0.25 + 1e-9) << "nearest half degree";
        // Negative temperatures are checked too, because their registers are written as positive
        // ints such as 0xFFCE; only the -1 marker is skipped.
        if (c.reg >= 0) {
            EXPECT_EQ(s[0] | s[1] << 8, c.reg);
        }
        // Family 10 has no configuration byte, so the two bytes after the alarm limits read 0xFF
        // and the resolution passed in leaves no trace there.
        EXPECT_EQ(bytes(s.begin() + 2, s.begin() + 6), (bytes{0x4B, 0x46, 0xFF, 0xFF}));
    }
}

TEST(ScratchpadEncoding, ReadingsOfTheWorkedExamples) {
    struct example {
        uint8_t family;
        double celsius;
        bytes scratchpad;
    };
    // All nine bytes are spelled out, CRC8 included, so these rows do not depend on the decoders
    // above. For example 25.0625 is 401 sixteenths, 0x0191, stored as 91 01, with 16 - 1 = 0x0F in
    // byte 6.
    const example examples[] = {
        {0x28, 25.0625, {0x91, 0x01, 0x4B, 0x46, 0x7F, 0xFF, 0x0F, 0x10, 0x25}},
        {0x28, -10.0625, {0x5F, 0xFF, 0x4B, 0x46, 0x7F, 0xFF, 0x01, 0x10, 0xA0}},
        {0x28, 22.125, {0x62, 0x01, 0x4B, 0x46, 0x7F, 0xFF, 0x0E, 0x10, 0x03}},
        {0x10, 24.4375, {0x31, 0x00, 0x4B, 0x46, 0xFF, 0xFF, 0x05, 0x10, 0x1C}},
        {0x10, -24.8125, {0xCE, 0xFF, 0x4B, 0x46, 0xFF, 0xFF, 0x09, 0x10, 0x8A}},
    };
    for (const auto& e : examples)
        EXPECT_EQ(vec(sim::scratchpad_for(e.family, e.celsius, 12, 0x4B, 0x46)), e.scratchpad)
            << e.celsius;
}

// The id comes from family and serial alone, so two sensors of one family on the same bus need
// different serials. The default suits tests with a single sensor.
sim::device sensor(uint8_t family, double celsius, uint64_t serial = 1) {
    sim::device d;
    d.id = sim::rom_make(family, serial);
    d.temperature.base_c = celsius;
    return d;
}

sim::network lan(std::initializer_list<sim::device> devices) {
    sim::network net;
    net.main_lan.assign(devices.begin(), devices.end());
    return net;
}

// Returns right after the command byte with no slot and no reset, so the caller's next slot is the
// first busy slot, or the strong pull-up can follow the command directly.
void convert(sim::bus& b, const sim::rom& id) {
    select(b, id);
    write(b, {0x44});
}

// Waits on the sensor's completed-conversion count, with a deadline.
bool converted(sim::bus& b, const sim::rom& id, int count) {
    // The count runs over the whole life of the bus, so callers ask for 1, then 2, and so on.
    // Polling asks the simulator and uses no slot, which leaves the line as it was. A false return
    // means that two seconds have passed.
    const auto deadline = steady_clock::now() + std::chrono::seconds(2);
    while (b.sensor(id).conversions < count) {
        if (steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(milliseconds(1));
    }
    return true;
}

TEST(SensorConversion, PowerUpValueUntilTheFirstConversionEnds) {
    // Both values stand for 85 degrees (0x0550 sixteenths, 0xAA half degrees), but byte 6 is 0x0C.
    // A real conversion at 85 on family 28 gives 0x10 there, so the two can be told apart.
    const bytes powerup_28 = {0x50, 0x05, 0x4B, 0x46, 0x7F, 0xFF, 0x0C, 0x10, 0x1C};
    const bytes powerup_10 = {0xAA, 0x00, 0x4B, 0x46, 0xFF, 0xFF, 0x0C, 0x10, 0x87};
    const sim::device ds18b20 = sensor(0x28, 25.0625, 1);
    const sim::device ds1822 = sensor(0x22, 25.0625, 2);
    const sim::device ds1820 = sensor(0x10, 24.4375, 3);
    // The conversion time is above zero so that the busy slot and the early read below fall inside
    // the first conversion.
    sim::bus b(lan({ds18b20, ds1822, ds1820}), 20);
    EXPECT_EQ(read_scratchpad(b, ds18b20.id), powerup_28);
    EXPECT_EQ(read_scratchpad(b, ds1822.id), powerup_28);
    EXPECT_EQ(read_scratchpad(b, ds1820.id), powerup_10);

    convert(b, ds18b20.id);
    EXPECT_EQ(b.slot(1), 0) << "busy while converting";
    EXPECT_EQ(read_scratchpad(b, ds18b20.id), powerup_28) << "read before the conversion ends";
    EXPECT_EQ(b.sensor(ds18b20.id).conversions_started, 1);
    ASSERT_TRUE(converted(b, ds18b20.id, 1));
    select(b, ds18b20.id);
    write(b, {0x44});
    b.reset();
    ASSERT_TRUE(converted(b, ds18b20.id, 2)) << "a reset does not stop an externally powered sensor";
    const bytes s = read_scratchpad(b, ds18b20.id);
    EXPECT_EQ(s, vec(sim::scratchpad_for(0x28, 25.0625, 12, 0x4B, 0x46)));
    EXPECT_FALSE(b.sensor(ds18b20.id).last_pullup_held);

    convert(b, ds1820.id);
    ASSERT_TRUE(converted(b, ds1820.id, 1));
    EXPECT_EQ(read_scratchpad(b, ds1820.id), vec(sim::scratchpad_for(0x10, 24.4375, 9, 0x4B, 0x46)));
    EXPECT_EQ(read_scratchpad(b, ds1822.id), powerup_28) << "only the selected sensor converted";

    // The new temperature shows only after another conversion. -10.0625 is 0xFF5F, so the low byte
    // becomes 0x5F.
    b.set_temperature(ds18b20.id, -10.0625);
    convert(b, ds18b20.id);
    ASSERT_TRUE(converted(b, ds18b20.id, 3));
    EXPECT_EQ(read_scratchpad(b, ds18b20.id)[0], 0x5F);
}

TEST(SensorConversion, DatasheetTimeFollowsTheResolution) {
    sim::device nine = sensor(0x28, 21.0, 1);
    nine.resolution_bits = 9;
    sim::device eleven = sensor(0x28, 21.0, 2);
    eleven.resolution_bits = 11;
    // No conversion time is passed, so it follows each sensor's resolution: 750 ms at 12 bits,
    // halved for each bit less.
    sim::bus b(lan({nine, eleven}));
    b.reset();
    write(b, {0xCC, 0x44});
    // Taken after the command has been written, so the conversion began no later than this and a
    // wait counted from here cannot end too early. The other timed tests do the same.
    const auto start = steady_clock::now();
    EXPECT_EQ(b.sensor(nine.id).conversions, 0);
    // Given in microseconds because 93.75 ms is not a whole number of milliseconds. The sensor at
    // 11 bits needs 281.25 ms more, which is the margin for the check that it is still converting.
    wait_until(start, std::chrono::microseconds(93750));
    EXPECT_EQ(b.sensor(nine.id).conversions, 1) << "93.75 ms at 9 bits";
    EXPECT_EQ(b.sensor(eleven.id).conversions, 0) << "375 ms at 11 bits";
    EXPECT_EQ(read_scratchpad(b, nine.id)[4], 0x1F);
    EXPECT_EQ(read_scratchpad(b, eleven.id)[4], 0x5F);
}

TEST(SensorConversion, ParasitePowerNeedsTheStrongPullupThroughout) {
    sim::device parasite = sensor(0x28, 25.0625, 1);
    parasite.parasite = true;
    const sim::device external = sensor(0x28, 10.125, 2);
    constexpr int conversion_ms = 40;
    const bytes powerup = {0x50, 0x05, 0x4B, 0x46, 0x7F, 0xFF, 0x0C, 0x10, 0x1C};

    // One way of handling the pull-up after Convert T, and whether the parasite-powered sensor
    // should finish. A pullup_ms of 0 still raises the pull-up and drops it at once, unlike -1.
    struct run {
        const char* what;
        int pullup_ms;  // how long it is held; -1: never
        bool slot_first;
        bool completes;
    };
    const run runs[] = {
        {"held for the whole time", conversion_ms, false, true},
        {"never held", -1, false, false},
        {"dropped at once", 0, false, false},
        {"held only after another slot", conversion_ms, true, false},
    };
    for (const auto& r : runs) {
        SCOPED_TRACE(r.what);
        sim::bus b(lan({parasite, external}), conversion_ms);
        b.reset();
        write(b, {0xCC, 0x44});
        const auto start = steady_clock::now();
        // Any slot between the command and the pull-up already costs the parasite-powered sensor
        // its conversion, even if the pull-up is then held.
        if (r.slot_first) b.slot(1);
        if (r.pullup_ms >= 0) {
            b.strong_pullup(true);
            EXPECT_TRUE(b.strong_pullup());
            wait_until(start, milliseconds(r.pullup_ms));
            b.strong_pullup(false);
        }
        // Runs that dropped the pull-up early, or never raised it, still wait out the full time.
        // The external sensor can then finish, and a parasite conversion that wrongly went on
        // would show.
        wait_until(start, milliseconds(conversion_ms));
        const sim::sensor_state p = b.sensor(parasite.id);
        EXPECT_EQ(p.conversions_started, 1);
        EXPECT_EQ(p.conversions, r.completes ? 1 : 0);
        EXPECT_EQ(p.last_pullup_held, r.completes);
        // A conversion that was cut off leaves the scratchpad as it was, here at the power-up
        // value.
        EXPECT_EQ(read_scratchpad(b, parasite.id),
                  r.completes ? vec(sim::scratchpad_for(0x28, 25.0625, 12, 0x4B, 0x46)) : powerup);
        const sim::sensor_state e = b.sensor(external.id);
        EXPECT_EQ(e.conversions, 1) << "external power converts either way";
        // The flag records whether the pull-up was held during the conversion, also for a sensor
        // that does not need it.
        EXPECT_EQ(e.last_pullup_held, r.completes);
    }
}

// A reset drops the pull-up, and with it a parasite-powered sensor's supply:
// its conversion is over, also once its time would have been up.
TEST(SensorConversion, PullupEndsAtReset) {
    sim::device parasite = sensor(0x10, 20.0);
    parasite.parasite = true;
    constexpr int conversion_ms = 30;
    sim::bus b(lan({parasite}), conversion_ms);
    convert(b, parasite.id);
    const auto start = steady_clock::now();
    b.strong_pullup(true);
    EXPECT_EQ(b.reset(), sim::presence::present);
    EXPECT_FALSE(b.strong_pullup());
    // The extra 5 ms go past the normal end, so a conversion that had merely been delayed would be
    // counted.
    wait_until(start, milliseconds(conversion_ms + 5));
    EXPECT_EQ(b.sensor(parasite.id).conversions, 0);
    EXPECT_FALSE(b.sensor(parasite.id).last_pullup_held);
    // No reset is needed here: the one checked above still stands directly before this Skip ROM on
    // the line.
    write(b, {0xCC, 0xB4});
    EXPECT_EQ(b.slot(1), 0) << "Read Power Supply: a parasite sensor pulls the slot low";
}

TEST(SensorConversion, WriteScratchpadSetsAlarmsAndResolution) {
    const sim::device ds18b20 = sensor(0x28, 10.9375, 1);
    const sim::device ds1820 = sensor(0x10, 10.9375, 2);
    sim::bus b(lan({ds18b20, ds1820}), 0);
    select(b, ds18b20.id);
    // Write Scratchpad takes the high limit, the low limit and the configuration byte, in that
    // order; 0x3F selects 10 bits. The DS1820 below is sent a third byte as well, but its
    // scratchpad keeps 0xFF in that place.
    write(b, {0x4E, 0x19, 0xF6, 0x3F});
    select(b, ds1820.id);
    write(b, {0x4E, 0x20, 0xF0, 0x1F});
    b.reset();
    write(b, {0xCC, 0x44});
    ASSERT_TRUE(converted(b, ds18b20.id, 1));
    ASSERT_TRUE(converted(b, ds1820.id, 1));
    EXPECT_EQ(read_scratchpad(b, ds18b20.id), vec(sim::scratchpad_for(0x28, 10.9375, 10, 0x19, 0xF6)));
    EXPECT_EQ(read_scratchpad(b, ds1820.id), vec(sim::scratchpad_for(0x10, 10.9375, 9, 0x20, 0xF0)));
    // A literal check beside the comparison with scratchpad_for: 10.9375 is 0xAF, and 10 bits
    // clear the lowest two.
    EXPECT_EQ(read_scratchpad(b, ds18b20.id)[0], 0xAC);
}

// A conversion at a lower resolution defines fewer bits; the rest keep what
// an earlier conversion left there, so a host must mask them.
TEST(SensorConversion, LowerResolutionLeavesItsUndefinedBitsAsTheyWere) {
    const sim::device d = sensor(0x28, 25.4375);
    sim::bus b(lan({d}), 0);
    convert(b, d.id);
    ASSERT_TRUE(converted(b, d.id, 1));
    EXPECT_EQ(read_scratchpad(b, d.id)[0], 0x97);
    select(b, d.id);
    // The command carries all three settings, so the default alarm limits are sent again just to
    // change the resolution to 9 bits.
    write(b, {0x4E, 0x4B, 0x46, 0x1F});
    b.set_temperature(d.id, 20.0);
    convert(b, d.id);
    ASSERT_TRUE(converted(b, d.id, 2));
    const bytes s = read_scratchpad(b, d.id);
    // 25.4375 left 0x197 and 20.0 is 0x140. At 9 bits the low three bits are not written, so the
    // register holds 0x147, which a host that does not mask would read as 20.4375.
    EXPECT_EQ(s[0] & ~0x07, 0x40) << "20.0 at 9 bits";
    EXPECT_EQ(s[0] & 0x07, 0x07) << "the low bits of 25.4375";
    EXPECT_EQ(s[1], 0x01);
    EXPECT_EQ(s[4], 0x1F);
    EXPECT_TRUE(crc_ok(s));
}

// Write Scratchpad changes the settings until power-down; Copy Scratchpad
// puts them in EEPROM, which Recall E2 loads back. A parasite-powered sensor
// copies only under the strong pull-up.
TEST(SensorSettings, CopyScratchpadKeepsThemInEeprom) {
    struct copy_case {
        const char* what;
        bool parasite;
        bool pullup;
        bool copied;
    };
    const copy_case cases[] = {
        {"externally powered", false, false, true},
        {"parasite-powered under the pull-up", true, true, true},
        {"parasite-powered without it", true, false, false},
    };
    for (const copy_case& c : cases) {
        SCOPED_TRACE(c.what);
        sim::device d = sensor(0x22, 21.0);
        d.parasite = c.parasite;
        sim::bus b(lan({d}), 0);
        select(b, d.id);
        write(b, {0x4E, 0x19, 0xF6, 0x1F});
        // The new resolution applies at once in the scratchpad, while the EEPROM still holds the
        // 12 bits from power-up.
        EXPECT_EQ(b.sensor(d.id).resolution_bits, 9);
        EXPECT_EQ(b.sensor(d.id).eeprom_resolution_bits, 12);
        select(b, d.id);
        write(b, {0x48});
        const auto start = steady_clock::now();
        if (c.pullup) b.strong_pullup(true);
        // Only the externally powered case polls with read slots. The parasite-powered cases put
        // no slot on the line while the copy runs, so the pull-up alone decides the outcome.
        if (!c.parasite) {
            EXPECT_EQ(b.slot(1), 0) << "busy while it copies";
        }
        wait_until(start, milliseconds(11));
        if (!c.parasite) {
            EXPECT_EQ(b.slot(1), 1) << "done";
        }
        b.strong_pullup(false);
        const sim::sensor_state st = b.sensor(d.id);
        EXPECT_EQ(st.eeprom_writes, c.copied ? 1 : 0);
        EXPECT_EQ(st.eeprom_resolution_bits, c.copied ? 9 : 12);
        EXPECT_EQ(st.scratchpad_writes, 1);

        // Different values go into the scratchpad before the recall. What is read afterwards must
        // then have come from EEPROM: the copied settings, or the defaults if the copy failed.
        select(b, d.id);
        write(b, {0x4E, 0x01, 0x02, 0x7F});
        select(b, d.id);
        write(b, {0xB8});
        const bytes s = read_scratchpad(b, d.id);
        EXPECT_EQ(bytes(s.begin() + 2, s.begin() + 5),
                  c.copied ? (bytes{0x19, 0xF6, 0x1F}) : (bytes{0x4B, 0x46, 0x7F}));
        // The recall changes the scratchpad but is not counted as a write.
        EXPECT_EQ(b.sensor(d.id).scratchpad_writes, 2);
    }
}

// Limits are given as signed whole degrees and stored as two's complement bytes, so -10 becomes
// 0xF6.
sim::device alarm_sensor(uint8_t family, uint64_t serial, double celsius, int th, int tl) {
    sim::device d = sensor(family, celsius, serial);
    d.th = static_cast<uint8_t>(th);
    d.tl = static_cast<uint8_t>(tl);
    return d;
}

TEST(ConditionalSearch, OnlySensorsOutsideTheirAlarmLimits) {
    // The first two lie beyond a limit, 30 above 25 and -12 below -10. The sensor at 25 with both
    // limits at 25 shows that reaching a limit is not enough, and the DS1820 is over its limit by
    // just half a degree.
    const sim::device hot = alarm_sensor(0x28, 1, 30.0, 25, 10);
    const sim::device cold = alarm_sensor(0x22, 2, -12.0, 25, -10);
    const sim::device mild = alarm_sensor(0x28, 3, 20.0, 25, 10);
    const sim::device at_limit = alarm_sensor(0x28, 4, 25.0, 25, 25);
    const sim::device warm_ds1820 = alarm_sensor(0x10, 5, 26.5, 26, -55);
    sim::device other;
    other.id = sim::rom_make(0x01, 6);
    sim::bus b(lan({hot, cold, mild, at_limit, warm_ds1820, other}), 0);

    // The power-up value of 85 would exceed every high limit here, so the empty result shows that
    // it does not count as a measurement.
    EXPECT_TRUE(search_all(b, 0xEC).empty()) << "no sensor has converted yet";
    b.reset();
    write(b, {0xCC, 0x44});
    b.reset();
    auto found = search_all(b, 0xEC);
    // The search returns ids in the order of its bit decisions, which need not be the order in
    // which they compare, so both lists are sorted first.
    std::sort(found.begin(), found.end());
    std::vector<sim::rom> expected = {hot.id, cold.id, warm_ds1820.id};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(found, expected);
    EXPECT_EQ(search_all(b).size(), 6u) << "Search ROM still finds every device";
}

TEST(SensorFaults, CorruptedScratchpadFailsItsCrc) {
    const sim::device d = sensor(0x28, 21.5);
    sim::bus b(lan({d}), 0);
    // With false the corruption applies to one scratchpad read; with true it lasts until
    // clear_corruption.
    b.corrupt_scratchpad(d.id, false);
    EXPECT_FALSE(crc_ok(read_scratchpad(b, d.id)));
    EXPECT_TRUE(crc_ok(read_scratchpad(b, d.id))) << "once";
    b.corrupt_scratchpad(d.id, true);
    EXPECT_FALSE(crc_ok(read_scratchpad(b, d.id)));
    EXPECT_FALSE(crc_ok(read_scratchpad(b, d.id))) << "always";
    b.clear_corruption(d.id);
    EXPECT_TRUE(crc_ok(read_scratchpad(b, d.id)));
}

TEST(SensorFaults, StuckSensorKeepsItsPowerUpValue) {
    const sim::device d = sensor(0x10, 21.5);
    sim::bus b(lan({d}), 0);
    // A good conversion comes first, so the power-up value read later must be the work of the
    // fault and not just the initial state.
    convert(b, d.id);
    ASSERT_TRUE(converted(b, d.id, 1));
    b.set_stuck_at_powerup(d.id, true);
    convert(b, d.id);
    b.reset();
    const bytes powerup_10 = {0xAA, 0x00, 0x4B, 0x46, 0xFF, 0xFF, 0x0C, 0x10, 0x87};
    EXPECT_EQ(read_scratchpad(b, d.id), powerup_10);
    // The stuck sensor accepts the command but completes nothing, so the two counts part. Waiting
    // with converted() for a second one here would run into its deadline.
    EXPECT_EQ(b.sensor(d.id).conversions_started, 2);
    EXPECT_EQ(b.sensor(d.id).conversions, 1);
    b.set_stuck_at_powerup(d.id, false);
    convert(b, d.id);
    ASSERT_TRUE(converted(b, d.id, 2));
    EXPECT_NEAR(decode_ds1820(read_scratchpad(b, d.id)), 21.5, 1.0 / 16);
}

TEST(SensorTemperature, FollowsItsSineCurve) {
    sim::device d = sensor(0x28, 20.0);
    d.temperature.amplitude_c = 10.0;
    // One period is 80 ms and the twelve samples are 7 ms apart, up to 84 ms, so together they
    // span slightly more than a full wave.
    d.temperature.period_s = 0.08;
    sim::bus b(lan({d}), 0);
    const auto start = steady_clock::now();
    // Both start outside the 10 to 30 degrees of the curve, so the first sample replaces them.
    double lowest = 100, highest = -100;
    for (int i = 1; i <= 12; ++i) {
        // Each sample time is counted from the start and not from the sample before it, so delays
        // do not add up.
        wait_until(start, milliseconds(7 * i));
        convert(b, d.id);
        ASSERT_TRUE(converted(b, d.id, i));
        const double c = decode_16ths(read_scratchpad(b, d.id));
        lowest = std::min(lowest, c);
        highest = std::max(highest, c);
    }
    EXPECT_GE(lowest, 10.0);
    EXPECT_LE(highest, 30.0);
    EXPECT_GT(highest - lowest, 10.0) << "a swing over most of its range";
    // Setting a temperature also ends the curve, which is why the exact comparison below can hold.
    // -3.5 is -56 sixteenths and is stored without rounding.
    b.set_temperature(d.id, -3.5);
    convert(b, d.id);
    ASSERT_TRUE(converted(b, d.id, 13));
    EXPECT_EQ(decode_16ths(read_scratchpad(b, d.id)), -3.5);
}

}  // namespace

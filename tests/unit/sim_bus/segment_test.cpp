// A segment at once: Skip ROM with Convert T, Read Power Supply, the busy
// slots of converting sensors, Skip ROM with All Lines Off; and a sensor that
// holds the line low through its scratchpad.
#include <gtest/gtest.h>

#include "bus_bytes.h"

namespace {

using namespace bus_bytes;
using bytes = std::vector<uint8_t>;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Reset, Skip ROM, a function command; the first read slot after it.
int skip_rom_then(sim::bus& b, uint8_t command) {
    b.reset();
    write(b, {0xCC, command});
    return b.slot(1);
}

struct Segment : testing::Test {
    static constexpr int CONVERSION_MS = 60;
    sim::device lan_sensor = dev(0x28, 0x10);
    sim::device main_sensor = dev(0x22, 0x21);
    sim::device aux_sensor = dev(0x28, 0x30, true);
    sim::device coupler = dev(0x1F, 1);
    sim::device second_coupler = dev(0x1F, 2);

    sim::network network() {
        sim::device c = coupler;
        c.main_branch = {main_sensor};
        c.aux_branch = {aux_sensor};
        sim::network net;
        net.main_lan = {c, lan_sensor, second_coupler};
        return net;
    }
    int started(sim::bus& b, const sim::device& d) { return b.sensor(d.id).conversions_started; }
};

TEST_F(Segment, ConvertAfterSkipRomReachesTheSegmentAndHoldsItsSlotsLowUntilDone) {
    sim::bus b(network(), CONVERSION_MS);
    EXPECT_EQ(skip_rom_then(b, 0xB4), 1) << "every sensor seen is externally powered";
    EXPECT_EQ(skip_rom_then(b, 0x44), 0);
    const auto start = steady_clock::now();
    EXPECT_EQ(started(b, lan_sensor), 1);
    EXPECT_EQ(started(b, main_sensor), 0) << "its branch is off";
    EXPECT_EQ(read(b), 0x00) << "busy while converting";
    wait_until(start, milliseconds(CONVERSION_MS));
    EXPECT_EQ(read(b), 0xFF) << "done";
    EXPECT_EQ(b.sensor(lan_sensor.id).conversions, 1);

    // Direct-on Main: the main LAN and the main branch form the segment.
    select(b, coupler.id);
    write(b, {0xA5});
    EXPECT_EQ(read(b), 0xA5);
    EXPECT_EQ(skip_rom_then(b, 0x44), 0);
    EXPECT_EQ(started(b, lan_sensor), 2);
    EXPECT_EQ(started(b, main_sensor), 1);
    EXPECT_EQ(started(b, aux_sensor), 0);
}

TEST_F(Segment, ReadPowerSupplyFindsTheParasiteSensorOnItsBranch) {
    sim::bus b(network(), CONVERSION_MS);
    select(b, coupler.id);
    write(b, {0x33});
    read(b, 3);  // the branch reset, its presence, the confirmation
    ASSERT_TRUE(b.coupler(coupler.id).aux_on);
    EXPECT_EQ(skip_rom_then(b, 0xB4), 0) << "a parasite-powered sensor pulls the slot low";
    select(b, lan_sensor.id);
    write(b, {0xB4});
    EXPECT_EQ(b.slot(1), 1) << "the externally powered one alone does not";

    // Under the strong pull-up from the command on, with no slot in between.
    b.reset();
    write(b, {0xCC, 0x44});
    const auto start = steady_clock::now();
    b.strong_pullup(true);
    wait_until(start, milliseconds(CONVERSION_MS));
    b.strong_pullup(false);
    EXPECT_EQ(b.sensor(aux_sensor.id).conversions, 1);
    EXPECT_TRUE(b.sensor(aux_sensor.id).last_pullup_held);
    EXPECT_EQ(b.sensor(lan_sensor.id).conversions, 1);
}

// A conversion that has begun goes on on the sensor's own supply while its
// branch is switched off and others are addressed; a parasite-powered one
// loses it as soon as the host moves on before the end.
TEST_F(Segment, ASwitchedOffBranchKeepsOnlyThePoweredConversions) {
    sim::bus b(network(), CONVERSION_MS);
    select(b, coupler.id);
    write(b, {0xA5});
    ASSERT_EQ(read(b), 0xA5);
    b.reset();
    write(b, {0xCC, 0x44});
    const auto start = steady_clock::now();
    // Smart-on Aux switches the main branch off with its converting sensor.
    select(b, coupler.id);
    write(b, {0x33});
    read(b, 3);
    ASSERT_FALSE(b.coupler(coupler.id).main_on);
    b.reset();
    write(b, {0xCC, 0x44});
    b.strong_pullup(true);
    // On to the main branch before the parasite sensor is done.
    select(b, coupler.id);
    write(b, {0xA5});
    ASSERT_EQ(read(b), 0xA5);
    wait_until(start, milliseconds(2 * CONVERSION_MS));
    b.reset();
    EXPECT_EQ(b.sensor(main_sensor.id).conversions, 1) << "finished while its branch was off";
    EXPECT_EQ(b.sensor(aux_sensor.id).conversions_started, 1);
    EXPECT_EQ(b.sensor(aux_sensor.id).conversions, 0) << "its supply went with the pull-up";
}

TEST_F(Segment, AllLinesOffAfterSkipRomSwitchesEveryCouplerOff) {
    sim::bus b(network(), CONVERSION_MS);
    select(b, coupler.id);
    write(b, {0xA5});
    read(b);
    ASSERT_TRUE(b.coupler(coupler.id).main_on);
    b.reset();
    write(b, {0xCC, 0x66});
    EXPECT_EQ(read(b), 0x66) << "both couplers confirm at once";
    EXPECT_FALSE(b.coupler(coupler.id).main_on);
    EXPECT_EQ(skip_rom_then(b, 0x44), 0);
    EXPECT_EQ(started(b, main_sensor), 0);
    EXPECT_EQ(started(b, lan_sensor), 1) << "the sensors ignored 0x66";
}

TEST(LineHeldLow, EveryReadSlotReadsZeroFromTheScratchpadToTheNextReset) {
    sim::device d = dev(0x28, 5);
    sim::device other = dev(0x28, 6);
    sim::network net;
    net.main_lan = {d, other};
    const bytes zeros(9, 0x00);
    for (const bool always : {false, true}) {
        SCOPED_TRACE(always ? "always" : "once");
        sim::bus b(net, 0);
        const bytes good = read_scratchpad(b, d.id);
        b.hold_line_low(d.id, always);
        EXPECT_EQ(read_scratchpad(b, d.id), zeros);
        EXPECT_EQ(read(b), 0x00) << "past the scratchpad too";
        EXPECT_EQ(read_scratchpad(b, other.id), good) << "a reset ends it; the other sensor is unconverted too";
        EXPECT_EQ(read_scratchpad(b, d.id), always ? zeros : good);
        b.clear_corruption(d.id);
        EXPECT_EQ(read_scratchpad(b, d.id), good);
    }
}

}  // namespace

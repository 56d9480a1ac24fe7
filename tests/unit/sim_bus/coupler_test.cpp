// DS2409 couplers: switching branches onto the main LAN and off again.
#include <gtest/gtest.h>

#include <algorithm>

#include "bus_bytes.h"

namespace {

using namespace bus_bytes;
using bytes = std::vector<uint8_t>;
using ids = std::vector<sim::rom>;

// After a reset: Match ROM, the coupler's id, the command, then extra + 1
// read bytes. Returns the command byte as read back and the bytes read.
bytes coupler_command(sim::bus& b, const sim::rom& coupler, uint8_t command, int extra) {
    // The select begins with a reset, so branches that are already on are reset along with the
    // main LAN. The first byte returned is only the host's own command seen on the line and
    // appears even if no coupler listens; the proof of switching is in the bytes after it.
    select(b, coupler);
    bytes got = {exchange(b, command)};
    for (int i = 0; i <= extra; ++i) got.push_back(read(b));
    return got;
}

// Lets the tests compare sets of ids without depending on search order.
ids sorted(ids v) {
    std::sort(v.begin(), v.end());
    return v;
}

// A pass with no reset and no fork: the lowest id among the devices
// listening for a ROM command.
sim::rom pass_without_reset(sim::bus& b) {
    // Leaving out the reset is the point: devices that are past their ROM command ignore this
    // byte, so only a branch the coupler has just reset can answer.
    write(b, {0xF0});
    const pass p = search_pass(b, 0, {});
    // An empty id stands for a pass that nobody answered.
    return p.found ? p.id : sim::rom{};
}

// One coupler with a sensor on each branch, next to a sensor directly on the main LAN. The members
// carry no branches; network() fills them in on a copy, so tests can use the members for their ids
// or build other layouts from them.
struct Coupler : testing::Test {
    // The main-LAN sensor's id is below the main-branch sensor's, so it would
    // win a search that reached both.
    sim::device coupler = dev(0x1F, 1);
    // Serials are sent low byte first: 0x10 starts with a 0 bit and 0x21 with a 1, so a search
    // prefers this sensor.
    sim::device lan_sensor = dev(0x28, 0x10);
    sim::device main_sensor = dev(0x28, 0x21);
    sim::device aux_sensor = dev(0x10, 0x30);

    sim::network network() {
        sim::device c = coupler;
        c.main_branch = {main_sensor};
        c.aux_branch = {aux_sensor};
        sim::network net;
        net.main_lan = {c, lan_sensor};
        return net;
    }
};

TEST_F(Coupler, BranchDevicesAppearOnlyWhileTheirBranchIsOn) {
    sim::bus b(network(), 0);
    const ids lan = {coupler.id, lan_sensor.id};
    auto with = [&](const sim::device& d) {
        ids v = lan;
        v.push_back(d.id);
        return sorted(v);
    };
    EXPECT_EQ(sorted(search_all(b)), sorted(lan)) << "couplers start with both branches off";
    EXPECT_EQ(read_scratchpad(b, main_sensor.id), bytes(9, 0xFF));

    // After the command come 0xFF, then 0x00 because a device on the branch showed presence, then
    // the command repeated as confirmation.
    EXPECT_EQ(coupler_command(b, coupler.id, 0xCC, 2), (bytes{0xCC, 0xFF, 0x00, 0xCC}));
    EXPECT_TRUE(b.coupler(coupler.id).main_on);
    EXPECT_EQ(pass_without_reset(b), main_sensor.id)
        << "only the freshly reset branch waits for a ROM command";
    EXPECT_EQ(sorted(search_all(b)), with(main_sensor));

    // Switching aux on also turns main off, so the search below finds the aux sensor in place of
    // the main one.
    EXPECT_EQ(coupler_command(b, coupler.id, 0x33, 2), (bytes{0x33, 0xFF, 0x00, 0x33}));
    EXPECT_FALSE(b.coupler(coupler.id).main_on) << "never both branches";
    EXPECT_TRUE(b.coupler(coupler.id).aux_on);
    EXPECT_EQ(pass_without_reset(b), aux_sensor.id);
    EXPECT_EQ(sorted(search_all(b)), with(aux_sensor));

    EXPECT_EQ(coupler_command(b, coupler.id, 0x66, 0), (bytes{0x66, 0x66}));
    EXPECT_FALSE(b.coupler(coupler.id).aux_on);
    EXPECT_EQ(sorted(search_all(b)), sorted(lan));

    // Direct-on has no presence byte, only the confirmation. The branch sensor starts listening at
    // the next reset, which search_all sends.
    EXPECT_EQ(coupler_command(b, coupler.id, 0xA5, 0), (bytes{0xA5, 0xA5}));
    EXPECT_TRUE(b.coupler(coupler.id).main_on);
    EXPECT_EQ(pass_without_reset(b), sim::rom{}) << "Direct-on Main does not reset the branch";
    EXPECT_EQ(sorted(search_all(b)), with(main_sensor));
    // A conversion and a scratchpad read have to work through the coupler too. The CRC8 over all
    // nine bytes, its own byte included, is 0 when the data arrived intact.
    select(b, main_sensor.id);
    write(b, {0x44});
    b.reset();
    EXPECT_EQ(b.sensor(main_sensor.id).conversions, 1);
    EXPECT_EQ(sim::crc8(read_scratchpad(b, main_sensor.id).data(), 9), 0);
}

TEST_F(Coupler, SmartOnTellsOfAnEmptyBranch) {
    sim::device c = coupler;
    c.main_branch = {main_sensor};
    sim::network net;
    net.main_lan = {c};
    sim::bus b(net);
    // The aux branch has no devices, so the presence byte stays 0xFF while the confirmation still
    // comes.
    EXPECT_EQ(coupler_command(b, coupler.id, 0x33, 2), (bytes{0x33, 0xFF, 0xFF, 0x33}));
    EXPECT_EQ(coupler_command(b, coupler.id, 0xCC, 2), (bytes{0xCC, 0xFF, 0x00, 0xCC}));
}

TEST_F(Coupler, CouplerOnABranchAndSkipRomAllLinesOff) {
    const sim::device inner = dev(0x1F, 2);
    const sim::device other = dev(0x1F, 3);
    const sim::device deep_sensor = dev(0x22, 0x40);
    const sim::device other_sensor = dev(0x28, 0x50);
    sim::device in = inner;
    in.aux_branch = {deep_sensor};
    sim::device c = coupler;
    c.main_branch = {in};
    sim::device o = other;
    o.main_branch = {other_sensor};
    sim::network net;
    net.main_lan = {c, o};
    sim::bus b(net);

    // The leading 0x33 is the host's own byte; the three 0xFF after it show that no coupler
    // answered.
    EXPECT_EQ(coupler_command(b, inner.id, 0x33, 2), (bytes{0x33, 0xFF, 0xFF, 0xFF}))
        << "unreachable while its branch is off";
    // Couplers have to be opened from the outside in: the inner one can be matched only once the
    // outer main branch is on.
    EXPECT_EQ(coupler_command(b, coupler.id, 0xCC, 2), (bytes{0xCC, 0xFF, 0x00, 0xCC}));
    EXPECT_EQ(pass_without_reset(b), inner.id);
    EXPECT_EQ(coupler_command(b, inner.id, 0x33, 2), (bytes{0x33, 0xFF, 0x00, 0x33}));
    EXPECT_EQ(pass_without_reset(b), deep_sensor.id);
    // Switching this coupler leaves the other two as they are, so the search reaches both branch
    // sensors at once.
    EXPECT_EQ(coupler_command(b, other.id, 0xA5, 0), (bytes{0xA5, 0xA5}));
    EXPECT_EQ(sorted(search_all(b)),
              sorted({coupler.id, other.id, inner.id, deep_sensor.id, other_sensor.id}));

    b.reset();
    // Skip ROM reaches the inner coupler as well because the outer branch is still on at this
    // moment. Equal confirmations overlap on the line without changing the byte.
    write(b, {0xCC, 0x66});
    EXPECT_EQ(read(b), 0x66) << "every coupler confirms at once";
    for (const sim::device* d : std::initializer_list<const sim::device*>{&coupler, &inner, &other}) {
        EXPECT_FALSE(b.coupler(d->id).main_on);
        EXPECT_FALSE(b.coupler(d->id).aux_on);
    }
    EXPECT_EQ(sorted(search_all(b)), sorted({coupler.id, other.id}));
}

TEST_F(Coupler, CouplerThatDoesNotConfirmSwitchesNothing) {
    sim::bus b(network());
    EXPECT_EQ(coupler_command(b, coupler.id, 0xA5, 0), (bytes{0xA5, 0xA5}));
    b.set_coupler_confirms(coupler.id, false);
    // Main stays on after this refused command, and the smart-on that follows gets neither a
    // presence byte nor a confirmation.
    EXPECT_EQ(coupler_command(b, coupler.id, 0x66, 0), (bytes{0x66, 0xFF}));
    EXPECT_EQ(coupler_command(b, coupler.id, 0x33, 2), (bytes{0x33, 0xFF, 0xFF, 0xFF}));
    EXPECT_TRUE(b.coupler(coupler.id).main_on);
    EXPECT_FALSE(b.coupler(coupler.id).aux_on);
    b.set_coupler_confirms(coupler.id, true);
    EXPECT_EQ(coupler_command(b, coupler.id, 0x66, 0), (bytes{0x66, 0x66}));
    EXPECT_FALSE(b.coupler(coupler.id).main_on);

    EXPECT_EQ(coupler_command(b, dev(0x1F, 9).id, 0xCC, 2), (bytes{0xCC, 0xFF, 0xFF, 0xFF}))
        << "an id no coupler has";
}

}  // namespace

// Resets, ROM commands and the bus faults, at the level of time slots.
#include <gtest/gtest.h>

#include "bus_bytes.h"

namespace {

using namespace bus_bytes;

// Checks the simulated bus slot by slot: presence at reset, reading one id, searching, addressing
// by id or with Skip ROM, and devices that drop out of a search. A test builds a network, hands it
// to a bus, opens with a reset and a ROM command, then compares what the line reads in the
// following slots. Since the line is shared and a 0 wins over a 1, a silent bus reads as ones.
// Faults are set on the bus itself, and the tests check that normal answers return once a fault is
// over.
sim::rom id_of(const char* hex) {
    sim::rom r{};
    EXPECT_TRUE(sim::rom_parse(hex, r)) << hex;
    return r;
}

sim::network lan(std::initializer_list<sim::rom> ids) {
    sim::network net;
    for (const auto& id : ids) {
        sim::device d;
        d.id = id;
        net.main_lan.push_back(d);
    }
    return net;
}

// Counts from 0, least significant bit of byte 0 first, which is the order ids travel on the line.
// For i = 4, 0x11 >> 4 gives 1 and 0x01 >> 4 gives 0, so the messages, which count from 1, call
// that place bit 5.
int id_bit(const sim::rom& id, int i) { return (id[i / 8] >> (i % 8)) & 1; }

// Ids whose first difference, in bus order, is bit 5: bit 4 of the family code.
const sim::rom low = id_of("01112233445566");
const sim::rom high = id_of("11112233445566");

TEST(BusReset, PresenceFollowsDevicesAndFaults) {
    sim::bus empty(sim::network{});
    EXPECT_EQ(empty.reset(), sim::presence::none);
    EXPECT_EQ(empty.slot(1), 1);

    sim::bus b(lan({low}));
    EXPECT_EQ(b.reset(), sim::presence::present);

    b.set_alarming_presence(true);
    EXPECT_EQ(b.reset(), sim::presence::alarming);
    b.set_alarming_presence(false);

    // Without presence the device must also ignore the Read ROM command that follows, not merely
    // skip its presence pulse.
    b.set_no_presence(true);
    EXPECT_EQ(b.reset(), sim::presence::none);
    write(b, {0x33});
    EXPECT_EQ(read(b, 8), std::vector<uint8_t>(8, 0xFF)) << "devices answer nothing";
    b.set_no_presence(false);

    // A shorted line stays low, so even slots in which the host writes 1 read back 0.
    b.set_shorted(true);
    EXPECT_EQ(b.reset(), sim::presence::shorted);
    EXPECT_EQ(b.slot(1), 0);
    EXPECT_EQ(exchange(b, 0xFF), 0x00);
    b.set_shorted(false);

    // The same bus has been through every fault above; reading the id once more shows that
    // clearing them leaves nothing behind.
    EXPECT_EQ(b.reset(), sim::presence::present);
    write(b, {0x33});
    const auto got = read(b, 8);
    EXPECT_TRUE(std::equal(got.begin(), got.end(), low.begin()));
}

TEST(RomCommands, ReadRomSendsTheIdBitByBit) {
    sim::bus b(lan({high}));
    b.reset();
    write(b, {0x33});
    for (int i = 0; i < 64; ++i) ASSERT_EQ(b.slot(1), id_bit(high, i)) << "bit " << i;
    EXPECT_EQ(b.slot(1), 1) << "the function phase follows, the line is released";
}

TEST(RomCommands, SearchOfTwoDevicesDifferingAtBit5) {
    sim::bus b(lan({high, low}));
    for (int direction : {0, 1}) {
        SCOPED_TRACE(direction);
        const sim::rom& expected = direction ? high : low;
        b.reset();
        write(b, {0xF0});
        // Each id bit takes three slots: the bit, its complement, then the host's direction. Both
        // ids agree on the first four bits, so writing the shared bit back keeps both devices in
        // the search.
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(b.slot(1), id_bit(low, i));
            EXPECT_EQ(b.slot(1), !id_bit(low, i));
            b.slot(id_bit(low, i));
        }
        // One device sends 0 for the bit and the other sends 0 for the complement, so both slots
        // read 0.
        EXPECT_EQ(b.slot(1), 0) << "a conflict at bit 5";
        EXPECT_EQ(b.slot(1), 0);
        b.slot(direction);
        // The direction silenced one device, so the remaining bits, CRC8 included, come from the
        // expected id alone.
        for (int i = 5; i < 64; ++i) {
            ASSERT_EQ(b.slot(1), id_bit(expected, i)) << "bit " << i + 1;
            ASSERT_EQ(b.slot(1), !id_bit(expected, i));
            b.slot(id_bit(expected, i));
        }
    }
    b.reset();
    write(b, {0xF0});
    const pass p = search_pass(b, 0, {});
    EXPECT_EQ(p.first_conflict, 5);
    EXPECT_EQ(p.last_zero_conflict, 5);
}

TEST(RomCommands, SearchFindsEveryDeviceInBusOrder) {
    // Sensors, other listed families and a code no table lists; ascending
    // by their bits in bus order, 0 before 1.
    const std::vector<sim::rom> order = {
        id_of("2011223300000038"), id_of("105C8E4A0008004C"), id_of("28A2531A03000030"),
        id_of("28A25319030000B8"), id_of("3A11223300000048"), id_of("01112233000000EA"),
        id_of("051122330000001E")};
    // Added in a shuffled order, so the result has to come from the search. Bus order isn't
    // numeric order either: 28A2531A comes before 28A25319, because the lowest bit of 0x1A is 0
    // and that of 0x19 is 1.
    sim::bus b(lan({order[5], order[3], order[0], order[6], order[1], order[4], order[2]}));
    EXPECT_EQ(search_all(b), order);
    EXPECT_EQ(search_all(b), order) << "a second search finds them again";
}

TEST(RomCommands, MatchAndSkipRomAddressDevices) {
    sim::network net;
    // The alarm byte doubles as a marker: it comes back as byte 2 of the scratchpad and tells
    // which device answered.
    for (uint8_t th : {0x11, 0x22}) {
        sim::device d;
        d.id = sim::rom_make(0x28, th);
        d.th = th;
        net.main_lan.push_back(d);
    }
    sim::bus b(net);
    for (uint8_t th : {0x11, 0x22})
        EXPECT_EQ(read_scratchpad(b, sim::rom_make(0x28, th))[2], th) << "Match ROM reaches one";
    EXPECT_EQ(read_scratchpad(b, sim::rom_make(0x28, 0x33)), std::vector<uint8_t>(9, 0xFF))
        << "an id no device has";

    // Skip ROM addresses every device at once, so this read needs a bus with a single sensor.
    sim::network one;
    one.main_lan.push_back(net.main_lan[0]);
    sim::bus single(one);
    single.reset();
    write(single, {0xCC, 0xBE});
    EXPECT_EQ(read(single, 9)[2], 0x11) << "Skip ROM";
}

TEST(RomCommands, OtherFamiliesAnswerRomCommandsOnly) {
    for (uint8_t family : {0x01, 0x05, 0x20, 0x3A}) {
        SCOPED_TRACE(family);
        const sim::rom id = sim::rom_make(family, 0x123456);
        sim::bus b(lan({id}));
        EXPECT_EQ(search_all(b), std::vector<sim::rom>{id});
        EXPECT_EQ(read_scratchpad(b, id), std::vector<uint8_t>(9, 0xFF));
        select(b, id);
        write(b, {0x44});
        EXPECT_EQ(read(b), 0xFF);
    }
}

TEST(BusFaults, DeviceLeavesDuringTheNextSearchOnly) {
    sim::bus b(lan({low, high}));
    // Low falls silent from bit 3, so high meets no conflict and the search ends after one pass.
    b.leave_in_search(low, 3);
    EXPECT_EQ(search_all(b), std::vector<sim::rom>{high}) << "gone before the conflict at bit 5";
    EXPECT_EQ(search_all(b), (std::vector<sim::rom>{low, high})) << "back for the next search";

    // Alone on the bus: from its bit on, nothing drives the line.
    sim::bus alone(lan({low}));
    alone.leave_in_search(low, 10);
    alone.reset();
    write(alone, {0xF0});
    for (int i = 0; i < 9; ++i) {
        ASSERT_EQ(alone.slot(1), id_bit(low, i));
        ASSERT_EQ(alone.slot(1), !id_bit(low, i));
        alone.slot(id_bit(low, i));
    }
    // Bits 1 to 9 were answered; at bit 10 both the bit and its complement read 1, which
    // search_pass takes as nobody left.
    EXPECT_EQ(alone.slot(1), 1);
    EXPECT_EQ(alone.slot(1), 1);
}

}  // namespace

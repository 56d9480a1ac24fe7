// Blocks, power level and the bit-by-bit search of the passive stack against
// the simulator.
#include <algorithm>
#include <random>

#include "adapter_passive/slots.h"
#include "passive_bus.h"

namespace {

// One search pass: the reset, the command's 8 slots and 3 slots per id bit.
constexpr size_t PASS_CHARS = 1 + 8 + 3 * 64;

// Ascending in bus order: bit 0 of byte 0 first, 0 before 1.
bool bus_order_less(const sim::rom& a, const sim::rom& b) {
    // Walks the 64 bits as a search does, with byte bit / 8 giving eight bits from its low end.
    // For 0x28 against 0x38 the first difference is at bit index 4, where 0x28 has the 0, so 0x28
    // sorts first.
    for (int bit = 0; bit < 64; ++bit) {
        const int x = (a[bit / 8] >> (bit % 8)) & 1;
        const int y = (b[bit / 8] >> (bit % 8)) & 1;
        if (x != y) return x < y;
    }
    // Equal ids are not less than each other, which std::sort needs from its comparison.
    return false;
}

// The write slot with which a pass goes on at id bit b (counted from 1).
size_t direction_slot(size_t pass_start, int b) { return pass_start + 1 + 8 + 3 * (b - 1) + 2; }

using passive_search = passive_bus;

TEST_F(passive_search, one_device_is_found_then_the_search_ends_without_traffic) {
    const sim::rom id = sim::rom_make(0x28, 0xA1B2C3D4E5F6ull);
    start({plain_device(id)});
    // The reference follows the port's live search state, so the checks after each later call see
    // what that call left there.
    const wire_search_state& s = wire_search(0);

    ASSERT_EQ(wire_first(0, 1, 0), 1);
    EXPECT_EQ(s.current_rom, to_rom_id(id));
    // With one device no bit reads as a conflict, so no fork is left to return to and the first
    // pass already marks the search done.
    EXPECT_EQ(s.search_fork, 0);
    EXPECT_NE(s.search_done, 0);
    std::vector<uint8_t> host = sim().host_bytes();
    ASSERT_EQ(host.size(), PASS_CHARS);
    EXPECT_EQ(host[0], 0xF0);
    EXPECT_EQ(std::vector<uint8_t>(host.begin() + 1, host.begin() + 9), slot_chars(0xF0));

    // The finished search is reported by a 0 that also clears search_done but keeps the last id.
    // That cleared flag is why the call after this one runs a whole new pass and finds the device
    // again.
    EXPECT_EQ(wire_next(0, 1, 0), 0);
    EXPECT_EQ(sim().host_bytes().size(), PASS_CHARS) << "the pass after the last device sends nothing";
    EXPECT_EQ(s.current_rom, to_rom_id(id));
    EXPECT_EQ(s.search_fork, 0);
    EXPECT_EQ(s.search_done, 0);

    ASSERT_EQ(wire_next(0, 1, 0), 1);
    EXPECT_EQ(s.current_rom, to_rom_id(id));
    EXPECT_EQ(sim().host_bytes().size(), 2 * PASS_CHARS);
    EXPECT_TRUE(take_codes().empty());
}

TEST_F(passive_search, two_devices_that_first_differ_at_bit_5) {
    // 0x28 and 0x38 agree in their low four bits and differ in the fifth.
    const sim::rom low = sim::rom_make(0x28, 0x77);
    const sim::rom high = sim::rom_make(0x38, 0x11);
    // The higher id is listed first, so finding the lower one first cannot come from the order of
    // the list.
    start({plain_device(high), plain_device(low)});
    const wire_search_state& s = wire_search(0);

    ASSERT_EQ(wire_first(0, 1, 0), 1);
    EXPECT_EQ(s.current_rom, to_rom_id(low));
    // The fork is the bit, counted from 1, where the pass took 0 while a 1 was still untried. The
    // next pass repeats the path up to there and takes the 1.
    EXPECT_EQ(s.search_fork, 5);
    EXPECT_EQ(s.search_done, 0);
    ASSERT_EQ(wire_next(0, 1, 0), 1);
    EXPECT_EQ(s.current_rom, to_rom_id(high));
    EXPECT_NE(s.search_done, 0);
    EXPECT_EQ(wire_next(0, 1, 0), 0);

    const std::vector<uint8_t> host = sim().host_bytes();
    ASSERT_EQ(host.size(), 2 * PASS_CHARS);
    // For bit 5 the index is 0 + 1 + 8 + 3 * 4 + 2 = 23; in the second pass, which starts at 201,
    // it is 224.
    EXPECT_EQ(host[direction_slot(0, 5)], 0x00) << "first pass takes 0 at the conflict";
    EXPECT_EQ(host[direction_slot(PASS_CHARS, 5)], 0xFF) << "second pass takes 1 there";
    EXPECT_TRUE(take_codes().empty());
}

TEST_F(passive_search, alarm_only_sends_the_conditional_search_and_finds_alarmed_devices) {
    // Alarm limits 75 and 70 degrees: a sensor converted at 20 degrees alarms.
    const sim::rom converted = sim::rom_make(0x28, 0x4242);
    const sim::rom idle = sim::rom_make(0x28, 0x0101);
    start({plain_device(idle), plain_device(converted)}, 0);
    rom_id target = to_rom_id(converted);
    // Loads the id that wire_select addresses, so the conversion command reaches this sensor and
    // the idle one stays without an alarm.
    wire_rom(0, target, 0);
    ASSERT_EQ(wire_select(0), 1);
    slot_byte(0, 0x44);  // Convert T
    // Drops the select and conversion traffic, so the counts and offsets below start at the
    // search's own reset.
    sim().clear_trace();

    ASSERT_EQ(wire_first(0, 1, 1), 1);
    EXPECT_EQ(wire_search(0).current_rom, target);
    // Done after one pass means the idle sensor kept silent; its differing id would have left a
    // fork.
    EXPECT_NE(wire_search(0).search_done, 0);
    const std::vector<uint8_t> host = sim().host_bytes();
    ASSERT_EQ(host.size(), PASS_CHARS);
    EXPECT_EQ(std::vector<uint8_t>(host.begin() + 1, host.begin() + 9), slot_chars(0xEC));
    EXPECT_TRUE(take_codes().empty());
}

TEST_F(passive_search, forty_devices_come_once_each_in_ascending_bus_order) {
    // The fixed seed keeps the drawn ids repeatable from run to run.
    std::mt19937_64 random(20240611);
    const uint8_t families[] = {0x10, 0x22, 0x28};
    std::vector<sim::rom> ids;
    std::vector<sim::device> devices;
    while (ids.size() < 40) {
        const sim::rom id = sim::rom_make(families[random() % 3], random() & 0xFFFFFFFFFFFFull);
        // Two devices with the same id would answer as one, and the count of 40 could not be
        // reached.
        if (std::find(ids.begin(), ids.end(), id) != ids.end()) continue;
        ids.push_back(id);
        devices.push_back(plain_device(id));
    }
    start(devices);
    std::sort(ids.begin(), ids.end(), bus_order_less);

    std::vector<rom_id> found;
    // The size limit stops a search that never ends: it can collect at most 41 ids, and the size
    // check below then fails before any index runs past ids.
    for (int more = wire_first(0, 1, 0); more && found.size() <= ids.size(); more = wire_next(0, 1, 0))
        found.push_back(wire_search(0).current_rom);
    ASSERT_EQ(found.size(), ids.size());
    for (size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(found[i], to_rom_id(ids[i])) << "device " << i;
    EXPECT_TRUE(take_codes().empty());
}

TEST_F(passive_search, passes_that_fail_push_nothing_and_start_over) {
    const sim::rom leaving = sim::rom_make(0x28, 0x5566);
    sim::rom bad_crc = sim::rom_make(0x22, 0x99);
    // One flipped bit in the last byte breaks the CRC8, while the device still answers all 64
    // bits.
    bad_crc[7] ^= 0x01;
    struct {
        const char* name;
        sim::rom id;
        bool shorted;
        int leave_at;  // bit of the id at which the device leaves, 0: stays
        size_t chars;
    } cases[] = {
        // Every read slot reads 0: 64 zero bits, a zero CRC8 but family 0.
        {"shorted bus", sim::rom{}, true, 0, PASS_CHARS},
        {"device leaves at bit 20", leaving, false, 20, 1 + 8 + 3 * 19 + 2},
        {"CRC8 wrong", bad_crc, false, 0, PASS_CHARS},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        start(c.shorted ? std::vector<sim::device>{} : std::vector<sim::device>{plain_device(c.id)});
        sim().set_shorted(c.shorted);
        if (c.leave_at) sim().leave_in_search(c.id, c.leave_at);
        const wire_search_state& s = wire_search(0);
        EXPECT_EQ(wire_first(0, 1, 0), 0);
        // On the shorted bus each bit looks like a conflict, yet a failed pass must leave no fork
        // behind, or the next call would resume from it.
        EXPECT_EQ(s.search_fork, 0);
        EXPECT_EQ(s.search_done, 0);
        // The leaving device gives 1 + 8 + 57 + 2 = 68: nineteen full steps, then the two read
        // slots of bit 20. Nobody answers those, so no direction slot follows.
        EXPECT_EQ(sim().host_bytes().size(), c.chars);
        // A pass cut short has only part of the id, so there is no full id to compare.
        if (!c.leave_at) {
            EXPECT_EQ(s.current_rom, to_rom_id(c.id)) << "the id is built in place";
        }
        EXPECT_TRUE(take_codes().empty());
        wire_release(0);
    }
}

TEST_F(passive_search, search_whose_reset_finds_nobody_pushes_1_twice) {
    start({});
    EXPECT_EQ(wire_first(0, 1, 0), 0);
    // The reset pushes one code and the search that gave up on it pushes the same code again. The
    // command is not sent after such a reset.
    EXPECT_EQ(take_codes(), (std::vector<int>{1, 1}));
    EXPECT_EQ(sim().host_bytes(), std::vector<uint8_t>{0xF0});
}

TEST_F(passive_search, blocks_up_to_160_bytes_are_exchanged_and_longer_ones_send_nothing) {
    const sim::rom id = sim::rom_make(0x10, 0x0102030405ull);
    start({plain_device(id)});

    uint8_t too_long[161];
    std::fill(std::begin(too_long), std::end(too_long), 0x5A);
    // The length is checked before the requested reset, so the refused block leaves both the bus
    // and the buffer untouched.
    EXPECT_EQ(wire_block(0, 1, too_long, 161), 0);
    EXPECT_EQ(take_codes(), std::vector<int>{11});
    EXPECT_TRUE(sim().host_bytes().empty());
    EXPECT_TRUE(std::all_of(std::begin(too_long), std::end(too_long), [](uint8_t b) { return b == 0x5A; }));

    // Read ROM, the id read in place, then bytes that nobody answers.
    uint8_t block[160];
    block[0] = 0x33;
    std::fill(block + 1, block + 9, 0xFF);
    // A varied pattern, such as 9 * 37 = 333 stored as 77, shows a shifted or swapped byte that a
    // constant fill would hide.
    for (int i = 9; i < 160; ++i) block[i] = static_cast<uint8_t>(i * 37);
    EXPECT_EQ(wire_block(0, 1, block, 160), 1);
    EXPECT_EQ(block[0], 0x33);
    EXPECT_TRUE(std::equal(id.begin(), id.end(), block + 1));
    for (int i = 9; i < 160; ++i) EXPECT_EQ(block[i], static_cast<uint8_t>(i * 37)) << i;
    // One reset character and 1280 slots, 1281 in all.
    EXPECT_EQ(sim().host_bytes().size(), 1u + 160 * 8);

    sim().clear_trace();
    // An empty block without a reset succeeds and has nothing to send.
    EXPECT_EQ(wire_block(0, 0, block, 0), 1);
    EXPECT_TRUE(sim().host_bytes().empty());
    EXPECT_TRUE(take_codes().empty());
}

TEST_F(passive_search, no_strong_pullup_the_byte_goes_out_in_plain_slots) {
    start({plain_device(sim::rom_make(0x28, 0x31))});
    // No result to look at: this adapter always answers 0 here.
    wire_write_byte_power(0, 0x44);
    // Least significant bit first, 0x44 goes out as 00 00 FF 00 00 00 FF 00, with no reset before
    // it.
    EXPECT_EQ(sim().host_bytes(), slot_chars(0x44));
    sim().clear_trace();
    // The returned level is the one in force, so a caller learns from it that the strong pull-up
    // was not switched on.
    EXPECT_EQ(wire_set_level(0, LEVEL_STRONG_PULLUP), LEVEL_NORMAL);
    EXPECT_EQ(wire_set_level(0, LEVEL_NORMAL), LEVEL_NORMAL);
    EXPECT_TRUE(sim().host_bytes().empty());
    EXPECT_TRUE(take_codes().empty());
}

}  // namespace

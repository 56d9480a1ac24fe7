// Reset pulses and time slots of the passive stack against the simulator.
#include <chrono>

#include "adapter_passive/slots.h"
#include "passive_bus.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

class passive_slots : public passive_bus {
protected:
    // The line as the device shows it to any opener.
    void expect_slot_line() {
        termios line;
        ASSERT_TRUE(attributes_of(sim().device_path(), line));
        EXPECT_EQ(cfgetispeed(&line), speed_t(B115200));
        EXPECT_EQ(cfgetospeed(&line), speed_t(B115200));
        EXPECT_EQ(line.c_cflag & CSIZE, tcflag_t(CS8));
    }
};

TEST_F(passive_slots, reset_is_one_character_at_9600_and_its_echo_tells_presence) {
    const sim::rom id = sim::rom_make(0x28, 0x1234);
    struct {
        const char* name;
        std::vector<sim::device> devices;
        bool shorted;
        int result;
        std::vector<int> codes;
    } cases[] = {
        {"no device", {}, false, 0, {1}},
        {"one device", {plain_device(id)}, false, 1, {}},
        // A short echoes 0x00, which the adapter cannot tell from a presence.
        {"shorted bus", {}, true, 1, {}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        start(c.devices);
        sim().set_shorted(c.shorted);
        EXPECT_EQ(wire_reset(0), c.result);
        EXPECT_EQ(take_codes(), c.codes);
        const auto trace = sim().trace();
        ASSERT_EQ(trace.size(), 2u);
        EXPECT_EQ(trace[0].dir, sim::direction::to_adapter);
        EXPECT_EQ(trace[0].byte, 0xF0);
        EXPECT_EQ(trace[0].mode, 'R');
        EXPECT_EQ(trace[1].dir, sim::direction::to_host);
        EXPECT_EQ(trace[1].byte == 0xF0, c.result == 0);
        expect_slot_line();
        wire_release(0);
    }
}

TEST_F(passive_slots, slots_write_the_byte_and_read_what_the_device_sends) {
    sim::rom device_id;
    ASSERT_TRUE(sim::rom_parse("284B0102030405", device_id));  // CRC8 appended
    start({plain_device(device_id)});

    ASSERT_EQ(wire_reset(0), 1);
    sim().clear_trace();
    EXPECT_EQ(slot_byte(0, 0x33), 0x33);  // Read ROM
    for (int i = 0; i < 8; ++i) EXPECT_EQ(slot_byte(0, 0xFF), device_id[i]) << "id byte " << i;
    EXPECT_TRUE(take_codes().empty());

    // Every slot is one character at 115200, answered before the next goes out.
    std::vector<uint8_t> expected = slot_chars(0x33);
    for (int i = 0; i < 8; ++i) {
        const auto ones = slot_chars(0xFF);
        expected.insert(expected.end(), ones.begin(), ones.end());
    }
    EXPECT_EQ(sim().host_bytes(), expected);
    const auto trace = sim().trace();
    ASSERT_EQ(trace.size(), 2 * expected.size());
    for (size_t i = 0; i < trace.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(trace[i].dir, i % 2 ? sim::direction::to_host : sim::direction::to_adapter);
        EXPECT_EQ(trace[i].mode, 'S');
    }
}

TEST_F(passive_slots, slots_read_back_what_they_write_when_no_device_interferes) {
    start({});
    EXPECT_EQ(slot_byte(0, 0x44), 0x44);
    EXPECT_EQ(slot_bit(0, 2), 0) << "only bit 0 of the argument counts";
    EXPECT_EQ(slot_bit(0, 3), 1);
    std::vector<uint8_t> expected = slot_chars(0x44);
    expected.push_back(0x00);
    expected.push_back(0xFF);
    EXPECT_EQ(sim().host_bytes(), expected);
    EXPECT_TRUE(take_codes().empty());
}

// The two slow cases: a missing echo on a line that answered costs the full
// 5 second wait.
TEST_F(passive_slots, reset_without_echo_fails_after_5_seconds_without_a_code) {
    start({plain_device(sim::rom_make(0x28, 1))});
    sim().set_silent(true);
    const auto begin = steady_clock::now();
    EXPECT_EQ(wire_reset(0), 0);
    const auto waited = steady_clock::now() - begin;
    EXPECT_GE(waited, milliseconds(5000));
    EXPECT_LT(waited, milliseconds(6500));
    EXPECT_TRUE(take_codes().empty());
    expect_slot_line();
}

TEST_F(passive_slots, slot_without_echo_reads_0xFF_after_5_seconds_and_the_rest_of_its_operation_at_once) {
    wire_stack_options().slot_by_slot = true;
    start({});
    // Seven write-0 slots answer, the eighth does not.
    sim().cut_answers_after(7);
    auto begin = steady_clock::now();
    EXPECT_EQ(slot_byte(0, 0x00), 0x80);
    auto waited = steady_clock::now() - begin;
    EXPECT_GE(waited, milliseconds(5000));
    EXPECT_LT(waited, milliseconds(6500));

    // A line still silent: the next operation tries it for half a second,
    // and the other slots of that operation read 0xFF at once.
    sim().set_silent(true);
    slot_operation_begin(0);
    begin = steady_clock::now();
    EXPECT_EQ(slot_byte(0, 0x00), 0xFF);
    waited = steady_clock::now() - begin;
    EXPECT_GE(waited, milliseconds(500));
    EXPECT_LT(waited, milliseconds(1500));

    // An echo again, and the next silence gets the full wait.
    sim().set_silent(false);
    sim().cut_answers_after(-1);
    slot_operation_begin(0);
    EXPECT_EQ(slot_bit(0, 1), 1);
    sim().set_silent(true);
    slot_operation_begin(0);
    begin = steady_clock::now();
    EXPECT_EQ(slot_bit(0, 0), 0xFF);
    waited = steady_clock::now() - begin;
    EXPECT_GE(waited, milliseconds(5000));
    EXPECT_LT(waited, milliseconds(6500));
    EXPECT_TRUE(take_codes().empty());
}

// A stretch (since the acquire, or the last wire_lost) in which no echo came
// loses the line: its later slots and resets go at once, sending nothing,
// until it is acquired again.
TEST_F(passive_slots, a_stretch_without_any_echo_loses_the_line_until_it_is_acquired_again) {
    start({plain_device(sim::rom_make(0x28, 1))});
    EXPECT_EQ(wire_reset(0), 1);
    EXPECT_EQ(wire_lost(0), nullptr);
    sim().set_silent(true);
    EXPECT_EQ(wire_reset(0), 0);  // the one full wait
    sim().clear_trace();
    const auto begin = steady_clock::now();
    slot_operation_begin(0);
    EXPECT_EQ(slot_byte(0, 0x00), 0xFF);
    EXPECT_EQ(wire_reset(0), 0);
    EXPECT_LT(steady_clock::now() - begin, milliseconds(400));  // not one 500 ms reset wait
    EXPECT_TRUE(sim().host_bytes().empty());
    EXPECT_TRUE(take_codes().empty());
    EXPECT_STREQ(wire_lost(0), "the adapter does not answer");
    EXPECT_STREQ(wire_lost(0), "the adapter does not answer");

    sim().set_silent(false);
    wire_release(0);
    ASSERT_EQ(wire_acquire(0, sim().device_path().c_str()), 1);
    EXPECT_EQ(wire_lost(0), nullptr);
    EXPECT_EQ(wire_reset(0), 1);
    EXPECT_EQ(wire_lost(0), nullptr);
}

}  // namespace

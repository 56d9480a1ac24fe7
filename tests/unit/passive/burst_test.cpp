// --burst: the passive stack sends the slots of a byte, a block or a search
// step in one write; the bus sees exactly what the slot-by-slot stack sends.
#include <algorithm>
#include <chrono>
#include <random>

#include "adapter_passive/slots.h"
#include "passive_bus.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

class passive_burst : public ::testing::Test {
protected:
    void SetUp() override { onewire_reset_state(); }
    void TearDown() override {
        wire_release(0);
        take_codes();
        onewire_reset_state();
    }

    void start(std::vector<sim::device> devices, bool burst, int latency_ms = 0) {
        wire_release(0);
        onewire_reset_state();
        wire_stack_options().slot_by_slot = !burst;
        sim::network net;
        net.main_lan = std::move(devices);
        sim::options opt;
        opt.adapter = sim::adapter_kind::passive;
        opt.conversion_ms = 0;
        opt.latency_ms = latency_ms;
        sim_ = std::make_unique<sim::simulator>(std::move(net), opt);
        ASSERT_TRUE(sim_->ok()) << sim_->error();
        ASSERT_NE(wire_acquire(0, sim_->device_path().c_str()), 0);
        take_codes();
    }

    std::unique_ptr<sim::simulator> sim_;
};

std::vector<sim::device> random_devices(int count, uint64_t seed) {
    std::mt19937_64 random(seed);
    std::vector<sim::device> devices;
    for (int i = 0; i < count; ++i)
        devices.push_back(plain_device(sim::rom_make(i % 2 ? 0x28 : 0x22, random() & 0xFFFFFFFFFFFFull)));
    return devices;
}

// What a walk and a reading do at the adapter interface, and what came back.
struct session {
    std::vector<rom_id> found;
    std::vector<std::vector<uint8_t>> blocks;
    std::vector<int> results;
};

session walk_and_read() {
    session s;
    for (int more = wire_first(0, 1, 0); more; more = wire_next(0, 1, 0)) {
        rom_id id;
        wire_rom(0, id, 1);
        s.found.push_back(id);
    }
    for (rom_id id : s.found) {
        wire_rom(0, id, 0);
        s.results.push_back(wire_select(0));
        s.results.push_back(wire_write_byte_power(0, 0x44));
        s.results.push_back(wire_select(0));
        std::vector<uint8_t> block(10, 0xFF);
        block[0] = 0xBE;  // Read Scratchpad, then its nine bytes
        s.results.push_back(wire_block(0, 0, block.data(), static_cast<int>(block.size())));
        s.blocks.push_back(block);
    }
    return s;
}

TEST_F(passive_burst, puts_the_bytes_of_the_slot_by_slot_stack_on_the_bus) {
    const auto devices = random_devices(6, 2117);
    start(devices, false);
    const session one_by_one = walk_and_read();
    const auto host = sim_->host_bytes();
    const auto echoes = sim_->adapter_bytes();

    start(devices, true);
    const session bursts = walk_and_read();
    EXPECT_EQ(bursts.found.size(), devices.size());
    EXPECT_EQ(bursts.found, one_by_one.found);
    EXPECT_EQ(bursts.blocks, one_by_one.blocks);
    EXPECT_EQ(bursts.results, one_by_one.results);
    EXPECT_EQ(sim_->host_bytes(), host);
    EXPECT_EQ(sim_->adapter_bytes(), echoes);
    EXPECT_TRUE(take_codes().empty());
}

// Behind a USB converter each write waits for a latency tick once: a block
// costs one tick, a search step one (its write slot rides with the next
// step's reads) instead of three.
TEST_F(passive_burst, waits_a_latency_tick_per_write_not_per_slot) {
    const sim::rom id = sim::rom_make(0x28, 0x5A5A00C3ull);
    start({plain_device(id)}, true, 16);
    auto begin = steady_clock::now();
    ASSERT_EQ(wire_first(0, 1, 0), 1);
    const auto pass = steady_clock::now() - begin;
    EXPECT_EQ(wire_search(0).current_rom, to_rom_id(id));
    // The reset, the command, 64 steps and the last write slot: 67 ticks;
    // slot by slot it would be 201.
    EXPECT_LT(pass, milliseconds(100 * 16));

    uint8_t block[13];
    std::fill(std::begin(block), std::end(block), 0xFF);
    begin = steady_clock::now();
    ASSERT_EQ(wire_block(0, 0, block, sizeof block), 1);
    // Two chip packets, a tick or two; slot by slot it would be 104 ticks.
    EXPECT_LT(steady_clock::now() - begin, milliseconds(10 * 16)) << "104 slots, two chip packets";
}

// A converter that drops echoes coming back to back: every burst loses its
// tail, and is sent again slot by slot after a reset with the slots of its
// operation before it. The walk and the readings are those of the
// slot-by-slot stack.
TEST_F(passive_burst, a_burst_that_lost_some_echoes_is_tried_again_slot_by_slot_and_reads_right) {
    const auto devices = random_devices(3, 991);
    start(devices, false);
    const session one_by_one = walk_and_read();

    start(devices, true);
    sim_->answer_only_first_of_together(5);
    testing::internal::CaptureStderr();
    const session bursts = walk_and_read();
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "The adapter on " + sim_->device_path() + " lost echoes of a burst: trying again slot by slot\n");
    EXPECT_EQ(bursts.found, one_by_one.found);
    EXPECT_EQ(bursts.blocks, one_by_one.blocks);
    EXPECT_EQ(bursts.results, one_by_one.results);
    EXPECT_GT(sim_->largest_host_write(), 8u);
    EXPECT_TRUE(take_codes().empty());
    EXPECT_EQ(wire_lost(0), nullptr);
}

// An adapter that falls silent within a burst: one short wait for the rest
// of it, a reset that gets no echo within half a second, and the operation's
// slots read as ones; its later slots are not sent.
TEST_F(passive_burst, a_burst_cut_short_by_a_silent_adapter_fails_after_one_short_try) {
    start({}, true);
    sim_->cut_answers_after(3);
    slot_operation_begin(0);
    testing::internal::CaptureStderr();
    const auto begin = steady_clock::now();
    EXPECT_EQ(slot_byte(0, 0x00), 0xFF);
    const auto waited = steady_clock::now() - begin;
    testing::internal::GetCapturedStderr();
    EXPECT_GE(waited, milliseconds(500));
    EXPECT_LT(waited, milliseconds(1500));
    EXPECT_EQ(slot_byte(0, 0x00), 0xFF);
    EXPECT_EQ(sim_->host_bytes().size(), 9u);  // the burst and the reset of its second try

    sim_->cut_answers_after(-1);
    slot_operation_begin(0);
    EXPECT_EQ(slot_byte(0, 0x5A), 0x5A);
    EXPECT_EQ(sim_->host_bytes().size(), 17u);
    EXPECT_TRUE(take_codes().empty());
}

// A burst with no echo at all is a silent line: no second try.
TEST_F(passive_burst, a_burst_without_any_echo_is_not_tried_again) {
    start({}, true);
    sim_->set_silent(true);
    slot_operation_begin(0);
    EXPECT_EQ(slot_byte(0, 0x00), 0xFF);
    EXPECT_EQ(sim_->host_bytes().size(), 8u);
    EXPECT_STREQ(wire_lost(0), "the adapter does not answer");
}

}  // namespace

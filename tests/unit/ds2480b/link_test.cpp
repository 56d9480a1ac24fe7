// The DS2480B byte protocol against the simulator: detection, reset, data
// blocks with their mode switches, and the strong pull-up.
#include <chrono>

#include "on_simulator.h"

namespace {

using Ds2480bLink = OnSimulator;

sim::network one_sensor(const sim::rom& id) {
    sim::network net;
    net.main_lan.push_back(device_with(id));
    return net;
}

// Shared by every case here, both as the simulated device's id and, through to_rom_id, as the id
// the stack selects.
const sim::rom sensor = sim::rom_make(0x28, 0x0000031A53A2);

// Builds the simulator by hand because start() clears the trace after acquiring, which would
// discard the very detection bytes checked here.
TEST_F(Ds2480bLink, AcquireFindsTheAdapterWithTheTimingByteAndTheCheck) {
    s_ = std::make_unique<sim::simulator>(one_sensor(sensor), sim::options{});
    ASSERT_TRUE(s_->ok()) << s_->error();
    ASSERT_EQ(wire_acquire(0, s_->device_path().c_str()), 1);
    EXPECT_TRUE(drain_error_stack().empty());
    // Copied before sent() is called, since sent() clears the simulator's trace.
    auto trace = s_->trace();
    ASSERT_FALSE(trace.empty());
    EXPECT_EQ(trace[0].mode, 'T');
    EXPECT_EQ(sent(), detection);
    EXPECT_TRUE(serial_is_open(0));
}

TEST_F(Ds2480bLink, DetectionTestsTheBaudAnswerAndTheBitAnswer) {
    struct {
        const char* what;
        int baud_answer, bit_answer;
        bool passes;
    } cases[] = {
        {"adapter at 19200 baud", 0x02, -1, false},
        {"bit read as 1: bits 1-0 are not examined", -1, 0x93, true},
        {"wrong bits 7-2 of the bit answer", -1, 0x94, false},
    };
    // Each case overrides one answer and passes -1 for the other. For the bit answer, 0x93 >> 2 is
    // 0x24 and 0x94 >> 2 is 0x25, so the first passes and the second fails.
    for (const auto& c : cases) {
        sim::simulator s(one_sensor(sensor), sim::options{});
        ASSERT_TRUE(s.ok()) << s.error();
        s.set_detect_baud_answer(c.baud_answer);
        s.set_detect_bit_answer(c.bit_answer);
        // Counted once the simulator is up, so that only descriptors opened by the stack can make
        // the later count differ.
        int descriptors = open_descriptor_count();
        EXPECT_EQ(wire_acquire(0, s.device_path().c_str()), c.passes ? 1 : 0) << c.what;
        // Codes come newest first: a failed detection pushes 7, then wire_acquire adds 5 on top.
        EXPECT_EQ(drain_error_stack(), (c.passes ? std::vector<int>{} : std::vector<int>{5, 7}))
            << c.what;
        EXPECT_EQ(serial_is_open(0), c.passes) << c.what;
        // The simulator is local to this pass and s_ stays empty, so port 0 has to be released
        // here before the next case acquires it.
        wire_release(0);
        EXPECT_EQ(open_descriptor_count(), descriptors) << c.what;
    }
}

TEST_F(Ds2480bLink, ResetAnswers) {
    struct {
        const char* what;
        void (sim::simulator::*fault)(bool);
        // The four answers differ only in bits 1-0: 1 and 2 (0xCD, 0xCE) make the reset succeed, 0
        // and 3 (0xCC, 0xCF) make it fail.
        uint8_t answer;
        int result;
    } cases[] = {
        {"presence", nullptr, 0xCD, 1},
        {"alarming presence", &sim::simulator::set_alarming_presence, 0xCE, 1},
        {"no presence", &sim::simulator::set_no_presence, 0xCF, 0},
        {"shorted bus", &sim::simulator::set_shorted, 0xCC, 0},
    };
    start(one_sensor(sensor));
    for (const auto& c : cases) {
        if (c.fault) (sim().*c.fault)(true);
        EXPECT_EQ(wire_reset(0), c.result) << c.what;
        // Has to come before sent(), which clears the trace. The reset's answer is at index 0;
        // after a failed reset, the detection's answers may follow it.
        ASSERT_FALSE(s_->adapter_bytes().empty());
        EXPECT_EQ(s_->adapter_bytes()[0], c.answer) << c.what;
        if (c.result) {
            EXPECT_TRUE(drain_error_stack().empty()) << c.what;
            EXPECT_EQ(sent(1), reset_request) << c.what;
        } else {
            EXPECT_EQ(drain_error_stack(), std::vector<int>{2}) << c.what;
            // Waits for 7 bytes: the reset request and the 6 of the detection.
            EXPECT_EQ(sent(7), reset_request + detection) << c.what << ": reinitialised";
        }
        // All cases share one simulator, so the fault is lifted before the next one sets its own.
        if (c.fault) (sim().*c.fault)(false);
    }
}

TEST_F(Ds2480bLink, ABlockInCommandModeSwitchesToDataAndDoublesE3) {
    start(one_sensor(sensor));
    uint8_t block[] = {0xE3, 0x10};
    EXPECT_EQ(wire_block(0, 0, block, 2), 1);
    // The doubled 0xE3 is answered once, so three data bytes out bring two back, and the 0xE1
    // switch brings none.
    EXPECT_EQ(s_->adapter_bytes(), (bytes{0xE3, 0x10}));
    EXPECT_EQ(bytes(block, block + 2), (bytes{0xE3, 0x10}));  // nothing drives the bus
    auto trace = s_->trace();
    ASSERT_EQ(trace.size(), 6u);  // four bytes out, two answers
    EXPECT_EQ(sent(), (bytes{0xE1, 0xE3, 0xE3, 0x10}));

    // Still in data mode: no switch byte.
    uint8_t again[] = {0xFF};
    EXPECT_EQ(wire_block(0, 0, again, 1), 1);
    EXPECT_EQ(sent(), (bytes{0xFF}));
}

TEST_F(Ds2480bLink, BlocksOfUpTo64Bytes) {
    start(one_sensor(sensor));
    uint8_t block[65];
    // i % 8 == 3 gives 0xE3, which occurs 8 times in the first 64 bytes; doubled, they make 72
    // bytes on the line after the 0xE1.
    for (int i = 0; i < 65; ++i) block[i] = static_cast<uint8_t>(0xE0 + i % 8);  // E3 among them

    EXPECT_EQ(wire_block(0, 0, block, 65), 0);
    EXPECT_EQ(drain_error_stack(), std::vector<int>{11});
    EXPECT_EQ(wire_block(0, 1, block, 65), 0) << "fails before its reset";
    EXPECT_EQ(drain_error_stack(), std::vector<int>{11});

    // A copy, because wire_block overwrites its buffer with what it read from the bus.
    bytes data(block, block + 64);
    EXPECT_EQ(wire_block(0, 0, block, 64), 1);
    // The leading 0xE1 also shows that the refused blocks left the link in command mode.
    EXPECT_EQ(sent(), bytes{0xE1} + as_data(data)) << "nothing of the refused blocks";
    EXPECT_EQ(bytes(block, block + 64), data);
    EXPECT_TRUE(drain_error_stack().empty());
}

TEST_F(Ds2480bLink, ABlockWithItsResetFirst) {
    start(one_sensor(sensor));
    uint8_t block[] = {0xCC, 0xBE};  // Skip ROM, Read Scratchpad
    EXPECT_EQ(wire_block(0, 1, block, 2), 1);
    EXPECT_EQ(sent(), reset_request + bytes({0xE1, 0xCC, 0xBE}));

    sim().set_no_presence(true);
    EXPECT_EQ(wire_block(0, 1, block, 2), 0);
    EXPECT_EQ(drain_error_stack(), (std::vector<int>{1, 2}));
    // The previous block left the link in data mode, so 0xE3 precedes the reset: 1 + 1 + 6 = 8
    // bytes.
    EXPECT_EQ(sent(8), bytes{0xE3} + reset_request + detection) << "no block after the reset";
}

TEST_F(Ds2480bLink, ConvertWithStrongPullupAfterASelect) {
    start(one_sensor(sensor));
    rom_id id = to_rom_id(sensor);
    // A last argument of 0 stores id as the port's current id, which wire_select then addresses; 1
    // would read it back.
    wire_rom(0, id, 0);
    ASSERT_EQ(wire_select(0), 1);
    EXPECT_EQ(sent(), reset_request + match_rom(id));

    EXPECT_EQ(wire_write_byte_power(0, 0x44), 1);
    // Ten bytes go out but nine answers return: the 0xE3 that leaves data mode gets none.
    EXPECT_EQ(s_->adapter_bytes().size(), 9u);
    // After 0x3F comes one byte per bit of 0x44, lowest bit first: 0,0,1,0,0,0,1,0. A 1 bit turns
    // 0x85 into 0x95, and the last byte also has bit 1 set (0x87), which asks for the pull-up
    // after that bit.
    EXPECT_EQ(sent(), (bytes{0xE3, 0x3F, 0x85, 0x85, 0x95, 0x85, 0x85, 0x85, 0x95, 0x87}));
    EXPECT_EQ(ds2480b_power_level(0), LEVEL_STRONG_PULLUP);
    EXPECT_EQ(sim().sensor(sensor).conversions_started, 1);

    // Already strong: nothing to send.
    EXPECT_EQ(wire_set_level(0, LEVEL_STRONG_PULLUP), LEVEL_STRONG_PULLUP);
    EXPECT_EQ(wire_set_level(0, LEVEL_NORMAL), LEVEL_NORMAL);
    EXPECT_EQ(sent(1), (bytes{0xF1}));
    EXPECT_TRUE(drain_error_stack().empty());
}

TEST_F(Ds2480bLink, StrongPullupIsRequestedOnceAndEndedOnce) {
    start(one_sensor(sensor));
    uint8_t block[] = {0xFF};
    ASSERT_EQ(wire_block(0, 0, block, 1), 1);  // data mode
    // Drops the block's bytes so that the next look starts at the 0xE3 that leaves data mode.
    sent();

    EXPECT_EQ(wire_set_level(0, LEVEL_STRONG_PULLUP), LEVEL_STRONG_PULLUP);
    EXPECT_EQ(wire_set_level(0, LEVEL_STRONG_PULLUP), LEVEL_STRONG_PULLUP);
    EXPECT_EQ(wire_set_level(0, LEVEL_NORMAL), LEVEL_NORMAL);
    EXPECT_EQ(wire_set_level(0, LEVEL_NORMAL), LEVEL_NORMAL);
    EXPECT_EQ(wire_reset(0), 1);
    // Five calls, five bytes: the repeated requests add nothing, and the reset sends only 0xC5
    // because the level is already normal.
    EXPECT_EQ(sent(5), (bytes{0xE3, 0x3F, 0xED, 0xF1, 0xC5}));

    // A reset ends a running strong pull-up first.
    EXPECT_EQ(wire_set_level(0, LEVEL_STRONG_PULLUP), LEVEL_STRONG_PULLUP);
    EXPECT_EQ(wire_reset(0), 1);
    EXPECT_EQ(ds2480b_power_level(0), LEVEL_NORMAL);
    // No 0xE3 this time, as the link is already in command mode.
    EXPECT_EQ(sent(4), (bytes{0x3F, 0xED, 0xF1, 0xC5}));
    EXPECT_TRUE(drain_error_stack().empty());
}

// Crosses the pipe of in_child as raw bytes, so it must stay trivially copyable: fixed arrays, no
// vectors.
struct reinit_result {
    bool ran;
    int block_result;
    int codes[3];
    int level_after_failure;
    int level_after_normal;
    uint8_t sent_after_failure[8];
    int sent_after_failure_count;
};

// The adapter stops answering in the middle of an exchange: the stack
// reinitialises it but keeps the strong pull-up it recorded. In a child,
// since the time-outs lengthen every later wait of the process.
TEST_F(Ds2480bLink, ReinitialisationAfterAFailedExchangeKeepsTheRecordedPullup) {
    reinit_result r = in_child([] {
        reinit_result out{};
        out.ran = true;
        sim::simulator s(one_sensor(sensor), sim::options{});
        // A gtest failure in the child would not reach the parent, so a failed setup returns
        // early; its codes stay 0 and fail the parent's comparison with 10, 10, 0.
        if (!s.ok() || !wire_acquire(0, s.device_path().c_str())) return out;
        rom_id id = to_rom_id(sensor);
        wire_rom(0, id, 0);
        if (!wire_select(0) || !wire_write_byte_power(0, 0x44)) return out;

        // Lets one more answer through, so the second byte of the block times out; -1 below lifts
        // the cut.
        s.cut_answers_after(1);
        uint8_t block[] = {0xFF, 0xFF};
        out.block_result = wire_block(0, 0, block, 2);
        std::vector<int> codes = drain_error_stack();
        // Unused slots keep their 0, so a trailing 0 means that no third code was raised.
        for (size_t i = 0; i < codes.size() && i < 3; ++i) out.codes[i] = codes[i];
        out.level_after_failure = ds2480b_power_level(0);

        s.cut_answers_after(-1);
        s.clear_trace();
        // Sends 0xF1 only because the pull-up is still recorded; had the level been forgotten,
        // nothing would go out.
        out.level_after_normal = wire_set_level(0, LEVEL_NORMAL);
        bytes after = s.host_bytes();
        out.sent_after_failure_count = static_cast<int>(after.size());
        for (size_t i = 0; i < after.size() && i < 8; ++i) out.sent_after_failure[i] = after[i];
        wire_release(0);
        return out;
    });
    ASSERT_TRUE(r.ran);
    EXPECT_EQ(r.block_result, 0);
    // The block's 10, then the reinitialisation's own (its answers cut too).
    EXPECT_EQ(std::vector<int>(r.codes, r.codes + 3), (std::vector<int>{10, 10, 0}));
    EXPECT_EQ(r.level_after_failure, LEVEL_STRONG_PULLUP);
    EXPECT_EQ(r.level_after_normal, LEVEL_NORMAL);
    EXPECT_EQ(bytes(r.sent_after_failure, r.sent_after_failure + r.sent_after_failure_count),
              (bytes{0xF1}));
}

}  // namespace

/*
 * Checks the layer above the adapter: the delay, the id and search state kept for each port, and
 * device selection with its error codes. The scripted adapter takes the place of the hardware, so
 * a test sets the answer to a reset, block or search step and then looks at what was sent, what
 * was returned and what lies on the error stack.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "onewire/wire.h"
#include "scripted_adapter.h"

namespace {

// Returns the codes newest first and leaves the stack empty.
std::vector<int> drain_error_stack() {
    std::vector<int> codes;
    while (error_pending()) codes.push_back(error_pop());
    return codes;
}

class OnewireNetwork : public ::testing::Test {
protected:
    void SetUp() override {
        onewire_reset_state();
        adapter_reset();
    }
    const rom_id sensor{0x28, 0xA2, 0x53, 0x1A, 0x03, 0x00, 0x00, 0x30};
};

TEST_F(OnewireNetwork, DelaySleepsWholeSecondsAndTheRest) {
    using clock = std::chrono::steady_clock;
    // No wait, a part of a second, and one whole second with a rest of 1 ms.
    for (int ms : {0, 30, 1001}) {
        auto start = clock::now();
        delay_ms(ms);
        auto took = std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - start);
        EXPECT_GE(took.count(), ms);
        EXPECT_LT(took.count(), ms + 200) << ms;
    }
}

TEST_F(OnewireNetwork, RomStartsZeroAndIsKeptPerPort) {
    rom_id got{};
    // Filled with another value first, so the zeros can only have come from the port. The last
    // argument of wire_rom is 1 to fetch the id and 0 to set it.
    got.fill(0xAA);
    wire_rom(0, got, 1);
    EXPECT_EQ(got, rom_id{});

    rom_id set = sensor;
    wire_rom(3, set, 0);
    set[0] = 0x10;  // the port keeps a copy
    wire_rom(3, got, 1);
    EXPECT_EQ(got, sensor);
    EXPECT_EQ(wire_search(3).current_rom, sensor);
    wire_rom(0, got, 1);
    EXPECT_EQ(got, rom_id{});
}

TEST_F(OnewireNetwork, FirstStartsANewSearchAndReturnsWhatNextReturns) {
    // Stands for a search that was left finished. The callback notes the state at the moment
    // wire_next runs, which proves that it was cleared before the call and not after.
    wire_search(2).search_fork = 17;
    wire_search(2).search_done = 1;
    int seen_fork = -1, seen_done = -1, seen_port = -1, seen_reset = -1, seen_alarm = -1;
    adapter().on_next = [&](int port, int with_reset, int alarm_only) {
        seen_fork = wire_search(port).search_fork;
        seen_done = wire_search(port).search_done;
        seen_port = port;
        seen_reset = with_reset;
        seen_alarm = alarm_only;
        return 7;
    };
    EXPECT_EQ(wire_first(2, 1, 0), 7);
    EXPECT_EQ(seen_fork, 0);
    EXPECT_EQ(seen_done, 0);
    EXPECT_EQ(seen_port, 2);
    EXPECT_EQ(seen_reset, 1);
    EXPECT_EQ(seen_alarm, 0);
}

TEST_F(OnewireNetwork, SelectSendsMatchRomAndTheCurrentId) {
    rom_id id = sensor;
    wire_rom(0, id, 0);
    EXPECT_EQ(wire_select(0), 1);
    EXPECT_EQ(adapter().resets, 1);
    ASSERT_EQ(adapter().blocks.size(), 1u);
    // Match ROM is 0x55, followed by the eight id bytes in stored order. The default block answer
    // echoes them unchanged, which counts as success.
    EXPECT_EQ(adapter().blocks[0], (std::vector<uint8_t>{0x55, 0x28, 0xA2, 0x53, 0x1A, 0x03, 0x00,
                                                          0x00, 0x30}));
    EXPECT_FALSE(error_pending());
}

TEST_F(OnewireNetwork, SelectFailures) {
    struct {
        const char* what;
        int reset_result;
        std::function<int(std::vector<uint8_t>&)> block;
        bool block_sent;
        std::vector<int> stack;  // newest first
    } cases[] = {
        {"no presence: the reset's own code beneath 1", 0, nullptr, false, {1, 2}},
        {"block exchange fails", 1, [](std::vector<uint8_t>&) { return 0; }, true, {12}},
        {"an id byte reads back differently: no code of its own", 1,
         [](std::vector<uint8_t>& b) {
             // Byte 0 is the command and bytes 1 to 8 are the id, so this alters the id's last
             // byte.
             b[8] ^= 0x01;
             return 1;
         },
         true, {}},
        {"Match ROM does not come back", 1,
         [](std::vector<uint8_t>& b) {
             b[0] = 0x54;
             return 1;
         },
         true, {17}},
        {"id mismatch is tested before the command byte", 1,
         [](std::vector<uint8_t>& b) {
             b[0] = 0x54;
             b[1] = 0xFF;
             return 1;
         },
         true, {}},
    };
    for (auto& c : cases) {
        onewire_reset_state();
        adapter_reset();
        adapter().reset_result = c.reset_result;
        // Pushed only when the reset fails: in the first case the adapter pushes 2 and wire_select
        // then adds 1 on top.
        adapter().reset_pushes = 2;
        // A null function keeps the default echo.
        if (c.block) adapter().on_block = c.block;
        rom_id id = sensor;
        wire_rom(0, id, 0);
        EXPECT_EQ(wire_select(0), 0) << c.what;
        EXPECT_EQ(adapter().blocks.size(), c.block_sent ? 1u : 0u) << c.what;
        EXPECT_EQ(drain_error_stack(), c.stack) << c.what;
    }
}

}  // namespace

// The simulator's USB latency model: answers wait for the next tick of the
// chip's timer, unless a packet's worth is waiting.
#include "host_line.h"
#include "sim/sim.h"

namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

double ms(clock_type::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

TEST(simulator_latency, answers_come_at_ticks_and_a_full_packet_at_once) {
    sim::options opt;
    opt.adapter = sim::adapter_kind::ds2480b;
    opt.latency_ms = 16;
    sim::network net;
    sim::device d;
    d.id = sim::rom_make(0x28, 7);
    net.main_lan.push_back(d);
    sim::simulator s(net, opt);
    ASSERT_TRUE(s.ok()) << s.error();
    host_line host(s.device_path());
    host.write_bytes({0xC1});  // the timing byte
    ASSERT_TRUE(s.wait_host_bytes(1, 3s));

    // A reset sent as soon as the last answer came waits for the next tick:
    // four of them span four ticks. A host that wakes late for the first
    // answer shortens the span by at most one tick.
    ASSERT_EQ(host.exchange({0xC5}, 1), bytes{0xCD});
    const auto first = clock_type::now();
    for (int i = 0; i < 4; ++i) ASSERT_EQ(host.exchange({0xC5}, 1), bytes{0xCD});
    const double four = ms(clock_type::now() - first);
    EXPECT_GE(four, 3 * 16.0);
    EXPECT_LT(four, 4 * 16.0 + 100.0);  // room for a loaded machine

    // 64 bytes of data: 62 answers go at once, the other two at the tick.
    bytes block = {0xE1};
    block.insert(block.end(), 64, 0xFF);
    auto sent = clock_type::now();
    host.write_bytes(block);
    EXPECT_EQ(host.read_bytes(62), bytes(62, 0xFF));
    double packet = ms(clock_type::now() - sent);
    EXPECT_EQ(host.read_bytes(2), bytes(2, 0xFF));
    double rest = ms(clock_type::now() - sent);
    // The packet does not wait for the tick that the last two bytes wait for.
    // That tick comes 16 ms after the one of the last answer, less the time
    // the host took to wake for that answer and write: on a loaded machine
    // several ms.
    EXPECT_LT(packet, rest - 2.0);
    EXPECT_GE(rest, 8.0);
    EXPECT_LT(rest, 50.0);
}

}  // namespace

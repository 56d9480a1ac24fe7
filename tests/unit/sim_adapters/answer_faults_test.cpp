// The simulator's corrupted answers: the share asked for, and the same bytes
// for the same seed, so that a failing case can be run again.
#include <algorithm>

#include "host_line.h"
#include "sim/sim.h"

namespace {

// The answers to 200 resets (0xCD each on a healthy line), corrupted with
// the fraction and seed given.
bytes reset_answers(double fraction, uint64_t seed) {
    sim::network n;
    sim::device d;
    d.id = sim::rom_make(0x28, 0x0A0B0C0D0E);
    n.main_lan.push_back(d);
    sim::simulator s(n, sim::options{});
    EXPECT_TRUE(s.ok()) << s.error();
    s.corrupt_answers(fraction, seed);
    host_line host(s.device_path());
    host.write_bytes({0xC1});
    return host.exchange(bytes(200, 0xC5), 200);
}

TEST(answer_faults, corruption_follows_its_seed_and_fraction) {
    const bytes first = reset_answers(0.25, 7);
    ASSERT_EQ(first.size(), 200u);
    EXPECT_EQ(reset_answers(0.25, 7), first);
    EXPECT_NE(reset_answers(0.25, 8), first);
    const auto changed = std::count_if(first.begin(), first.end(), [](uint8_t b) { return b != 0xCD; });
    EXPECT_GT(changed, 25);
    EXPECT_LT(changed, 75);
    EXPECT_EQ(reset_answers(0, 7), bytes(200, 0xCD));
}

}  // namespace

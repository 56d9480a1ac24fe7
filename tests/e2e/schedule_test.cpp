// A loop with -d keeps its pace on the steady clock: sample k starts at the
// run's start + k x the delay, whatever part of a second a sample takes, and
// nothing waits after the last sample of a counted loop.
#include <algorithm>

#include "fault_support.h"

namespace fault {
namespace {

using steady = std::chrono::steady_clock;

class Schedule : public ::testing::Test {
protected:
    void SetUp() override {
        sim_ = fault_simulator(two_sensors(), sim::adapter_kind::ds2480b);
        ASSERT_TRUE(sim_->ok()) << sim_->error();
        write_file(dir_.file(".thermletrc"), config());
    }
    std::unique_ptr<spawned> spawn(std::vector<std::string> more) {
        more.insert(more.begin(), {THERMLET_DS2480B, "-q", "-s", sim_->device_path(), "-l", dir_.file("log")});
        return std::make_unique<spawned>(more, dir_.path(), out_.path());
    }
    temp_dir dir_, out_;
    std::unique_ptr<sim::simulator> sim_;
};

// A sample of about half a second (-r 500): whole seconds of clock made the
// gaps 0.5 s and 1.5 s in turn; on the steady schedule each is 1 s.
TEST_F(Schedule, SamplesOfADelayOfOneSecondStartOneSecondApart) {
    auto child = spawn({"-t", "0", "-r", "500", "-n", "5", "-d", "1", "-o", "2"});
    std::vector<steady::time_point> starts;
    for (int k = 1; k <= 5; ++k) {
        ASSERT_TRUE(wait_until([&] { return sim_->sensor(S0).conversions_started >= k; }, 5s)) << k;
        starts.push_back(steady::now());
    }
    const child_result r = child->finish(5s);
    EXPECT_EQ(r.status, 0) << r.err;
    for (std::size_t k = 1; k < starts.size(); ++k) {
        const auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(starts[k] - starts[k - 1]);
        EXPECT_GT(gap, 850ms) << "sample " << k;
        EXPECT_LT(gap, 1150ms) << "sample " << k;
    }
    // The elapsed column keeps its whole seconds.
    const std::vector<std::string> log = lines(read_file(dir_.file("log")));
    ASSERT_EQ(log.size(), 5u);
    for (int k = 0; k < 5; ++k) EXPECT_EQ(log[k].substr(0, 2), std::to_string(k) + "\t");
}

// The delay is the time between samples: a single one waits for nothing after it.
TEST_F(Schedule, TheLastSampleOfACountedLoopIsNotWaitedAfter) {
    auto child = spawn({"-t", "0", "-n", "1", "-d", "4"});
    const child_result r = child->finish(5s);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_LT(r.elapsed, 2s);
    EXPECT_NE(read_file(dir_.file("log")).find(" C: 25.06"), std::string::npos);
}

}  // namespace
}  // namespace fault

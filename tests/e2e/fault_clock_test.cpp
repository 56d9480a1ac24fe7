// The wall clock steps back an hour in the middle of a sample: the schedule
// keeps its interval, and the timestamps show the step.
#include <cstdlib>

#include "fault_support.h"

namespace fault {
namespace {

class ClockStep : public ::testing::TestWithParam<program_under_test> {};

// The shim is given to this one child only, through env(1).
std::unique_ptr<spawned> spawn_stepped(std::vector<std::string> args, const temp_dir& dir,
                                       const std::string& step_file) {
    const char* asan = std::getenv("ASAN_OPTIONS");
    // A sanitizer build wants its runtime first; the shim comes before it.
    const std::string asan_options = (asan && *asan ? std::string(asan) + ":" : "") + "verify_asan_link_order=0";
    args.insert(args.begin(), {"/usr/bin/env", "LD_PRELOAD=" THERMLET_CLOCK_STEP_SHIM,
                               "THERMLET_CLOCK_STEP_FILE=" + step_file, "ASAN_OPTIONS=" + asan_options});
    return std::make_unique<spawned>(args, dir.path(), dir.path());
}

TEST_P(ClockStep, BackAnHourDuringASample) {
    auto simulator = fault_simulator(two_sensors(), GetParam().adapter);
    ASSERT_TRUE(simulator->ok()) << simulator->error();
    temp_dir dir;
    write_file(dir.file(".thermletrc"), config());
    const std::string log = dir.file("temperature.log");
    const std::string step = dir.file("step");
    constexpr int DELAY_S = 2;
    auto child = spawn_stepped({GetParam().path, "-q", "-s", simulator->device_path(), "-a", "-r", "200", "-d",
                                std::to_string(DELAY_S), "-n", "3", "-o", "%N %s", "-l", log},
                               dir, step);
    auto line_count = [](std::size_t n) {
        return [n](const std::string& text) { return lines(text).size() >= n; };
    };
    // The second sample's first reading is out: step the clock before its second.
    ASSERT_TRUE(wait_for_text(dir.path(), log, line_count(3), 10s));
    const auto second_sample = std::chrono::steady_clock::now();
    write_file(step, "");
    ASSERT_TRUE(wait_for_text(dir.path(), log, line_count(5), 10s)) << read_file(log);
    const auto third_sample = std::chrono::steady_clock::now();
    // From the second sample's first reading to the third's: the interval,
    // give or take the readings and the whole seconds the schedule counts in.
    EXPECT_LT(third_sample - second_sample, std::chrono::seconds(DELAY_S) + 1500ms);

    child_result r = child->finish(10s);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    const std::vector<std::string> got = lines(read_file(log));
    ASSERT_EQ(got.size(), 6u);
    const long before = std::atol(got[2].c_str());
    const long after = std::atol(got[5].c_str());
    EXPECT_GT(before - after, 3600 - 10) << "the wall clock did not step";
    EXPECT_LT(before - after, 3600 + 10);
}

INSTANTIATE_TEST_SUITE_P(Programs, ClockStep, ::testing::ValuesIn(e2e_programs()), program_name());

}  // namespace
}  // namespace fault

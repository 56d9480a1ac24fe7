#include <gtest/gtest.h>
#include <stdio_ext.h>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "frontend/command_line.h"
#include "measure/measure.h"
#include "stand_ins.h"

namespace {

class Sampling : public testing::Test {
protected:
    void SetUp() override {
        stand_in::reset();
        stand_in::use_fake_clock();
        stand_in::clock_value = 5000;
        sensors.ids.resize(2);
        log_type = 1;
    }
    void TearDown() override { stand_in::reset(); }

    // Each reading takes `seconds` on the clock.
    void readings_take(int seconds) {
        stand_in::on_read = [seconds](int) { stand_in::clock_value += seconds; };
    }

    // Runs the loop; returns what it wrote to standard output and standard error.
    std::pair<std::string, std::string> run(int32_t count, int32_t delay) {
        command_line cl;
        cl.sample_count = count;
        cl.sample_delay = delay;
        cl.sensor_number = 1;
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        sampling_loop(sensors, cl);
        std::string out = testing::internal::GetCapturedStdout();
        return {out, testing::internal::GetCapturedStderr()};
    }

    sensor_list sensors;
};

TEST_F(Sampling, ReadAllSensorsCoversTheBranchesAndRecountsBeforeEachStep) {
    branch_sensor_count = 1;
    EXPECT_EQ(read_all_sensors(sensors), 0);
    EXPECT_EQ(stand_in::sensors_read, (std::vector<int>{0, 1, 2}));

    // A count that grows while the loop runs is seen at once.
    stand_in::sensors_read.clear();
    stand_in::on_read = [](int number) {
        if (number == 0) branch_sensor_count = 2;
    };
    read_all_sensors(sensors);
    EXPECT_EQ(stand_in::sensors_read, (std::vector<int>{0, 1, 2, 3}));
}

TEST_F(Sampling, OneSensorThenAllInEverySample) {
    run_flags = run_read_one | run_read_all;
    run(2, 0);
    EXPECT_EQ(stand_in::sensors_read, (std::vector<int>{1, 0, 1, 1, 0, 1}));
    EXPECT_TRUE(stand_in::sleeps.empty());
}

TEST_F(Sampling, CountZeroTakesNoSample) {
    run_flags = run_read_all;
    EXPECT_EQ(run(0, 5), std::make_pair(std::string(), std::string()));
    EXPECT_TRUE(stand_in::sensors_read.empty());
}

TEST_F(Sampling, Layouts2And3FrameEachSampleWithElapsedSecondsAndANewline) {
    run_flags = run_read_all;
    stand_in::on_read = [](int number) {
        log_reading(number, number == 0 ? 23.5f : 22.75f, 0, rom_id{});
        stand_in::clock_value += 2;
    };
    for (int layout : {2, 3}) {
        log_type = layout;
        stand_in::clock_value = 5000;
        const std::string columns = layout == 2 ? "\t23.50\t22.75\n" : "\t74.30\t72.95\n";
        EXPECT_EQ(run(3, 0).first, "0" + columns + "4" + columns + "8" + columns) << layout;
    }
    log_type = 1;
    log_format = "%s";
    EXPECT_EQ(run(1, 0).first, "0\n1\n");
}

// Sample k starts at the loop's start + k x the delay, to the millisecond,
// whatever part of a second a sample takes; nothing sleeps after the last.
TEST_F(Sampling, SamplesStartOnASteadyScheduleAndTheLastIsNotSleptAfter) {
    run_flags = run_read_all;
    readings_take(2);
    auto [out, err] = run(3, 10);
    EXPECT_EQ(stand_in::sleeps, (std::vector<long long>{6000, 6000}));
    EXPECT_EQ(err, "");
    EXPECT_EQ(stand_in::clock_value, 5024);

    // Samples of 0.68 s and 1.36 s (two sensors): the rest of -d 1 and -d 3
    // to the millisecond, never a whole-second guess.
    for (const long long reading_ms : {340, 680}) {
        stand_in::sleeps.clear();
        stand_in::on_read = [reading_ms](int) { stand_in::advance_ms(reading_ms); };
        run(4, reading_ms < 500 ? 1 : 3);
        const long long slept = (reading_ms < 500 ? 1000 : 3000) - 2 * reading_ms;
        EXPECT_EQ(stand_in::sleeps, (std::vector<long long>{slept, slept, slept})) << reading_ms;
    }
    stand_in::sleeps.clear();
    EXPECT_EQ(run(1, 4).second, "");
    EXPECT_TRUE(stand_in::sleeps.empty());
}

TEST_F(Sampling, ASampleLongerThanTheDelayWarnsAndDoesNotSleep) {
    run_flags = run_read_all;
    readings_take(6);
    auto [out, err] = run(2, 10);
    EXPECT_TRUE(stand_in::sleeps.empty());
    const std::string warning =
        "Warning: delay (-d) is less than the time needed to read all of the attached sensors. "
        "It took 12 seconds to read the sensors\n";
    EXPECT_EQ(err, warning + warning);

    // Exactly the delay, or a delay below 1: neither warning nor sleep.
    readings_take(5);
    EXPECT_EQ(run(1, 10).second, "");
    EXPECT_EQ(run(1, -1).second, "");
    EXPECT_TRUE(stand_in::sleeps.empty());
}

TEST_F(Sampling, ASampleIsOutBeforeTheWait) {
    run_flags = run_read_all;
    stand_in::on_read = [](int) {
        // Readings go out at once; what stays buffered is other output of a
        // sample (a coupler's message, the verbose dump).
        std::fputs("r", stdout);
        stand_in::clock_value += 1;
    };
    // A piece without its newline stays buffered under any buffering mode.
    std::vector<std::size_t> pending;
    stand_in::on_sleep = [&pending] { pending.push_back(__fpending(stdout)); };
    EXPECT_EQ(run(2, 10).first, "rrrr");
    EXPECT_EQ(pending, (std::vector<std::size_t>{0}));
}

// The device is let go only for a sleep of 2 s or more that another sample
// follows, and taken again before that sample with the couplers forgotten.
TEST_F(Sampling, TheDeviceIsLetGoForLongSleepsBetweenSamplesOnly) {
    run_flags = run_read_all;
    const std::vector<std::string> cycle = {"couplers off", "release", "acquire", "couplers forgotten"};
    const struct {
        int32_t count, delay;
        int reading_ms;
        int cycles;
    } cases[] = {
        {3, 5, 0, 2},     // not before the last sleep: the run's end lets go
        {3, 3, 1000, 0},  // sleeps of 1 s: kept
        {2, 3, 0, 1},     // a sleep of exactly 2 s
        {2, 3, 490, 1},   // 2.02 s
        {2, 3, 510, 0},   // 1.98 s, which whole seconds could have taken for 2
        {1, 60, 0, 0},    // a single sample
        {4, 1, 0, 0},
    };
    for (const auto& c : cases) {
        stand_in::reset();
        stand_in::use_fake_clock();
        log_type = 1;
        run_flags = run_read_all;
        stand_in::on_read = [ms = c.reading_ms](int) { stand_in::advance_ms(ms); };
        run(c.count, c.delay);
        std::vector<std::string> expected;
        for (int i = 0; i < c.cycles; ++i) expected.insert(expected.end(), cycle.begin(), cycle.end());
        EXPECT_EQ(stand_in::device_calls, expected) << c.count << " samples, -d " << c.delay;
    }
}

// A device lost after the first sample is let go and said to be lost once;
// the samples without it have a NaN column per sensor; once it is taken
// again and answers, it is said to be back.
TEST_F(Sampling, ALostDeviceIsTriedBeforeEachSampleAndSaidToBeBack) {
    run_flags = run_read_all;
    log_type = 2;
    tty_device = "/dev/ttyUSB0";
    stand_in::on_read = [](int number) {
        log_reading(number, 20.0f, 68.0f, rom_id{});
        if (stand_in::sensors_read.size() == 2) stand_in::lost_after_read = "the line hung up";
    };
    // The second and third samples find no device; the fourth finds it.
    stand_in::on_sleep = [] {
        stand_in::acquire_works = stand_in::sleeps.size() >= 2;
        stand_in::lost_after_read = nullptr;
    };
    auto [out, err] = run(5, 1);
    EXPECT_EQ(out, "0\t20.00\t20.00\n1\tNaN\tNaN\n2\tNaN\tNaN\n3\t20.00\t20.00\n4\t20.00\t20.00\n");
    EXPECT_EQ(err,
              "/dev/ttyUSB0 lost: the line hung up; trying again before each sample\n"
              "/dev/ttyUSB0 is back after 3 s\n");
    EXPECT_EQ(stand_in::device_calls,
              (std::vector<std::string>{"release", "acquire failed", "acquire failed", "acquire", "couplers forgotten"}));
    EXPECT_EQ(stand_in::sensors_read, (std::vector<int>{0, 1, 0, 1, 0, 1}));
}

TEST_F(Sampling, ANegativeCountKeepsSampling) {
    run_flags = run_read_one;
    stand_in::on_read = [](int) {
        if (stand_in::sensors_read.size() == 1000) throw std::runtime_error("stop");
    };
    command_line cl;
    cl.sample_count = -1;
    EXPECT_THROW(sampling_loop(sensors, cl), std::runtime_error);
    EXPECT_EQ(stand_in::sensors_read.size(), 1000u);
}

}  // namespace

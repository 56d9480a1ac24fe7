// The line of one sample in layouts 2 and 3: built in memory and written
// whole at the sample's end, a column for every sensor, nothing when the
// sample is stopped; the readings that reached the output counted; the
// schedule on the steady clock.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "frontend/command_line.h"
#include "log_file_test.h"
#include "measure/measure.h"

namespace {

class SampleLine : public LogFileTest {
protected:
    void SetUp() override {
        LogFileTest::SetUp();
        stand_in::clock_value = 5000;
        sensors.ids.resize(3);
        run_flags = run_read_all;
        // Sensor 1 never gives a reading; each reading takes a second.
        stand_in::on_read = [this](int number) {
            seen_in_log.push_back(read_text(log_path));
            if (number == 1) log_no_reading(number);
            else log_reading(number, number == 0 ? 23.5f : 22.75f, 0, rom_id{});
            stand_in::clock_value += 1;
        };
    }
    void run(int32_t count, int32_t delay) {
        command_line cl;
        cl.sample_count = count;
        cl.sample_delay = delay;
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        sampling_loop(sensors, cl);
        err = testing::internal::GetCapturedStderr();
        out = testing::internal::GetCapturedStdout();
    }

    sensor_list sensors;
    std::vector<std::string> seen_in_log;  // the log as each reading began
    std::string out, err;
};

TEST_F(SampleLine, WrittenWholeAtTheEndWithAColumnPerSensor) {
    const std::string c2 = "\t23.50\tNaN\t22.75\n", c3 = "\t74.30\tNaN\t72.95\n";
    const struct {
        int layout;
        std::string log;
        std::vector<std::string> seen;  // the log as each of the six readings began
    } cases[] = {
        {2, "0" + c2 + "3" + c2, {"", "", "", "0" + c2, "0" + c2, "0" + c2}},
        {3, "0" + c3 + "3" + c3, {"", "", "", "0" + c3, "0" + c3, "0" + c3}},
        // A line per reading, and none for the sensor without one.
        {1, "0\n2\n0\n2\n", {"", "0\n", "0\n", "0\n2\n", "0\n2\n0\n", "0\n2\n0\n"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.layout);
        output_reset_state();
        log_type = c.layout;
        log_format = "%s";
        std::filesystem::remove(log_path);
        seen_in_log.clear();
        run(2, 0);
        EXPECT_EQ(read_text(log_path), c.log);
        EXPECT_EQ(seen_in_log, c.seen);
        EXPECT_EQ(log_readings_written(), 4);
    }
}

TEST_F(SampleLine, AStopDropsTheUnfinishedSampleAndEndsTheLoop) {
    log_type = 2;
    // In the middle of a sample: no further sensor, no line, no sleep.
    auto reader = stand_in::on_read;
    stand_in::on_read = [&reader](int number) {
        reader(number);
        if (number == 1) stand_in::stop = true;
    };
    run(5, 10);
    EXPECT_EQ(stand_in::sensors_read, (std::vector<int>{0, 1}));
    EXPECT_EQ(read_text(log_path), "");
    EXPECT_TRUE(stand_in::sleeps.empty());
    EXPECT_EQ(log_readings_written(), 0);

    // In the sleep between samples: the sample before it stays.
    stand_in::reset();
    stand_in::use_fake_clock();
    log_path = dir_ + "/log";
    log_type = 2;
    run_flags = run_read_all;
    stand_in::on_read = reader;
    stand_in::on_sleep = [] { stand_in::stop = true; };
    run(5, 10);
    EXPECT_EQ(stand_in::sensors_read, (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(read_text(log_path), "0\t23.50\tNaN\t22.75\n");
}

TEST_F(SampleLine, OnlyReadingsThatReachedTheOutputCount) {
    struct {
        const char* name;
        int layout;
        bool log_opens;
        bool none_read;
        long written;
    } cases[] = {
        {"layout 1", 1, true, false, 4},
        {"layout 2", 2, true, false, 4},
        {"NaN only", 2, true, true, 0},
        {"log not opened", 1, false, false, 0},
        {"log not opened, layout 2", 2, false, false, 0},
    };
    const auto reader = stand_in::on_read;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        output_reset_state();
        stand_in::on_read = reader;
        log_type = c.layout;
        log_path = c.log_opens ? dir_ + "/log" : dir_ + "/missing/log";
        if (c.none_read) stand_in::on_read = [](int number) { log_no_reading(number); };
        run(2, 0);
        EXPECT_EQ(log_readings_written(), c.written);
        // Every piece that finds the log shut says so; its reason is told once.
        std::string lost;
        for (int piece = 0; piece < (c.layout == 1 ? 4 : 2); ++piece) lost += "Error opening logfile: " + log_path + "\n";
        EXPECT_EQ(out, c.log_opens ? "" : lost);
        EXPECT_EQ(err, c.log_opens ? "" : log_path + ": No such file or directory\n");
    }
}

// The wall clock goes back an hour in the second sample; the steady clock
// goes on. Neither the sleep nor the elapsed time sees the step.
TEST_F(SampleLine, AWallClockStepChangesNeitherTheScheduleNorTheElapsedTime) {
    log_type = 2;
    auto reader = stand_in::on_read;
    stand_in::on_read = [&reader](int number) {
        if (stand_in::sensors_read.size() == 4) stand_in::wall_offset = -3600;
        reader(number);
    };
    run(3, 10);
    EXPECT_EQ(stand_in::sleeps, (std::vector<long long>{7000, 7000}));
    EXPECT_EQ(read_text(log_path), "0\t23.50\tNaN\t22.75\n10\t23.50\tNaN\t22.75\n20\t23.50\tNaN\t22.75\n");
}

}  // namespace

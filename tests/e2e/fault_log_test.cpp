// The log file under faults: a directory in its place, no permission to
// write, a full disk, two programs appending at once, a program killed in the
// middle of sampling. Each run reports the fault, goes on, and leaves every
// other file as it was and the log with whole lines only.
#include <sys/stat.h>

#include <algorithm>
#include <thread>

#include "fault_support.h"

namespace fault {
namespace {

class LogFault : public ::testing::TestWithParam<program_under_test> {
protected:
    void SetUp() override {
        sim_ = fault_simulator(two_sensors(), GetParam().adapter);
        ASSERT_TRUE(sim_->ok()) << sim_->error();
        write_file(rc(), config());
    }
    child_result run(const std::string& log, std::vector<std::string> args) {
        args.insert(args.begin(), {GetParam().path, "-q", "-s", sim_->device_path(), "-l", log});
        return testsupport::run_child(GetParam().path, args, dir_.path(), 60s);
    }
    std::string rc() const { return dir_.file(".thermletrc"); }
    void expect_config_untouched() const { EXPECT_EQ(read_file(rc()), config()); }

    temp_dir dir_;
    std::unique_ptr<sim::simulator> sim_;
};

// Every line tries the file again and says it found the log shut; the
// reason is told once. Nothing could be written: status 5.
TEST_P(LogFault, DirectoryWhereTheLogShouldBe) {
    const std::string log = dir_.file("log");
    ASSERT_EQ(mkdir(log.c_str(), 0755), 0);
    write_file(log + "/inside", "kept\n");
    const std::string message = "Error opening logfile: " + log + "\n";
    // Two samples of two sensors: four lines of layout 1, two of layout 2.
    for (const auto& [layout, pieces] : {std::pair{"%s %.2C", 4}, std::pair{"2", 2}}) {
        SCOPED_TRACE(layout);
        child_result r = run(log, {"-a", "-o", layout, "-n", "2"});
        EXPECT_EQ(r.status, 5);
        EXPECT_LT(r.elapsed, QUICK);
        std::string lost;
        for (int i = 0; i < pieces; ++i) lost += message;
        EXPECT_EQ(r.out, lost);
        EXPECT_EQ(r.err, log + ": Is a directory\n");
        EXPECT_EQ(read_file(log + "/inside"), "kept\n");
        expect_config_untouched();
    }
}

// Root may write whatever the permission bits say, so for root the file
// lies on a filesystem mounted read-only.
TEST_P(LogFault, LogFileWithoutWritePermission) {
    std::unique_ptr<small_filesystem> fs;
    std::string log = dir_.file("temperature.log");
    if (geteuid() == 0) {
        fs = std::make_unique<small_filesystem>(dir_.file("ro"), "64k");
        if (fs->path().empty()) GTEST_SKIP() << "running as root and no filesystem of our own can be mounted here";
        log = fs->path() + "/temperature.log";
        write_file(log, "0 21.00\n");
        ASSERT_TRUE(fs->make_read_only());
    } else {
        write_file(log, "0 21.00\n");
        ASSERT_EQ(chmod(log.c_str(), 0444), 0);
    }
    child_result r = run(log, {"-a", "-o", "%s %.2C"});
    EXPECT_EQ(r.status, 5);
    EXPECT_LT(r.elapsed, QUICK);
    const std::string reason = geteuid() == 0 ? "Read-only file system" : "Permission denied";
    EXPECT_EQ(r.out, "Error opening logfile: " + log + "\nError opening logfile: " + log + "\n");
    EXPECT_EQ(r.err, log + ": " + reason + "\n");
    EXPECT_EQ(read_file(log), "0 21.00\n");
    expect_config_untouched();
}

// A full disk: the write fails, the reason goes to standard error, and the
// lines already in the log stay as they were. The log's last page is full
// too, so no byte of the new line fits. Nothing was written: status 5.
TEST_P(LogFault, FullDisk) {
    small_filesystem fs(dir_.file("small"), "64k");
    std::string log = "/dev/full";
    std::string before;
    if (!fs.path().empty()) {
        log = fs.path() + "/temperature.log";
        const std::string line = "0 21.00\n";
        for (std::size_t n = 0; n < 4096 / line.size(); ++n) before += line;
        write_file(log, before);
        // Fill the rest of the filesystem.
        FILE* filler = std::fopen((fs.path() + "/filler").c_str(), "w");
        ASSERT_NE(filler, nullptr);
        std::vector<char> block(4096, 'x');
        while (std::fwrite(block.data(), 1, block.size(), filler) == block.size() && std::fflush(filler) == 0) {
        }
        std::fclose(filler);
        ASSERT_EQ(read_file(log), before);
    }
    SCOPED_TRACE(log);
    child_result r = run(log, {"-a", "-o", "%s %.2C"});
    EXPECT_EQ(r.status, 5);
    EXPECT_LT(r.elapsed, QUICK);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, repeat("Error loging to logfile: No space left on device\n", 2));
    if (!fs.path().empty()) {
        EXPECT_EQ(read_file(log), before);
    }
    expect_config_untouched();
}

// The disk fills up in the middle of a line: its first bytes fit in the
// log's last page, the rest does not. The log must not keep half a line,
// which would glue the next line that fits onto it.
TEST_P(LogFault, DiskFullInTheMiddleOfALine) {
    small_filesystem fs(dir_.file("small"), "64k");
    if (fs.path().empty()) GTEST_SKIP() << "no filesystem of our own can be mounted here";
    const std::string log = fs.path() + "/temperature.log";
    const std::string line = "0 21.00\n";
    std::string before;
    for (std::size_t n = 0; n < 4096 / line.size() - 1; ++n) before += line;
    before += "0 21\n";  // three bytes left in the page
    ASSERT_EQ(before.size(), 4096u - 3);
    write_file(log, before);
    FILE* filler = std::fopen((fs.path() + "/filler").c_str(), "w");
    ASSERT_NE(filler, nullptr);
    std::vector<char> block(4096, 'x');
    while (std::fwrite(block.data(), 1, block.size(), filler) == block.size() && std::fflush(filler) == 0) {
    }
    std::fclose(filler);

    child_result r = run(log, {"-t", "0", "-o", "%s %.2C"});
    EXPECT_EQ(r.status, 5);
    EXPECT_LT(r.elapsed, QUICK);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error loging to logfile: No space left on device\n");
    const std::string after = read_file(log);
    EXPECT_EQ(after.size(), before.size());
    EXPECT_EQ(after.substr(after.size() - std::min<std::size_t>(after.size(), 16)), before.substr(before.size() - 16));
    expect_config_untouched();
}

// Lines as the format below makes them, about 930 characters each: big
// enough that two writers interleaving bytes would show.
constexpr const char* LONG_FORMAT = "%s %.4C %900N";
std::regex long_line(char writer) {
    return std::regex(std::string(1, writer) + "(0 25\\.0625|1 24\\.4375) {890,}[0-9]{9,}");
}

TEST_P(LogFault, TwoProgramsAppendingToOneLogWriteWholeLines) {
    sim::options opt;
    opt.adapter = GetParam().adapter;
    opt.conversion_ms = 1;
    sim::simulator other(two_sensors(), opt);
    ASSERT_TRUE(other.ok()) << other.error();
    other.set_temperature(S0, S0_CELSIUS);
    other.set_temperature(S1, S1_CELSIUS);
    const std::string log = dir_.file("temperature.log");
    constexpr int SAMPLES = 15;
    auto args = [&](const std::string& device, char writer) {
        return std::vector<std::string>{GetParam().path, "-q", "-s", device, "-l", log, "-a", "-r", "1",
                                        "-n", std::to_string(SAMPLES), "-o", std::string(1, writer) + LONG_FORMAT};
    };
    child_result a, b;
    std::thread first([&] { a = testsupport::run_child(GetParam().path, args(sim_->device_path(), 'A'), dir_.path(), 60s); });
    std::thread second([&] { b = testsupport::run_child(GetParam().path, args(other.device_path(), 'B'), dir_.path(), 60s); });
    first.join();
    second.join();
    EXPECT_EQ(a.status, 0);
    EXPECT_EQ(b.status, 0);
    EXPECT_LT(a.elapsed, 3 * QUICK);  // thirty readings of a few milliseconds each
    EXPECT_LT(b.elapsed, 3 * QUICK);
    EXPECT_EQ(a.out + a.err + b.out + b.err, "");
    const std::string text = read_file(log);
    EXPECT_TRUE(whole_lines(text, std::regex("(A|B).*")));
    int from_a = 0, from_b = 0;
    for (const std::string& l : lines(text)) {
        if (std::regex_match(l, long_line('A'))) ++from_a;
        else if (std::regex_match(l, long_line('B'))) ++from_b;
        else ADD_FAILURE() << "torn line: " << l.substr(0, 80) << "...";
    }
    EXPECT_EQ(from_a, 2 * SAMPLES);
    EXPECT_EQ(from_b, 2 * SAMPLES);
}

// Killed at a moment nobody chose, in the middle of an endless sampling run.
TEST_P(LogFault, KilledInTheMiddleOfSamplingLeavesWholeLines) {
    const std::string log = dir_.file("temperature.log");
    child_result r = testsupport::run_child(
        GetParam().path,
        {GetParam().path, "-q", "-s", sim_->device_path(), "-l", log, "-a", "-r", "1", "-n", "-1", "-o",
         std::string("A") + LONG_FORMAT},
        dir_.path(), 1500ms);
    EXPECT_TRUE(r.timed_out);
    EXPECT_EQ(r.signal, SIGKILL);
    const std::string text = read_file(log);
    EXPECT_GE(lines(text).size(), 2u);  // it was sampling when it was killed
    EXPECT_TRUE(whole_lines(text, long_line('A')));
    expect_config_untouched();
}

INSTANTIATE_TEST_SUITE_P(Programs, LogFault, ::testing::ValuesIn(e2e_programs()), program_name());

}  // namespace
}  // namespace fault

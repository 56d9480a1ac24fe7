// What a caller sees of a run's output: a column per sensor in layouts 2 and
// 3 whatever fails, status 5 when the run read nothing, and a failed write to
// standard output or past a file-size limit reported instead of lost.
#include "fault_support.h"

namespace fault {
namespace {

constexpr int NOTHING_READ = 5;

class Output : public ::testing::TestWithParam<program_under_test> {
protected:
    void start(const sim::network& net) {
        sim_ = fault_simulator(net, GetParam().adapter);
        ASSERT_TRUE(sim_->ok()) << sim_->error();
    }
    std::vector<std::string> args(std::vector<std::string> more) const {
        more.insert(more.begin(), {GetParam().path, "-q", "-s", sim_->device_path(), "-r", "1"});
        return more;
    }
    child_result run(const std::vector<std::string>& more) {
        return testsupport::run_child(GetParam().path, args(more), dir_.path(), 20s);
    }
    // The program started by a shell that first does `setup`.
    child_result run_after(const std::string& setup, const std::vector<std::string>& more) {
        std::vector<std::string> argv = {"/bin/sh", "-c", setup + " && exec \"$0\" \"$@\""};
        for (const std::string& a : args(more)) argv.push_back(a);
        return testsupport::run_child("/bin/sh", argv, dir_.path(), 20s);
    }
    int conversions() const { return sim_->sensor(S0).conversions_started + sim_->sensor(S1).conversions_started; }
    std::string rc() const { return dir_.file(".thermletrc"); }

    temp_dir dir_;
    std::unique_ptr<sim::simulator> sim_;
};

// The middle one of three sensors fails every attempt.
TEST_P(Output, AFailingMiddleSensorKeepsItsColumn) {
    start(with_coupler());
    write_file(rc(), config(true));
    sim_->corrupt_scratchpad(S1, true);
    for (const char* layout : {"2", "3"}) {
        SCOPED_TRACE(layout);
        child_result r = run({"-a", "-o", layout, "-n", "2"});
        EXPECT_EQ(r.status, 0);
        const std::string line = std::string(layout) == "2" ? "\t25.06\tNaN\t20.00" : "\t77.11\tNaN\t68.00";
        const std::vector<std::string> got = lines(r.out);
        ASSERT_EQ(got.size(), 2u) << r.out;
        for (const std::string& l : got) EXPECT_EQ(l.substr(l.find('\t')), line);
    }
    // Layout 1 writes no line for it.
    child_result r = run({"-a", "-o", "%s %.2C"});
    EXPECT_EQ(r.out, "0 25.06\n2 20.00\n");
}

TEST_P(Output, ARunThatReadNothingEndsWithFive) {
    const std::string no_log_dir = dir_.file("no/such/dir/x.log");
    const struct {
        const char* name;
        std::string rc_text;  // empty: no file
        std::vector<std::string> args;
        bool silent_bus;
        std::string out, err;
    } cases[] = {
        {"no configuration file", "", {"-c", "missing.conf", "-a"}, false, "",
         "No sensors are known in missing.conf: run discovery (-i) first\n"},
        {"a file without sensors, one sensor asked for", "READ_TIME 20\n", {"-t", "0"}, false, "",
         "No sensors are known in .thermletrc: run discovery (-i) first\n"},
        {"every reading of every sample failed", config(), {"-a", "-n", "2"}, true, "", ""},
        {"the log cannot be opened", config(), {"-a", "-n", "2", "-l", no_log_dir}, false,
         "Error opening logfile: " + no_log_dir + "\nError opening logfile: " + no_log_dir + "\n" +
             "Error opening logfile: " + no_log_dir + "\nError opening logfile: " + no_log_dir + "\n",
         no_log_dir + ": No such file or directory\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        start(two_sensors());
        std::remove(rc().c_str());
        if (!c.rc_text.empty()) write_file(rc(), c.rc_text);
        if (c.silent_bus) sim_->set_no_presence(true);
        child_result r = run(c.args);
        EXPECT_EQ(r.status, NOTHING_READ);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
        // Only the log's case reached a sensor.
        EXPECT_EQ(conversions(), c.args.back() == no_log_dir ? 4 : 0);
    }
}

// One reading out of two is enough.
TEST_P(Output, OneReadingWrittenKeepsZero) {
    start(two_sensors());
    write_file(rc(), config());
    sim_->corrupt_scratchpad(S0, true);
    child_result r = run({"-a", "-o", "%s %.2C"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "1 24.44\n");
    EXPECT_EQ(conversions(), 4);
}

TEST_P(Output, StandardOutputOnAFullDevice) {
    start(two_sensors());
    write_file(rc(), config());
    child_result r = run_after("exec >/dev/full", {"-a", "-n", "2"});
    EXPECT_EQ(r.status, NOTHING_READ);
    EXPECT_EQ(r.err, "Error writing to standard output: No space left on device\n");
    EXPECT_EQ(conversions(), 4);
}

// A log already past the size limit: each line's write fails and says why,
// where the signal the limit raises would have killed the program.
TEST_P(Output, FileSizeLimit) {
    start(two_sensors());
    write_file(rc(), config());
    const std::string log = dir_.file("temperature.log");
    const std::string before(8192, 'x');
    write_file(log, before);
    child_result r = run_after("ulimit -f 4", {"-a", "-o", "2", "-n", "2", "-l", log});
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, NOTHING_READ);
    EXPECT_EQ(r.err, repeat("Error loging to logfile: File too large\n", 2));
    EXPECT_EQ(read_file(log), before);
}

INSTANTIATE_TEST_SUITE_P(Programs, Output, ::testing::ValuesIn(e2e_programs()), program_name());

}  // namespace
}  // namespace fault

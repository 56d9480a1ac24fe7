// What a run is handed in place of ordinary files and streams: standard
// descriptors that are closed, a pipe whose reader has gone, FIFOs and
// devices where a file is meant. Nothing but the adapter's protocol may reach
// the adapter, no open may hold the run, and output that is lost is a failed
// write, not a success.
#include "fault_support.h"

#include <termios.h>
#undef B0  // the hang-up speed; here B0 is the sensor on the coupler's branch

namespace fault {
namespace {

constexpr int NOTHING_READ = 5;

class Streams : public ::testing::TestWithParam<program_under_test> {
protected:
    void start(const sim::network& net) {
        sim_ = fault_simulator(net, GetParam().adapter);
        ASSERT_TRUE(sim_->ok()) << sim_->error();
    }
    std::vector<std::string> args(std::vector<std::string> more) const {
        more.insert(more.begin(), {GetParam().path, "-s", sim_->device_path(), "-r", "1"});
        return more;
    }
    // The program started by a shell that first does `setup`; the bytes the
    // program sent to the adapter are in host_bytes_ afterwards.
    child_result run_after(const std::string& setup, const std::vector<std::string>& more) {
        std::vector<std::string> argv = {"/bin/sh", "-c", setup + "\nexec \"$0\" \"$@\""};
        for (const std::string& a : args(more)) argv.push_back(a);
        sim_->clear_trace();
        child_result r = testsupport::run_child("/bin/sh", argv, dir_.path(), 20s);
        EXPECT_TRUE(sim_->wait_idle(5s));
        host_bytes_ = sim_->host_bytes();
        return r;
    }
    child_result run(const std::vector<std::string>& more) { return run_after(":", more); }
    int conversions() const {
        return sim_->sensor(S0).conversions_started + sim_->sensor(S1).conversions_started +
               sim_->sensor(B0).conversions_started;
    }
    std::string rc() const { return dir_.file(".thermletrc"); }
    termios line_settings() const {
        termios t{};
        const int fd = open(sim_->device_path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(tcgetattr(fd, &t), 0);
        close(fd);
        return t;
    }

    temp_dir dir_;
    std::unique_ptr<sim::simulator> sim_;
    std::vector<uint8_t> host_bytes_;
};

// Each case runs twice, with the descriptor open and closed: the adapter
// gets the same bytes, whatever the program would have printed, and what
// went nowhere counts as not written.
TEST_P(Streams, AClosedStandardDescriptorTakesNothingToTheAdapter) {
    start(two_sensors());
    const std::string no_stdout = "Error writing to standard output: Bad file descriptor\n";
    const struct {
        const char* name;
        const char* closing;
        std::vector<std::string> args;
        bool crc_fault;  // sensor 0's first scratchpad read fails its CRC
        int status;
        std::string err;  // with the descriptor closed
    } cases[] = {
        {"readings, standard output closed", "exec >&-", {"-q", "-a", "-o", "2"}, false, NOTHING_READ, no_stdout},
        {"CRC messages, standard error closed", "exec 2>&-", {"-q", "-a", "-o", "2"}, true, 0, ""},
        {"banner and discovery, standard output closed", "exec >&-", {"-i"}, false, 0,
         "Wrote .thermletrc\n"},
        {"walk, standard output closed", "exec >&-", {"-w"}, false, NOTHING_READ, no_stdout},
        {"readings, standard input closed", "exec <&-", {"-q", "-a"}, false, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(rc(), config());
        if (c.crc_fault) sim_->corrupt_scratchpad(S0, false);
        const child_result open = run(c.args);
        ASSERT_EQ(open.status, 0) << open.err;
        const std::vector<uint8_t> expected = host_bytes_;
        const std::string written = read_file(rc());

        write_file(rc(), config());
        if (c.crc_fault) sim_->corrupt_scratchpad(S0, false);
        const child_result closed = run_after(c.closing, c.args);
        EXPECT_EQ(closed.status, c.status);
        EXPECT_EQ(closed.err, c.err);
        EXPECT_EQ(host_bytes_, expected);
        EXPECT_EQ(read_file(rc()), written);
    }
}

// Output into a pipe whose reader has gone: the first failed write stops the
// run as a stop signal would, with the coupler branch switched off and the
// line's settings put back, and status 5 (in place of death by SIGPIPE).
TEST_P(Streams, APipeWithoutReaderStopsTheRunCleanly) {
    start(with_coupler());
    write_file(rc(), config(true));
    const termios before = line_settings();
    // A FIFO opened for writing while the shell holds it open for reading,
    // which it then lets go.
    const std::string pipe = dir_.file("pipe");
    ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
    const std::string reader_gone = "exec 3<>pipe; exec >pipe; exec 3<&-";
    for (const char* layout : {"1", "2"}) {
        SCOPED_TRACE(layout);
        sim_->clear_trace();
        const int converted = conversions();
        const child_result r = run_after(reader_gone, {"-q", "-a", "-o", layout, "-n", "50"});
        EXPECT_EQ(r.signal, 0);
        EXPECT_EQ(r.status, NOTHING_READ);
        EXPECT_EQ(r.err, "Error writing to standard output: Broken pipe\n");
        // Layout 1 stops at the first reading's line, layout 2 at the first
        // sample's.
        EXPECT_EQ(conversions() - converted, std::string(layout) == "1" ? 1 : 3);
        EXPECT_FALSE(sim_->coupler(COUPLER).main_on);
        const termios after = line_settings();
        EXPECT_EQ(after.c_cflag, before.c_cflag);
        EXPECT_EQ(cfgetospeed(&after), cfgetospeed(&before));
    }
}

// A walk's listing is its result: lost, the walk ends with 5. Discovery's
// result is its file, which it writes all the same.
TEST_P(Streams, AWalkWhoseListingIsLostEndsWithFive) {
    start(two_sensors());
    write_file(rc(), config());
    const child_result walk = run_after("exec >/dev/full", {"-q", "-w"});
    EXPECT_EQ(walk.status, NOTHING_READ);
    EXPECT_EQ(walk.err, "Error writing to standard output: No space left on device\n");

    const child_result discovery = run_after("exec >/dev/full", {"-q", "-i"});
    EXPECT_EQ(discovery.status, 0);
    std::string expected = discovered_config(sim_->device_path());
    expected.replace(expected.find("READ_TIME 20"), 12, "READ_TIME 1");  // -r 1
    EXPECT_EQ(read_file(rc()), expected);
}

// Files that are not regular ones where the run reads or replaces one are
// refused at once, before the device is opened; a FIFO with no writer no
// longer holds the run in its open, deaf to every signal but SIGKILL.
TEST_P(Streams, FifosAndDevicesWhereAFileIsMeantAreRefused) {
    start(two_sensors());
    write_file(rc(), config());
    ASSERT_EQ(mkfifo(dir_.file("fifo").c_str(), 0600), 0);
    const struct {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"-c", "fifo"}, "Error reading fifo file\nfifo: Not a regular file\n"},
        {{"-c", "/dev/zero"}, "Error reading /dev/zero file\n/dev/zero: Not a regular file\n"},
        {{"--names", "fifo"}, "Error opening names file fifo: Not a regular file\n"},
        {{"--names", "/dev/zero"}, "Error opening names file /dev/zero: Not a regular file\n"},
        {{"--prometheus", "fifo"}, "Error, the --prometheus file fifo exists and is not a regular file\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[1]);
        std::vector<std::string> more = c.args;
        more.insert(more.end(), {"-q", "-a"});
        const child_result r = run(more);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
        EXPECT_LT(r.elapsed, QUICK);
        EXPECT_TRUE(host_bytes_.empty());
    }
    struct stat st {};
    ASSERT_EQ(stat(dir_.file("fifo").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

// A log that is a FIFO: with nobody reading it is a log that cannot be
// opened, reported as any other; with a reader the lines go to it.
TEST_P(Streams, ALogFifoIsWrittenOnlyWhileItHasAReader) {
    start(two_sensors());
    write_file(rc(), config());
    const std::string fifo = dir_.file("log");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const child_result alone = run({"-q", "-a", "-n", "2", "-l", "log"});
    EXPECT_EQ(alone.status, NOTHING_READ);
    // Every reading says it was lost; why, once.
    std::string lost;
    for (int i = 0; i < 4; ++i) lost += "Error opening logfile: log\n";
    EXPECT_EQ(alone.out, lost);
    EXPECT_EQ(alone.err, "log: No such device or address\n");
    EXPECT_LT(alone.elapsed, QUICK);

    const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    const child_result read = run({"-q", "-a", "-o", "%s %.2C", "-l", "log"});
    EXPECT_EQ(read.status, 0);
    EXPECT_EQ(read.out, "");
    char got[64] = {};
    EXPECT_EQ(::read(reader, got, sizeof got - 1), 16);
    EXPECT_STREQ(got, "0 25.06\n1 24.44\n");
    close(reader);
}

INSTANTIATE_TEST_SUITE_P(Programs, Streams, ::testing::ValuesIn(e2e_programs()), program_name());

}  // namespace
}  // namespace fault

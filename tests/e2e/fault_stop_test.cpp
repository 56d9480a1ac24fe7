// A run stopped from outside: SIGINT, SIGTERM or SIGHUP end the wait in
// progress at once, the couplers are switched off, the line's settings put
// back, and the program ends by the same signal; the log never keeps part of
// a sample, whatever signal comes, SIGKILL included.
#include <algorithm>
#include <random>

#include "fault_support.h"

#include <termios.h>
#undef B0  // the hang-up speed; here B0 is the sensor on the coupler's branch

namespace fault {
namespace {

using steady = std::chrono::steady_clock;

// From the signal to the end of the program.
constexpr auto STOP_BOUND = 100ms;

bool same_settings(const termios& a, const termios& b) {
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag &&
           cfgetispeed(&a) == cfgetispeed(&b) && cfgetospeed(&a) == cfgetospeed(&b);
}

struct stopped {
    child_result result;
    std::chrono::milliseconds after_signal;
};

class Stop : public ::testing::TestWithParam<program_under_test> {
protected:
    void start(const sim::network& net) {
        sim_ = fault_simulator(net, GetParam().adapter);
        ASSERT_TRUE(sim_->ok()) << sim_->error();
    }
    std::vector<std::string> args(std::vector<std::string> more) const {
        more.insert(more.begin(), {GetParam().path, "-q", "-s", program_device(GetParam(), *sim_), "-l", log()});
        return program_command(GetParam(), *sim_, more);
    }
    std::unique_ptr<spawned> spawn(const std::vector<std::string>& more) {
        return std::make_unique<spawned>(args(more), dir_.path(), out_.path());
    }
    static stopped stop(spawned& child, int signal_number) {
        const auto sent = steady::now();
        kill(child.pid(), signal_number);
        stopped s;
        s.result = child.finish(5s);
        s.after_signal = std::chrono::duration_cast<std::chrono::milliseconds>(steady::now() - sent);
        return s;
    }
    // A kernel bus master has no line settings: every case sees the same.
    termios line_settings() const {
        termios t{};
        if (!GetParam().serial_line) return t;
        const int fd = open(sim_->device_path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(tcgetattr(fd, &t), 0);
        close(fd);
        return t;
    }
    std::string log() const { return dir_.file("temperature.log"); }
    bool log_exists() const { return access(log().c_str(), F_OK) == 0; }

    temp_dir dir_, out_;
    std::unique_ptr<sim::simulator> sim_;
};

// Sensor 2 hangs on the coupler's main branch: while its conversion is
// awaited the branch is on and the line is the program's.
TEST_P(Stop, DuringAConversionWait) {
    for (int signal_number : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(strsignal(signal_number));
        start(with_coupler());
        write_file(dir_.file(".thermletrc"), config(true));
        std::remove(log().c_str());
        const termios before = line_settings();

        auto child = spawn({"-t", "2", "-r", "10000", "-o", "2"});
        ASSERT_TRUE(wait_until([&] { return sim_->sensor(B0).conversions_started > 0; }, QUICK));
        EXPECT_TRUE(sim_->coupler(COUPLER).main_on);
        if (GetParam().serial_line) {
            EXPECT_FALSE(same_settings(line_settings(), before));
        }

        const stopped s = stop(*child, signal_number);
        EXPECT_EQ(s.result.signal, signal_number);
        EXPECT_LT(s.after_signal, STOP_BOUND);
        EXPECT_EQ(s.result.out + s.result.err, "");
        EXPECT_FALSE(log_exists());  // the unfinished sample is dropped
        ASSERT_TRUE(sim_->wait_idle(5s));
        EXPECT_FALSE(sim_->coupler(COUPLER).main_on);
        EXPECT_FALSE(sim_->coupler(COUPLER).aux_on);
        EXPECT_TRUE(same_settings(line_settings(), before));
    }
}

// An ordinary read on a line at its own pace with twenty couplers in the
// file: the stop switches them all off with one command, not with a select
// and a command for each (35 ms apiece at 9600 baud).
TEST_P(Stop, DuringAnOrdinaryReadWithManyCouplersAtTheLinesPace) {
    sim_ = fault_simulator(with_coupler(), GetParam().adapter, 1, true);
    ASSERT_TRUE(sim_->ok()) << sim_->error();
    std::string text = config(true);
    for (int k = 1; k < 20; ++k) text += "COUPLER " + std::to_string(k) + " " + rom_bytes(sim::rom_make(0x1F, 0x100 + k)) + "\n";
    write_file(dir_.file(".thermletrc"), text);
    auto child = spawn({"-t", "2", "-r", "10000", "-o", "2"});
    ASSERT_TRUE(wait_until([&] { return sim_->sensor(B0).conversions_started > 0; }, 10s));
    EXPECT_TRUE(sim_->coupler(COUPLER).main_on);
    const stopped s = stop(*child, SIGTERM);
    EXPECT_EQ(s.result.signal, SIGTERM);
    EXPECT_LT(s.after_signal, STOP_BOUND);
    ASSERT_TRUE(sim_->wait_idle(5s));
    EXPECT_FALSE(sim_->coupler(COUPLER).main_on);
    EXPECT_FALSE(log_exists());
}

TEST_P(Stop, DuringTheSleepBetweenSamples) {
    start(two_sensors());
    write_file(dir_.file(".thermletrc"), config());
    const termios before = line_settings();
    auto child = spawn({"-a", "-r", "1", "-o", "2", "-n", "3", "-d", "60"});
    ASSERT_TRUE(wait_for_text(
        dir_.path(), log(), [](const std::string& text) { return !text.empty(); }, QUICK));
    const stopped s = stop(*child, SIGTERM);
    EXPECT_EQ(s.result.signal, SIGTERM);
    EXPECT_LT(s.after_signal, STOP_BOUND);
    EXPECT_EQ(read_file(log()), "0\t25.06\t24.44\n");
    EXPECT_TRUE(same_settings(line_settings(), before));
}

// A signal while the program cleans up ends it at once. The adapter is
// silenced first, so that what follows the first signal (the rest of the
// reading, switching the couplers off) waits for answers that do not come:
// the passive adapter's echoes, or, on the DS2480B whose waits are short, a
// failed exchange and a restart for each of forty couplers in the file.
TEST_P(Stop, ASecondSignalEndsTheCleanUpAtOnce) {
    start(with_coupler());
    std::string text = config(true);
    for (int k = 1; k < 40; ++k) {
        text += "COUPLER " + std::to_string(k) + " " + rom_bytes(sim::rom_make(0x1F, 0x100 + k)) + "\n";
    }
    write_file(dir_.file(".thermletrc"), text);
    auto child = spawn({"-t", "2", "-r", "10000", "-o", "2"});
    ASSERT_TRUE(wait_until([&] { return sim_->sensor(B0).conversions_started > 0; }, QUICK));
    // A silent kernel master takes no message onto the bus, which would leave
    // nothing to wait for below: its messages still run, their answers stay away.
    if (GetParam().adapter == sim::adapter_kind::w1)
        sim_->cut_answers_after(0);
    else
        sim_->set_silent(true);
    sim_->clear_trace();
    kill(child->pid(), SIGTERM);
    // The first byte after the wait: the program now waits for its answer.
    ASSERT_TRUE(sim_->wait_host_bytes(1, QUICK));
    const stopped s = stop(*child, SIGINT);
    // Ended by the second signal, not by the first once the clean-up was done.
    EXPECT_EQ(s.result.signal, SIGINT);
    EXPECT_LT(s.after_signal, STOP_BOUND);
    EXPECT_FALSE(log_exists());
}

// Runs stopped at moments nobody chose, each followed by another run on the
// same log: only whole lines, each with the elapsed time and a column per
// sensor.
TEST_P(Stop, StoppedOrKilledAtAnyMomentLeavesWholeSampleLines) {
    start(two_sensors());
    write_file(dir_.file(".thermletrc"), config());
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> moment_ms(5, 250);
    const std::regex sample_line("[0-9]+\t25\\.06\t24\\.44");
    for (int signal_number : {SIGTERM, SIGKILL, SIGTERM, SIGKILL}) {
        auto child = spawn({"-a", "-r", "3", "-o", "2", "-n", "-1"});
        usleep(static_cast<useconds_t>(moment_ms(random)) * 1000);  // the moment itself is the test's choice
        const stopped s = stop(*child, signal_number);
        EXPECT_EQ(s.result.signal, signal_number) << s.result.out << s.result.err;

        const std::vector<std::string> again = args({"-a", "-r", "1", "-o", "2", "-n", "2"});
        child_result after = testsupport::run_child(again[0], again, dir_.path(), 20s);
        EXPECT_EQ(after.status, 0);
        const std::string text = read_file(log());
        ASSERT_TRUE(whole_lines(text, sample_line)) << strsignal(signal_number);
    }
}

// A discovery stopped in the middle of its searches ends by the signal and
// leaves the configuration file as it was, or, stopped after its searches,
// whole: the search it cut short is a failed one, never a shorter network.
TEST_P(Stop, DuringADiscoveryLeavesTheFileAsItWas) {
    // Timing mode: searches at the line's pace, long enough to be cut.
    sim_ = fault_simulator(with_coupler(), GetParam().adapter, 1, true);
    ASSERT_TRUE(sim_->ok()) << sim_->error();
    const std::string rc = dir_.file(".thermletrc");
    // The passive adapter sends a character per time slot; a kernel bus
    // master searches by itself, so fewer bytes go out for the same searches.
    const int per_byte = GetParam().adapter == sim::adapter_kind::passive ? 8 : 1;
    const int divisor = GetParam().adapter == sim::adapter_kind::w1 ? 2 : 1;
    for (int bytes : {30, 60, 90, 120, 150, 180}) {
        bytes /= divisor;
        SCOPED_TRACE(bytes);
        write_file(rc, config(true));
        sim_->clear_trace();
        auto child = spawn({"-i"});
        ASSERT_TRUE(sim_->wait_host_bytes(static_cast<std::size_t>(bytes * per_byte), QUICK));
        const stopped s = stop(*child, SIGTERM);
        EXPECT_EQ(s.result.signal, SIGTERM);
        const std::string after = read_file(rc);
        if (after != config(true)) {
            const std::vector<std::string> got = lines(after);
            auto count = [&got](const std::string& key) {
                return std::count_if(got.begin(), got.end(), [&key](const std::string& l) { return l.rfind(key, 0) == 0; });
            };
            EXPECT_EQ(count("ROM "), 2) << after;
            EXPECT_EQ(count("COUPLER "), 1) << after;
            EXPECT_EQ(count("CROM "), 1) << after;
        }
        ASSERT_TRUE(sim_->wait_idle(5s));
        EXPECT_FALSE(sim_->coupler(COUPLER).main_on);
    }
}

INSTANTIATE_TEST_SUITE_P(Programs, Stop, ::testing::ValuesIn(e2e_programs(true)), program_name());

// The passive program sends a byte's or a block's slots in one write and
// reads their echoes as they come back at the line's pace. A run stopped
// inside such a burst lets the rest of it finish before it lets the line go:
// otherwise the rest goes out at the speed the release puts back, and the
// late echoes meet the next run, whose first reset takes one for its own and
// whose coupler command then fails. Each round stops a reading run at
// another point (most of its time goes in bursts) and starts the next at
// once; the next must switch the coupler on and convert the sensor behind it.
class PassiveStop : public Stop {};

std::vector<program_under_test> passive_program() {
    std::vector<program_under_test> all = e2e_programs();
    std::erase_if(all, [](const program_under_test& p) { return p.adapter != sim::adapter_kind::passive; });
    return all;
}

TEST_P(PassiveStop, TheRunRightAfterOneStoppedInABurstIsAnswered) {
    sim_ = fault_simulator(with_coupler(), GetParam().adapter, 1, true);
    ASSERT_TRUE(sim_->ok()) << sim_->error();
    write_file(dir_.file(".thermletrc"), config(true));
    for (std::size_t round = 0; round < 20; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        sim_->clear_trace();
        auto reading = spawn({"-a", "-r", "1", "-o", "2", "-n", "-1"});
        ASSERT_TRUE(sim_->wait_host_bytes(100 + 37 * round, QUICK));
        EXPECT_EQ(stop(*reading, SIGTERM).result.signal, SIGTERM);

        const int conversions = sim_->sensor(B0).conversions_started;
        auto next = spawn({"-t", "2", "-r", "10000", "-o", "2"});
        EXPECT_TRUE(wait_until([&] { return sim_->sensor(B0).conversions_started > conversions || !next->running(); },
                               QUICK));
        const stopped s = stop(*next, SIGTERM);
        EXPECT_EQ(s.result.signal, SIGTERM) << s.result.out << s.result.err;
        EXPECT_EQ(s.result.out + s.result.err, "");
        std::remove(log().c_str());
    }
}

INSTANTIATE_TEST_SUITE_P(Programs, PassiveStop, ::testing::ValuesIn(passive_program()), program_name());

}  // namespace
}  // namespace fault

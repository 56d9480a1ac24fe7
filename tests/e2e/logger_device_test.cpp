// A logger left running with the adapter behind a /dev/serial/by-id style
// link: pulled out and plugged in again (on the same pseudo-terminal or on
// another one behind the link), or never again; and the device shared with
// other runs while the logger sleeps between samples.
#include <stdlib.h>

#include <filesystem>
#include <iostream>
#include <thread>

#include "fault_support.h"

namespace fault {
namespace {

using testsupport::run_child;
using clock_type = std::chrono::steady_clock;

long ms_since(clock_type::time_point t) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - t).count());
}

// Points the link at target, replacing what it pointed at, as udev does.
void link_to(const std::string& link, const std::string& target) {
    unlink(link.c_str());
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0) << link;
}

// The nanoseconds the process has spent on a CPU so far.
long long cpu_ns(pid_t pid) {
    std::istringstream in(read_file("/proc/" + std::to_string(pid) + "/schedstat"));
    long long ns = -1;
    in >> ns;
    return ns;
}

// Whether one of the process's descriptors is open on path.
bool holds(pid_t pid, const std::string& path) {
    std::error_code ec;
    for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        if (std::filesystem::read_symlink(fd.path(), ec) == path) return true;
    }
    return false;
}

const std::string READ_LINE = "[0-9]+\t25\\.06\t24\\.44";
const std::string NAN_LINE = "[0-9]+\tNaN\tNaN";

class LoggerDevice : public ::testing::TestWithParam<program_under_test> {
protected:
    void SetUp() override { write_file(dir_.file(".thermletrc"), config()); }

    // The adapter plugged in: a simulator at the line's own pace, behind the
    // link unless told otherwise.
    std::unique_ptr<sim::simulator> plug_in(bool linked = true) {
        auto s = fault_simulator(two_sensors(), GetParam().adapter, 1, true);
        EXPECT_TRUE(s->ok()) << s->error();
        if (linked) link_to(link(), s->device_path());
        return s;
    }
    std::unique_ptr<spawned> logger(std::vector<std::string> extra) {
        std::vector<std::string> a = {GetParam().path, "-q", "-s", link(), "-a", "-o", "2", "-l", log()};
        a.insert(a.end(), extra.begin(), extra.end());
        return std::make_unique<spawned>(a, dir_.path(), out_.path());
    }
    // Waits until the log holds n lines, the last of them matching pattern.
    bool wait_lines(std::size_t n, const std::string& pattern, std::chrono::milliseconds deadline = 10s) {
        const std::regex last(pattern);
        return wait_for_text(
            dir_.path(), log(),
            [&](const std::string& text) {
                const auto l = lines(text);
                return l.size() >= n && text.back() == '\n' && std::regex_match(l.back(), last);
            },
            deadline);
    }
    std::size_t line_count() const { return lines(read_file(log())).size(); }
    std::string link() const { return dir_.file("usb-adapter-if00-port0"); }
    std::string log() const { return dir_.file("temperature.log"); }
    std::string lost_line() const {
        return link() + " lost: the line hung up; trying again before each sample\n";
    }

    temp_dir dir_;
    temp_dir out_;
};

// Pulled out for two samples and plugged in again behind the same link: on
// whatever pseudo-terminal comes (mostly the same one), or on another one
// (the old number held by something else meanwhile). The readings are back
// within an interval, the loop said so once each way, and the log holds
// whole lines.
TEST_P(LoggerDevice, AnAdapterPluggedInAgainIsReadWithinAnInterval) {
    for (const bool elsewhere : {false, true}) {
        SCOPED_TRACE(elsewhere ? "another pseudo-terminal" : "the same link");
        std::remove(log().c_str());
        auto adapter = plug_in();
        const std::string first_path = adapter->device_path();
        auto run = logger({"-n", "-1", "-d", "1"});
        ASSERT_TRUE(wait_lines(2, READ_LINE));

        // The link goes first, as a pulled converter's does: the logger,
        // which lets go of the device between samples, could otherwise open
        // the link to a pseudo-terminal number another test has just taken.
        unlink(link().c_str());
        adapter.reset();
        const std::size_t before = line_count();
        ASSERT_TRUE(wait_lines(before + 2, NAN_LINE));
        std::vector<std::unique_ptr<sim::simulator>> elsewhere_holders;
        adapter = plug_in(false);
        while (elsewhere && adapter->device_path() == first_path && elsewhere_holders.size() < 8) {
            elsewhere_holders.push_back(std::move(adapter));
            adapter = plug_in(false);
        }
        link_to(link(), adapter->device_path());
        const auto back = clock_type::now();
        if (elsewhere) {
            EXPECT_NE(adapter->device_path(), first_path);
        }
        const std::size_t gone = line_count();
        ASSERT_TRUE(wait_lines(gone + 1, READ_LINE, 5s)) << read_file(log());
        const long after = ms_since(back);
        std::cout << GetParam().name << (elsewhere ? ", elsewhere" : ", same link") << ": first reading "
                  << after << " ms after the adapter came back\n";
        EXPECT_LT(after, 1000 + 1000);  // one interval, and the sample itself
        EXPECT_TRUE(holds(run->pid(), adapter->device_path()));
        kill(run->pid(), SIGTERM);
        const child_result r = run->finish(10s);

        EXPECT_EQ(r.signal, SIGTERM);
        EXPECT_TRUE(whole_lines(read_file(log()), std::regex(READ_LINE + "|" + NAN_LINE)));
        EXPECT_TRUE(std::regex_match(r.err, std::regex(lost_line() + link() + " is back after [0-9]+ s\n")))
            << r.err;
    }
}

// Never plugged in again: the loop goes on with a NaN line a second, tries
// the device once per sample and costs next to nothing.
TEST_P(LoggerDevice, AnAdapterThatNeverComesBackCostsOneAttemptPerSample) {
    auto adapter = plug_in();
    auto run = logger({"-n", "-1", "-d", "1"});
    ASSERT_TRUE(wait_lines(1, READ_LINE));
    unlink(link().c_str());
    adapter.reset();
    ASSERT_TRUE(wait_lines(line_count() + 1, NAN_LINE));

    const std::size_t from = line_count();
    const long long cpu_from = cpu_ns(run->pid());
    const auto wall_from = clock_type::now();
    ASSERT_TRUE(wait_lines(from + 4, NAN_LINE));
    const long wall_ms = ms_since(wall_from);
    const long long cpu_used = cpu_ns(run->pid()) - cpu_from;
    std::cout << GetParam().name << ": " << cpu_used / 1000 << " us of CPU in " << wall_ms << " ms without a device\n";
    EXPECT_GT(wall_ms, 2500);  // a sample a second, not a spin
    EXPECT_LT(cpu_used, wall_ms * 1000000LL / 100);
    EXPECT_TRUE(run->running());

    kill(run->pid(), SIGTERM);
    const child_result r = run->finish(10s);
    EXPECT_EQ(r.signal, SIGTERM);
    EXPECT_EQ(r.err, lost_line());
}

// The adapter falls silent with the line still there (powered off behind its
// converter): the first sample without any answer gives the device up, each
// later one tries it once (the passive adapter for half a second, not 5 s
// per operation), and the readings come back once it answers again.
TEST_P(LoggerDevice, AnAdapterThatFallsSilentIsTriedOncePerSample) {
    auto adapter = plug_in();
    auto run = logger({"-n", "-1", "-d", "1"});
    ASSERT_TRUE(wait_lines(1, READ_LINE));
    // A sample already under way when the adapter falls silent got answers:
    // it waits for each operation's echo in turn, and the next sample finds
    // the adapter gone.
    adapter->set_silent(true);
    ASSERT_TRUE(wait_lines(line_count() + 1, NAN_LINE, 30s)) << read_file(out_.file("child.err"));
    const std::size_t from = line_count();
    const auto quiet_from = clock_type::now();
    ASSERT_TRUE(wait_lines(from + 2, NAN_LINE));
    const long two_samples = ms_since(quiet_from);
    std::cout << GetParam().name << ": two samples of a silent adapter in " << two_samples << " ms\n";
    EXPECT_LT(two_samples, 2 * (1000 + 500) + 1000);
    adapter->set_silent(false);
    ASSERT_TRUE(wait_lines(line_count() + 1, READ_LINE, 5s)) << read_file(log());

    kill(run->pid(), SIGTERM);
    const child_result r = run->finish(10s);
    EXPECT_EQ(r.signal, SIGTERM);
    EXPECT_TRUE(whole_lines(read_file(log()), std::regex(READ_LINE + "|" + NAN_LINE)));
    // The sample that waited for the first missing echo took longer than -d.
    const std::string LATE =
        "(Warning: delay \\(-d\\) is less than the time needed to read all of the attached sensors\\. It took "
        "[0-9]+ seconds to read the sensors\n)";
    const std::string said = GetParam().adapter == sim::adapter_kind::passive
                                 ? "The adapter on " + link() + " does not answer\n"
                                 : std::string();
    EXPECT_TRUE(std::regex_match(r.err, std::regex(said + LATE + "?" + link() +
                                                   " lost: the adapter does not answer; trying again before each "
                                                   "sample\n" + LATE + "?" + link() +
                                                   " is back after [0-9]+ s\n")))
        << r.err << read_file(log());
}

// A silent adapter on a network with a coupler: the branch's failure is said
// at the loss only, as the loss is, and every later sample on the silent
// passive line is over in one half-second attempt (its line comes that soon
// after the schedule's second), however many sensors it has.
TEST_P(LoggerDevice, ASilentAdapterIsSaidOnceAndEachLaterSampleIsShort) {
    write_file(dir_.file(".thermletrc"), config(true));
    auto adapter = fault_simulator(with_coupler(), GetParam().adapter, 1, true);
    ASSERT_TRUE(adapter->ok()) << adapter->error();
    link_to(link(), adapter->device_path());
    auto run = logger({"-n", "-1", "-d", "1"});
    const std::string read = "[0-9]+\t25\\.06\t24\\.44\t20\\.00", none = "[0-9]+\tNaN\tNaN\tNaN";
    ASSERT_TRUE(wait_lines(1, read));
    const auto first_line = clock_type::now();
    adapter->set_silent(true);
    ASSERT_TRUE(wait_lines(line_count() + 1, none, 30s)) << read_file(out_.file("child.err"));
    // The samples after the loss: each line this long after its second.
    std::vector<long> late_ms;
    for (int k = 0; k < 4; ++k) {
        ASSERT_TRUE(wait_lines(line_count() + 1, none));
        const long since = ms_since(first_line);
        late_ms.push_back(since % 1000 > 900 ? since % 1000 - 1000 : since % 1000);
    }
    kill(run->pid(), SIGTERM);
    const child_result r = run->finish(10s);
    EXPECT_EQ(r.signal, SIGTERM);
    std::cout << GetParam().name << ": lines after the loss at +" << late_ms[0] << ", +" << late_ms[1] << ", +"
              << late_ms[2] << ", +" << late_ms[3] << " ms past the second\n";
    // The DS2480B's attempt is its detection, with its own waits.
    if (GetParam().adapter == sim::adapter_kind::passive) {
        for (long late : late_ms) EXPECT_LT(late, 800);  // a half-second attempt, not the 1.1 s of two
    }
    const auto out = lines(r.out);
    EXPECT_LE(std::count(out.begin(), out.end(), "Setting Switch to Main ON state failed"), 1) << r.out;
    EXPECT_EQ(std::count(out.begin(), out.end(), "Setting Switch to Aux ON state failed"), 0) << r.out;
    EXPECT_NE(r.err.find(link() + " lost: the adapter does not answer; trying again before each sample\n"),
              std::string::npos) << r.err;
}

// A logger at -d 3 lets the device go while it sleeps: a run started then
// takes it at once, one started during the logger's sample waits for it.
// Every run reads everything, one after the other on the line (the trace is
// whole runs, back to back), and the logger's next sample is less than a
// second late. With --wait 0 a run is refused at once, as it always was.
TEST_P(LoggerDevice, RunsBetweenTheLoggersSamplesShareTheDevice) {
    auto adapter = plug_in();
    const std::vector<std::string> one_run = {GetParam().path, "-q", "-s", link(), "-a", "-o", "%s %.4C"};
    adapter->clear_trace();
    ASSERT_EQ(run_child(one_run[0], one_run, dir_.path(), 30s).out, "0 25.0625\n1 24.4375\n");
    ASSERT_TRUE(adapter->wait_idle(5s));
    const std::vector<uint8_t> sample = adapter->host_bytes();
    ASSERT_FALSE(sample.empty());
    // The logger's own sample, device taken afresh: long enough conversions
    // that a run can be started in the middle of one.
    std::vector<std::string> slow = one_run;
    slow.insert(slow.end(), {"-r", "300"});
    const long sample_ms = static_cast<long>(run_child(slow[0], slow, dir_.path(), 30s).elapsed.count());

    adapter->clear_trace();
    auto run = logger({"-r", "300", "-n", "4", "-d", "3"});
    const pid_t logger_pid = run->pid();
    const auto started = clock_type::now();
    std::vector<long> line_at;
    auto next_line = [&] {
        ASSERT_TRUE(wait_lines(line_at.size() + 1, READ_LINE));
        line_at.push_back(ms_since(started));
    };
    next_line();
    // In the logger's sleep.
    const child_result during_sleep = run_child(one_run[0], one_run, dir_.path(), 30s);
    next_line();
    // In the logger's third sample: half its bytes are out.
    ASSERT_TRUE(adapter->wait_host_bytes(3 * sample.size() + sample.size() / 2, 10s));
    const child_result during_sample = run_child(one_run[0], one_run, dir_.path(), 30s);
    next_line();
    std::vector<std::string> refused_args = one_run;
    refused_args.insert(refused_args.end(), {"--wait", "0"});
    ASSERT_TRUE(adapter->wait_host_bytes(5 * sample.size() + sample.size() / 2, 10s));
    const child_result refused = run_child(refused_args[0], refused_args, dir_.path(), 30s);
    next_line();
    const child_result r = run->finish(20s);

    for (const child_result* other : {&during_sleep, &during_sample}) {
        EXPECT_EQ(other->status, 0) << other->err;
        EXPECT_EQ(other->out, "0 25.0625\n1 24.4375\n");
        EXPECT_EQ(other->err, "");
    }
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err, "Error: " + link() + " is in use by process " + std::to_string(logger_pid) + "\n");
    EXPECT_LT(refused.elapsed, QUICK);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");

    ASSERT_TRUE(adapter->wait_idle(5s));
    std::vector<uint8_t> expected;
    for (int runs = 0; runs < 6; ++runs) expected.insert(expected.end(), sample.begin(), sample.end());
    EXPECT_TRUE(adapter->host_bytes() == expected) << "the runs' bytes interleave";

    // The sleep is whole seconds after the sample: 3 s, or 2 when the sample
    // crossed a second of the clock.
    for (std::size_t k = 1; k < line_at.size(); ++k) {
        const long late = line_at[k] - line_at[k - 1] - 3000 - sample_ms;
        std::cout << GetParam().name << ": sample " << k << " " << late << " ms late\n";
        EXPECT_LT(late, 1000) << "sample " << k;
    }
}

// The logger's own sample finds the device in use: it waits up to --wait for
// it and samples late rather than not at all; past the wait the sample is
// NaN and the reason is the process that holds the device. The other
// holder is a process with the device's lock, let go when the test says.
TEST_P(LoggerDevice, TheLoggersSampleWaitsForADeviceInUse) {
    auto adapter = plug_in();
    const std::string device = link();
    temp_dir holder_out;
    auto holder = [&] {
        auto take_lock = [&device] {
            const int fd = open(device.c_str(), O_RDWR | O_NOCTTY);
            // The logger may still be letting the device go after its line.
            if (fd < 0 || !lock_whole_file(fd, F_SETLKW)) return false;
            // Held until killed, without an exec: the exec would close this
            // process's other descriptors on the device (the simulator's), and
            // a POSIX lock goes with the first of them that closes.
            for (;;) pause();
        };
        auto h = std::make_unique<spawned>(std::vector<std::string>{"/bin/sleep", "30"}, dir_.path(),
                                           holder_out.path(), take_lock);
        EXPECT_TRUE(wait_until(
            [&] {
                const int fd = open(device.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
                const bool held = fd >= 0 && lock_holder(fd) == h->pid();
                if (fd >= 0) close(fd);
                return held;
            },
            QUICK));
        return h;
    };
    // Samples due at 0, 4 and 8 s; each lets the device go for the sleep.
    auto run = logger({"-r", "300", "-n", "3", "-d", "4", "--wait", "3"});
    const auto started = clock_type::now();
    ASSERT_TRUE(wait_lines(1, READ_LINE));
    auto first = holder();
    // Let go half a second into the second sample's wait.
    std::this_thread::sleep_until(started + 4500ms);
    first->kill_now();
    first->finish(5s);
    const long let_go = ms_since(started);
    ASSERT_TRUE(wait_lines(2, READ_LINE));
    const long second_line = ms_since(started);
    // Held past the third sample's wait.
    auto second = holder();
    const pid_t second_pid = second->pid();
    ASSERT_TRUE(wait_lines(3, NAN_LINE, 20s)) << read_file(log());
    const long third_line = ms_since(started);
    const child_result r = run->finish(10s);

    EXPECT_GE(second_line, let_go) << "the logger sampled while another process held the device";
    // A sleep of 2 s or more (the device was let go for it), then the whole wait.
    EXPECT_GE(third_line - second_line, 2000 + 3000 - 100);
    EXPECT_EQ(r.status, 0);
    const std::string pid = std::to_string(second_pid);
    EXPECT_EQ(r.err, "Error: " + device + " is in use by process " + pid + "\n" + device +
                         " lost: it is in use by process " + pid + "; trying again before each sample\n");
}

// The device is let go in the sleep with every coupler switched off, as at
// the end of a run: a walk or a discovery started meanwhile must not find the
// branch joined to the main LAN. The next sample switches it on again.
TEST_P(LoggerDevice, TheCouplersAreOffWhileTheDeviceIsLetGo) {
    write_file(dir_.file(".thermletrc"), config(true));
    auto adapter = fault_simulator(with_coupler(), GetParam().adapter, 1, true);
    ASSERT_TRUE(adapter->ok()) << adapter->error();
    link_to(link(), adapter->device_path());
    auto run = logger({"-n", "2", "-d", "3"});
    ASSERT_TRUE(wait_lines(1, "[0-9]+\t25\\.06\t24\\.44\t20\\.00"));
    wait_until([&] { return !holds(run->pid(), adapter->device_path()); }, 5s);
    ASSERT_FALSE(holds(run->pid(), adapter->device_path())) << "the device is held in the sleep";
    EXPECT_FALSE(adapter->coupler(COUPLER).main_on);
    EXPECT_FALSE(adapter->coupler(COUPLER).aux_on);
    ASSERT_TRUE(wait_lines(2, "[0-9]+\t25\\.06\t24\\.44\t20\\.00"));
    const child_result r = run->finish(20s);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(adapter->coupler(COUPLER).main_on);
}

INSTANTIATE_TEST_SUITE_P(Programs, LoggerDevice, ::testing::ValuesIn(e2e_programs()), program_name());

}  // namespace
}  // namespace fault

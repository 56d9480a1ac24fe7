// The serial device as a resource of one program: the lock that keeps a
// second program off it (or waiting for it), a line that hangs up under a
// session leader, a passive line that dies in the middle of a walk, and a
// program started with more descriptors open than a select set holds.
#include <sys/resource.h>

#include <iostream>

#include "fault_support.h"

namespace fault {
namespace {

using testsupport::run_child;

class PortCase : public ::testing::TestWithParam<program_under_test> {
protected:
    void SetUp() override {
        // Timing mode: two programs overlap at the line's own pace.
        sim_ = fault_simulator(two_sensors(), GetParam().adapter, 1, true);
        ASSERT_TRUE(sim_->ok()) << sim_->error();
        write_file(dir_.file(".thermletrc"), config());
    }
    std::vector<std::string> args(std::vector<std::string> extra) const {
        extra.insert(extra.begin(), {GetParam().path, "-q", "-s", sim_->device_path()});
        return extra;
    }
    std::string log() const { return dir_.file("temperature.log"); }

    temp_dir dir_;
    temp_dir out_;
    std::unique_ptr<sim::simulator> sim_;
};

const std::string READINGS = "0 25.0625\n1 24.4375\n";

TEST_P(PortCase, ASecondProgramOnTheDeviceIsRefusedAndSendsNothing) {
    const auto first_args = args({"-a", "-n", "3", "-o", "%s %.4C", "-l", log()});
    sim_->clear_trace();
    spawned first(first_args, dir_.path(), out_.path());
    ASSERT_TRUE(sim_->wait_host_bytes(1, 10s));  // it holds the device
    const pid_t holder = first.pid();
    child_result second = run_child(GetParam().path, args({"-a", "--wait", "0"}), dir_.path(), 10s);
    child_result r = first.finish(30s);

    EXPECT_EQ(second.status, 1);
    EXPECT_EQ(second.out, "");
    EXPECT_EQ(second.err, "Error: " + sim_->device_path() + " is in use by process " +
                              std::to_string(holder) + "\n");
    EXPECT_LT(second.elapsed, QUICK);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out + r.err, "");
    EXPECT_EQ(read_file(log()), READINGS + READINGS + READINGS);

    // Alone, the first run sends exactly what went over the line with both.
    ASSERT_TRUE(sim_->wait_idle(5s));
    const std::size_t together = sim_->host_bytes().size();
    sim_->clear_trace();
    std::remove(log().c_str());
    child_result alone = run_child(GetParam().path, first_args, dir_.path(), 30s);
    EXPECT_EQ(alone.status, 0);
    ASSERT_TRUE(sim_->wait_idle(5s));
    EXPECT_EQ(sim_->host_bytes().size(), together);
}

// A run that finds the device in use waits for it: up to --wait seconds
// (10 by default), then it runs; past the wait it is refused as ever.
TEST_P(PortCase, ARunWaitsForADeviceInUseUpToItsWait) {
    // The holder: two samples of two sensors, 1.5 s of conversion each.
    spawned holder(args({"-a", "-n", "2", "-r", "1500", "-o", "%s %.4C", "-l", log()}), dir_.path(), out_.path());
    ASSERT_TRUE(sim_->wait_host_bytes(1, 10s));
    const pid_t holder_id = holder.pid();
    child_result refused = run_child(GetParam().path, args({"-a", "--wait", "1"}), dir_.path(), 30s);
    child_result waited = run_child(GetParam().path, args({"-a", "-o", "%s %.4C"}), dir_.path(), 30s);
    const child_result r = holder.finish(30s);

    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err, "Error: " + sim_->device_path() + " is in use by process " +
                               std::to_string(holder_id) + "\n");
    EXPECT_GE(refused.elapsed, 1000ms);
    EXPECT_LT(refused.elapsed, 1000ms + QUICK);
    EXPECT_EQ(waited.status, 0) << waited.err;
    EXPECT_EQ(waited.err, "");
    EXPECT_EQ(waited.out, READINGS);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read_file(log()), READINGS + READINGS);
}

// The lock goes with the process: a killed holder leaves the device free.
TEST_P(PortCase, AKilledHolderLeavesTheDeviceFree) {
    spawned holder(args({"-a", "-n", "-1", "-o", "%s %.4C"}), dir_.path(), out_.path());
    ASSERT_TRUE(sim_->wait_host_bytes(1, 10s));
    holder.kill_now();
    EXPECT_EQ(holder.finish(10s).signal, SIGKILL);
    child_result r = run_child(GetParam().path, args({"-a", "-o", "%s %.4C"}), dir_.path(), 30s);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, READINGS);
}

// Started as a session leader (as service managers start programs), the
// program does not take the line as its controlling terminal: when the
// converter is pulled in the middle of a sample it is not killed by SIGHUP
// but reports, ends the run, and keeps the reading it had.
TEST_P(PortCase, AHangUpUnderASessionLeaderEndsTheRunWithTheReadingsSoFar) {
    if (access("/usr/bin/setsid", X_OK) != 0) GTEST_SKIP() << "no setsid(1) here";
    std::vector<std::string> a = args({"-a", "-r", "300", "-o", "%s %.4C", "-l", log()});
    a.insert(a.begin(), "/usr/bin/setsid");
    spawned run(a, dir_.path(), out_.path());
    ASSERT_TRUE(wait_for_text(
        dir_.path(), log(), [](const std::string& text) { return !text.empty(); }, 20s));
    // Sensor 1 has its Convert T: the program is in its 300 ms wait.
    wait_until([&] { return sim_->sensor(S1).conversions_started != 0; }, 10s);
    ASSERT_EQ(sim_->sensor(S1).conversions_started, 1);
    const auto hung_up = std::chrono::steady_clock::now();
    sim_->hang_up();
    child_result r = run.finish(20s);
    const auto after = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - hung_up);
    std::cout << GetParam().name << ": ended " << after.count() << " ms after the hang-up\n";

    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read_file(log()), "0 25.0625\n");
    EXPECT_EQ(r.err, "");
    // The passive stack's next reset finds the line gone in its line
    // setting, which says so, also when an echo it waited for found the
    // hang-up first; the DS2480B stack's failures stay on its error stack.
    if (GetParam().adapter == sim::adapter_kind::passive)
        EXPECT_EQ(r.out, "Reset: Error with tcsetattr 1: Input/output error\n");
    else
        EXPECT_EQ(r.out, "");
    EXPECT_LT(after, QUICK);
}

// The line hangs up while the passive program waits for the echoes of a
// search: the next reset still sets the line up, and says that it failed.
TEST_P(PortCase, AHangUpFoundByAnEchoIsToldByTheNextReset) {
    if (GetParam().adapter != sim::adapter_kind::passive) GTEST_SKIP() << "the passive stack's own message";
    sim_->clear_trace();
    spawned run(args({"-w"}), dir_.path(), out_.path());
    ASSERT_TRUE(sim_->wait_host_bytes(40, 10s));  // in the first search pass
    sim_->hang_up();
    const child_result r = run.finish(20s);
    EXPECT_EQ(r.signal, 0);
    EXPECT_NE(r.out.find("Reset: Error with tcsetattr 1: Input/output error\n"), std::string::npos) << r.out;
    EXPECT_LT(r.elapsed, QUICK);
}

// A parent that leaks descriptors: the device's is far above 1023, where a
// select set has no bit for it.
TEST_P(PortCase, ManyDescriptorsAlreadyOpenAtTheStart) {
    const std::string script =
        "ulimit -n 4096 || exit 98\n"
        "for i in $(seq 3 1102); do eval \"exec $i</dev/null\"; done\n"
        "[ -e /proc/$$/fd/1102 ] || exit 99\n"
        "exec \"$@\"\n";
    std::vector<std::string> a = args({"-a", "-o", "%s %.4C"});
    a.insert(a.begin(), {"/bin/bash", "-c", script, "bash"});
    child_result r = run_child("/bin/bash", a, dir_.path(), 30s);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, READINGS);
}

// On a serial driver that has the setting, low latency is asked for on
// acquiring and the driver's old flags are put back on release.
TEST_P(PortCase, LowLatencyIsAskedForAndTheOldFlagsPutBack) {
    const std::string calls = dir_.file("ioctl.log");
    std::vector<std::string> a = args({"-a", "-o", "%s %.4C"});
    a.insert(a.begin(), {"/usr/bin/env", "LD_PRELOAD=" THERMLET_IOCTL_SHIM, "THERMLET_SHIM_LOG=" + calls,
                         "ASAN_OPTIONS=verify_asan_link_order=0"});
    child_result r = run_child(a[0], a, dir_.path(), 30s);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, READINGS);
    // 0x40 is a flag of the driver's own; 0x2000 is low latency.
    EXPECT_EQ(read_file(calls), "get 40\nset 2040\nget 2040\nset 40\n");
}

INSTANTIATE_TEST_SUITE_P(Programs, PortCase, ::testing::ValuesIn(e2e_programs()), program_name());

// The passive line goes dead during a walk: the slot that gets no echo
// waits its 5 seconds, the rest of its operation does not wait, and each
// later operation tries the silent line for half a second (a walk that
// waited for every slot took minutes, one that waited 5 s per operation up
// to 15 s). Dead in the switch-off pass, or in the listing after its first
// device.
TEST(PassiveDeadLine, AWalkOnALineThatDiesIsOverWithinTenSeconds) {
    sim::options opt;
    opt.adapter = sim::adapter_kind::passive;
    opt.timing = true;
    temp_dir dir, out;
    for (int eighths : {1, 7}) {
        SCOPED_TRACE(std::to_string(eighths) + "/8 of the walk");
        sim::simulator s(two_sensors(), opt);
        ASSERT_TRUE(s.ok()) << s.error();
        const std::vector<std::string> args = {THERMLET_PASSIVE, "-q", "-s", s.device_path(), "-w"};

        child_result clean = run_child(THERMLET_PASSIVE, args, dir.path(), 30s);
        ASSERT_EQ(clean.out, S1_LINE + S0_LINE);
        ASSERT_TRUE(s.wait_idle(5s));
        const std::size_t walk_bytes = s.host_bytes().size();

        s.clear_trace();
        spawned walk(args, dir.path(), out.path());
        ASSERT_TRUE(s.wait_host_bytes(walk_bytes * eighths / 8, 30s));
        s.set_silent(true);
        const auto died = std::chrono::steady_clock::now();
        child_result r = walk.finish(60s);
        const auto after = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - died);
        std::cout << "dead at " << eighths << "/8: walk ended " << after.count() << " ms after the line died\n";

        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.status, 0);
        EXPECT_GE(after, 5000ms - 100ms);  // the one slot waited for in full
        EXPECT_LT(after, 10000ms);
        const std::string cut_short = "Search of " + s.device_path() + " failed: the devices listed may not be all\n";
        if (eighths == 7) {
            // The listing is cut short, and the walk says so after its output.
            EXPECT_EQ(r.out, S1_LINE + "Error 10: Read COM Failed\r\n");
            EXPECT_EQ(r.err, cut_short);
        } else {
            // The listing's reset finds the line silent.
            EXPECT_EQ(r.out.find(S1_LINE), std::string::npos);
            EXPECT_NE(r.err.find("The adapter on " + s.device_path() + " does not answer\n"), std::string::npos);
        }
    }
}

}  // namespace
}  // namespace fault

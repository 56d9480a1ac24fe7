// The configuration file under faults: discovery killed while it writes the
// file, and discovery where the file cannot be replaced. Either way the old
// file stays whole, or the new one stands complete.
#include <sys/inotify.h>
#include <sys/stat.h>

#include "fault_support.h"

namespace fault {
namespace {

// What the directory held before discovery ran: another network's file.
const std::string OLD_CONFIG = "TTY /dev/ttyS9\nREAD_TIME 750\nLOG_TYPE 2\nSENSORS 1\nROM 0 " + rom_bytes(B0) + "\n";

class ConfigFault : public ::testing::TestWithParam<program_under_test> {
protected:
    void SetUp() override {
        sim::options opt;
        opt.adapter = GetParam().adapter;
        opt.conversion_ms = 1;
        sim_ = std::make_unique<sim::simulator>(two_sensors(), opt);
        ASSERT_TRUE(sim_->ok()) << sim_->error();
    }
    // Discovery of two_sensors(), with the settings of the file it replaces
    // but for the read time.
    std::vector<std::string> discovery() const {
        return {GetParam().path, "-q", "-s", sim_->device_path(), "-r", "20", "-o", "1", "-i"};
    }
    std::string new_config() const {
        return "TTY " + sim_->device_path() +
               "\nREAD_TIME 20\nLOG_TYPE 1\nLOG_FORMAT \"%b %d %H:%M:%S Sensor %s C: %.2C F: %.2F\"\nSENSORS 2\nROM 0 " +
               rom_bytes(S1) + "\nROM 1 " + rom_bytes(S0) + "\n";
    }

    temp_dir dir_;
    std::unique_ptr<sim::simulator> sim_;
};

// The file is read first and its LOG_FORMAT is missing, so the one written
// carries the built-in format; the check below fixes that text exactly.
TEST_P(ConfigFault, DiscoveryWritesTheWholeNewFile) {
    write_file(dir_.file(".thermletrc"), OLD_CONFIG);
    child_result r = testsupport::run_child(GetParam().path, discovery(), dir_.path(), 60s);
    EXPECT_EQ(r.status, 0);
    EXPECT_LT(r.elapsed, QUICK);
    EXPECT_EQ(r.out, S1_LINE + S0_LINE + DISCOVERY_SUMMARY);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(read_file(dir_.file(".thermletrc")), new_config());
}

// Killed while the new file is written: the file under the configuration's
// name is the old one or the new one, whole, never a part of either. First
// the writer is held in the fsync of its new file, so the kill lands before
// the rename every time; then killed the moment a new file appears, racing
// the writer wherever it is.
TEST_P(ConfigFault, DiscoveryKilledWhileWritingTheFile) {
    const std::string work = dir_.file("work");
    const std::string output = dir_.file("output");
    ASSERT_EQ(mkdir(work.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(output.c_str(), 0755), 0);
    const std::string rc = work + "/.thermletrc";
    {
        write_file(rc, OLD_CONFIG);
        const std::string held = output + "/held";
        spawned child(held_in_fsync(discovery(), held), work, output);
        ASSERT_TRUE(wait_for_text(output, held, [](const std::string&) { return true; }, 30s))
            << "discovery wrote no new file";
        child.kill_now();
        child_result r = child.finish(QUICK);
        EXPECT_EQ(r.signal, SIGKILL);
        EXPECT_EQ(read_file(rc), OLD_CONFIG);
        std::remove(held.c_str());
    }
    for (int attempt = 0; attempt < 10; ++attempt) {
        write_file(rc, OLD_CONFIG);
        int watch = inotify_init1(IN_CLOEXEC);
        ASSERT_GE(watch, 0);
        ASSERT_GE(inotify_add_watch(watch, work.c_str(), IN_CREATE), 0);
        spawned child(discovery(), work, output);
        pollfd p{watch, POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 30000), 1) << "discovery created no file";
        child.kill_now();
        close(watch);
        child_result r = child.finish(QUICK);
        EXPECT_FALSE(r.timed_out);
        const std::string text = read_file(rc);
        EXPECT_TRUE(text == OLD_CONFIG || text == new_config()) << text;
    }
}

// A filesystem mounted read-only: the old file stays whole. (A directory
// the user may not write, holding the user's own file, has the file written
// in place: the process-level test that switches users shows it.)
TEST_P(ConfigFault, DiscoveryOnAReadOnlyDirectory) {
    std::string work = dir_.file("work");
    small_filesystem fs(work, "64k");
    if (fs.path().empty()) GTEST_SKIP() << "no filesystem of our own can be mounted here";
    write_file(work + "/.thermletrc", OLD_CONFIG);
    ASSERT_TRUE(fs.make_read_only());
    child_result r = testsupport::run_child(GetParam().path, discovery(), work, 60s);
    EXPECT_EQ(r.status, 1);
    EXPECT_LT(r.elapsed, QUICK);
    EXPECT_EQ(r.out, S1_LINE + S0_LINE + DISCOVERY_SUMMARY);
    EXPECT_EQ(r.err, "Error writing .thermletrc: Read-only file system\n");
    EXPECT_EQ(read_file(work + "/.thermletrc"), OLD_CONFIG);
}

INSTANTIATE_TEST_SUITE_P(Programs, ConfigFault, ::testing::ValuesIn(e2e_programs()), program_name());

}  // namespace
}  // namespace fault

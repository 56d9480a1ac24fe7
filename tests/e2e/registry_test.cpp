// Discovery and the walk of the device tree, and the configuration file that
// discovery writes, for each program against the simulated network.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "programs.h"
#include "sim/sim.h"
#include "child.h"
#include "sim_run.h"
#include "example_config.h"

namespace {

using testsupport::child_result;
using testsupport::read_file;
using testsupport::temp_dir;

// Runs a thermometer program as a child process against a simulated 1-Wire network and compares
// its exit status, output streams and configuration file with exact expected text. A test builds a
// device tree, passes it to start, which creates the simulator, and then calls run, which needs
// that simulator for the device path. The simulator and the temporary directory outlive a single
// run, so a second run in the same test meets the file and coupler states the first one left. Ids
// are written as hex text with the family code first, and one that does not parse is recorded as a
// test failure.
sim::rom id(const char* hex) {
    sim::rom r{};
    EXPECT_TRUE(sim::rom_parse(hex, r)) << hex;
    return r;
}

// Sets the id alone; the other fields keep their defaults, and callers attach any branches
// afterwards.
sim::device dev(const char* hex) {
    sim::device d;
    d.id = id(hex);
    return d;
}

// Two sensors and a coupler with one sensor on each branch.
sim::network example_network() {
    // The branches are filled before the coupler goes into main_lan, because the initializer list
    // there takes a copy.
    sim::device coupler = dev("1F1122330000006E");
    coupler.main_branch.push_back(dev("22AABBCC00000012"));
    coupler.aux_branch.push_back(dev("10010203000800B1"));
    sim::network net;
    // The list is deliberately not in search order: 0x28, 0x1F, 0x10 here, but 0x10, 0x28, 0x1F in
    // the expected output. Read from bit 0, 0x1F starts with a 1 and comes last; 0x10 and 0x28
    // first differ at bit 3, where 0x10 has the 0. A program that merely echoed this order would
    // fail.
    net.main_lan = {dev("281234560700001B"), coupler, dev("10496F25000800E1")};
    return net;
}

const char* const BANNER_START = "Thermlet v3.0.0";

// The banner is the front end's: three lines, the first naming the version.
std::string without_banner(const std::string& out) {
    // Searching backwards from position 0 can match only at the very start, so this is a prefix
    // test.
    EXPECT_EQ(out.rfind(BANNER_START, 0), 0u) << out;
    // The first blank line ends the banner, and both its newlines are skipped. Without one the
    // whole text comes back, so the caller's comparison shows what was printed.
    std::size_t end = out.find("\n\n");
    return end == std::string::npos ? out : out.substr(end + 2);
}

// GoogleTest builds a new fixture for each test and parameter, so no configuration file carries
// over from one test to another.
class Registry : public ::testing::TestWithParam<program_under_test> {
protected:
    void start(const sim::network& net) {
        sim_ = testsupport::make_simulator(net, GetParam().adapter, 5);
        // A fatal assertion needs a function returning void, which start is.
        ASSERT_TRUE(sim_->ok()) << sim_->error();
    }
    child_result run(std::vector<std::string> args) {
        // The program path and device go in front, so the test's own options follow them.
        args.insert(args.begin(), {GetParam().path, "-s", program_device(GetParam(), *sim_)});
        // This may change the command line, so the executable is taken from args[0] only
        // afterwards.
        args = program_command(GetParam(), *sim_, args);
        return testsupport::run_child(args[0], args, dir_.path());
    }
    std::string rc() const { return read_file(dir_.file(".thermletrc")); }
    // Asks for the file's status instead of its text, so an empty file still counts as written.
    bool rc_exists() const {
        struct stat st;
        return stat(dir_.file(".thermletrc").c_str(), &st) == 0;
    }
    temp_dir dir_;
    // Null until start is called; run dereferences it.
    std::unique_ptr<sim::simulator> sim_;
};

// The device lines follow the true search order: ids ascend bit by bit from
// bit 0 of the family code, so 0x10 comes before 0x28 and 0x28 before 0x1F.
const char* const WALK_LINES =
    "10496F25000800E1 : DS1820 Temperature Sensor\n"
    "281234560700001B : DS18B20 Temperature Sensor\n"
    "1F1122330000006E : DS2409 MicroLAN Coupler\n";

// The second progress line has three dots for the three main-LAN devices; on the empty bus below
// the same line is blank.
TEST_P(Registry, WalkListsTheTree) {
    start(example_network());
    child_result r = run({"-w"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(without_banner(r.out), std::string("Turning off all DS2409 Couplers\n"
                                                 "...\n"
                                                 "Devices on the Main LAN\n") +
                                         WALK_LINES +
                                         "\n"
                                         "\n"
                                         "Devices on Main Branch of Coupler : 1F1122330000006E\n"
                                         "22AABBCC00000012 : DS1822 Temperature Sensor\n"
                                         "\n"
                                         "Devices on Aux Branch of Coupler : 1F1122330000006E\n"
                                         "10010203000800B1 : DS1820 Temperature Sensor\n");
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(rc_exists());

    // Quiet mode drops the banner, headings, dots and blank lines, leaving the device lines in the
    // same order.
    r = run({"-w", "-q"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, std::string(WALK_LINES) +
                         "22AABBCC00000012 : DS1822 Temperature Sensor\n"
                         "10010203000800B1 : DS1820 Temperature Sensor\n");
}

// Five devices are listed but four are numbered: the coupler takes no ROM number. Numbers run on
// from the main LAN (0 and 1) to the main branch (2) and the aux branch (3).
const char* const DISCOVERY_LINES =
    "10496F25000800E1 : DS1820 Temperature Sensor\n"
    "281234560700001B : DS18B20 Temperature Sensor\n"
    "1F1122330000006E : DS2409 MicroLAN Coupler\n"
    "22AABBCC00000012 : DS1822 Temperature Sensor\n"
    "10010203000800B1 : DS1820 Temperature Sensor\n"
    "ROM #0 : 10496F25000800E1\n"
    "ROM #1 : 281234560700001B\n"
    "ROM #2 : 22AABBCC00000012\n"
    "ROM #3 : 10010203000800B1\n";

// The device path depends on the program and simulator, so the expected file is built per run and
// cannot be a constant.
std::string example_file(const std::string& tty) { return testsupport::example_config_text(tty); }

TEST_P(Registry, DiscoveryFindsTheSensorsAndWritesTheFile) {
    start(example_network());
    // With a log file the sampling loop after discovery prints nothing of its own.
    child_result r = run({"-i", "-l", "/var/log/temperature"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(without_banner(r.out), std::string("Turning off all DS2409 Couplers\n"
                                                 "...\n"
                                                 "Searching the 1-Wire LAN\n") +
                                         DISCOVERY_LINES);
    EXPECT_EQ(r.err, "Wrote .thermletrc\n");
    // The path given with -s must end up in the file.
    EXPECT_EQ(rc(), example_file(program_device(GetParam(), *sim_)));
}

// Quiet mode also silences the "Wrote" message, but the file must be the same as without it.
TEST_P(Registry, QuietDiscoveryPrintsDevicesAndSummaryOnly) {
    start(example_network());
    child_result r = run({"-i", "-q", "-l", "/var/log/temperature"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, DISCOVERY_LINES);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(rc(), example_file(program_device(GetParam(), *sim_)));
}

// The second run loads the first one's file, switches its coupler off and
// rebuilds everything from the bus.
TEST_P(Registry, DiscoveryTwiceGivesTheSameFile) {
    start(example_network());
    // Only this run gets -r, so the 250 in the second file can come only from loading the first.
    // The run is asserted because the rest depends on its file.
    ASSERT_EQ(run({"-i", "-q", "-r", "250"}).status, 0);
    const std::string first = rc();
    child_result r = run({"-i", "-q"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, DISCOVERY_LINES);
    EXPECT_EQ(rc(), first);
    // Equality alone would also hold if both files lacked the read time.
    EXPECT_NE(first.find("READ_TIME 250\n"), std::string::npos);
}

// The parent directory is not created, so opening the file fails. Devices and summary are still
// expected on standard output, since the search itself succeeded.
TEST_P(Registry, AFileThatCannotBeWrittenFailsTheDiscovery) {
    start(example_network());
    const std::string path = dir_.file("missing/thermletrc");
    child_result r = run({"-i", "-q", "-c", path});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, DISCOVERY_LINES);
    EXPECT_EQ(r.err, "Error writing " + path + ": No such file or directory\n");
}

// Finding no sensors is not an error: the status stays 0, and the message goes to standard error.
TEST_P(Registry, EmptyBusFindsNothingAndWritesNothing) {
    start(sim::network{});
    child_result r = run({"-i"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(without_banner(r.out), "Turning off all DS2409 Couplers\n\nSearching the 1-Wire LAN\n");
    EXPECT_EQ(r.err, "No sensors found: .thermletrc was not written\n");
    EXPECT_FALSE(rc_exists());

    r = run({"-w"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(without_banner(r.out), "Turning off all DS2409 Couplers\n\nDevices on the Main LAN\n\n");
}

// Other families are named by the walk and passed over by discovery; a
// coupler on a branch is listed but not followed.
TEST_P(Registry, OnlySensorsAreKept) {
    // The sensor behind the inner coupler must appear in neither output, which shows that a nested
    // coupler is not followed.
    sim::device inner = dev("1F000000000001E7");
    inner.main_branch.push_back(dev("280101010101015A"));
    sim::device coupler = dev("1F1122330000006E");
    coupler.main_branch = {inner, dev("0500000000000197")};
    sim::network net;
    net.main_lan = {coupler, dev("290000000000017D")};
    start(net);

    child_result r = run({"-w", "-q"});
    EXPECT_EQ(r.status, 0);
    // Search order again: 0x29, 0x05 and 0x1F all have bit 0 set, but 0x1F also has bit 1 set and
    // so follows the other on its LAN or branch.
    EXPECT_EQ(r.out,
              "290000000000017D : Unknown Family Code\n"
              "1F1122330000006E : DS2409 MicroLAN Coupler\n"
              "0500000000000197 : DS2405 Addressable Switch\n"
              "1F000000000001E7 : DS2409 MicroLAN Coupler\n");

    r = run({"-i", "-q"});
    EXPECT_EQ(r.status, 0);
    // Discovery prints the main-LAN coupler but omits the switch, the unknown family and the inner
    // coupler. With no sensor kept, no file is written.
    EXPECT_EQ(r.out, "1F1122330000006E : DS2409 MicroLAN Coupler\n");
    EXPECT_FALSE(rc_exists());
}

TEST_P(Registry, TwoCouplersNumberTheirBranchesInTurn) {
    sim::device first = dev("1F1122330000006E");
    first.main_branch.push_back(dev("280101010101015A"));
    first.aux_branch.push_back(dev("2802020202020296"));
    sim::device second = dev("1F000000000001E7");
    second.main_branch.push_back(dev("28030303030303D2"));
    second.aux_branch.push_back(dev("2804040404040417"));
    sim::network net;
    // The coupler listed second becomes number 0: after the shared family code its next byte is
    // 0x00 against 0x11, which differ at bit 0. Its two sensors are therefore numbered first, main
    // branch before aux.
    net.main_lan = {first, second};
    start(net);

    child_result r = run({"-i", "-q"});
    EXPECT_EQ(r.status, 0);
    const std::string out = r.out.substr(r.out.find("ROM #"));
    EXPECT_EQ(out,
              "ROM #0 : 28030303030303D2\n"
              "ROM #1 : 2804040404040417\n"
              "ROM #2 : 280101010101015A\n"
              "ROM #3 : 2802020202020296\n");
    const std::string file = rc();
    // Comparison starts at SENSORS, leaving out the earlier settings. SENSORS counts main-LAN
    // sensors only, hence 0 beside four CROM lines, where the second number is the coupler and the
    // letter its branch.
    EXPECT_EQ(file.substr(file.find("SENSORS")),
              "SENSORS 0\n"
              "COUPLER 0 0x1F 0x00 0x00 0x00 0x00 0x00 0x01 0xE7 \n"
              "COUPLER 1 0x1F 0x11 0x22 0x33 0x00 0x00 0x00 0x6E \n"
              "CROM 0 0 M 0x28 0x03 0x03 0x03 0x03 0x03 0x03 0xD2 \n"
              "CROM 1 0 A 0x28 0x04 0x04 0x04 0x04 0x04 0x04 0x17 \n"
              "CROM 2 1 M 0x28 0x01 0x01 0x01 0x01 0x01 0x01 0x5A \n"
              "CROM 3 1 A 0x28 0x02 0x02 0x02 0x02 0x02 0x02 0x96 \n");
}

TEST_P(Registry, CouplerThatWillNotSwitchOffStopsWalkAndDiscovery) {
    start(example_network());
    // The simulator has to exist first, so this follows start.
    sim_->set_coupler_confirms(id("1F1122330000006E"), false);
    child_result r = run({"-w", "-q"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Setting Coupler to OFF state failed\n");

    r = run({"-i", "-q"});
    // The same refusal gives different statuses: the walk ends with 0, discovery with 1 and no
    // file.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Setting Coupler to OFF state failed\n");
    EXPECT_FALSE(rc_exists());
}

// The couplers a file names are switched off at every end of a run, also
// before the adapter was acquired: that must do no harm.
TEST_P(Registry, CouplersReadButNoAdapterToSwitchThem) {
    if (!GetParam().serial_line) GTEST_SKIP() << "a serial device's path";
    start(example_network());
    testsupport::write_file(dir_.file(".thermletrc"),
                            "COUPLER 0 0x1F 0x11 0x22 0x33 0x00 0x00 0x00 0x6E\n"
                            "CROM 0 0 M 0x22 0xAA 0xBB 0xCC 0x00 0x00 0x00 0x12\n");
    const std::string absent = "/nonexistent/ttyS0";
    // Bypasses run, which would put the simulator's working device on the command line.
    child_result r = testsupport::run_child(GetParam().path, {GetParam().path, "-q", "-a", "-s", absent}, dir_.path());
    EXPECT_EQ(r.status, 4);
    EXPECT_EQ(r.err, "Error, " + absent + " does not exist\n");
    // The simulator must have received nothing, the switch-off at the end of the run included.
    EXPECT_TRUE(sim_->host_bytes().empty());
}

// Without this instantiation the TEST_P bodies would not run; it repeats them for each program in
// the list.
INSTANTIATE_TEST_SUITE_P(Programs, Registry, ::testing::ValuesIn(e2e_programs(true)), program_name());

}  // namespace

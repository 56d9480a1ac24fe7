// Reading sensors: the layouts, the sampling loop, coupler branches, the
// checks of a scratchpad, for each program against the simulated network.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "programs.h"
#include "sim/bus.h"
#include "sim/sim.h"
#include "child.h"

namespace {

using testsupport::child_result;
using testsupport::temp_dir;

sim::rom id(const char* hex) {
    sim::rom r{};
    EXPECT_TRUE(sim::rom_parse(hex, r)) << hex;
    return r;
}

// Sensor numbers 0 to 4 in the configuration below.
const sim::rom DS18B20 = id("281234560700001B");
const sim::rom DS1820 = id("10496F25000800E1");
const sim::rom MAIN_1 = id("22AABBCC00000012");
const sim::rom MAIN_2 = id("2206060606060614");
const sim::rom AUX_1 = id("10010203000800B1");
const sim::rom COUPLER = id("1F1122330000006E");
const sim::rom ABSENT = id("28030303030303D2");

sim::device dev(const sim::rom& r) {
    sim::device d;
    d.id = r;
    return d;
}

sim::network sensors_network() {
    sim::device coupler = dev(COUPLER);
    coupler.main_branch = {dev(MAIN_1), dev(MAIN_2)};
    coupler.aux_branch = {dev(AUX_1)};
    sim::network net;
    net.main_lan = {dev(DS18B20), coupler, dev(DS1820)};
    return net;
}

std::string bytes(const sim::rom& r) {
    std::string out;
    char b[8];
    for (uint8_t v : r) {
        std::snprintf(b, sizeof b, " 0x%02X", v);
        out += b;
    }
    return out;
}

// Main-LAN sensors, then (coupler 0) its main and aux branch sensors.
std::string config(const std::vector<sim::rom>& main_lan, const std::vector<sim::rom>& main_branch = {},
                   const std::vector<sim::rom>& aux_branch = {}) {
    std::string text = "READ_TIME 20\nSENSORS " + std::to_string(main_lan.size()) + "\n";
    for (std::size_t i = 0; i < main_lan.size(); ++i) text += "ROM " + std::to_string(i) + bytes(main_lan[i]) + "\n";
    if (!main_branch.empty() || !aux_branch.empty()) text += "COUPLER 0" + bytes(COUPLER) + "\n";
    for (const sim::rom& r : main_branch) text += "CROM 0 0 M" + bytes(r) + "\n";
    for (const sim::rom& r : aux_branch) text += "CROM 0 0 A" + bytes(r) + "\n";
    return text;
}

const std::string ALL_FIVE = config({DS18B20, DS1820}, {MAIN_1, MAIN_2}, {AUX_1});

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// A layout 2 or 3 line without its elapsed seconds.
std::string columns(const std::string& line) {
    std::size_t tab = line.find('\t');
    EXPECT_GT(tab, 0u) << line;
    EXPECT_EQ(line.find_first_not_of("0123456789"), tab) << line;
    return tab == std::string::npos ? line : line.substr(tab);
}

class Reading : public ::testing::TestWithParam<program_under_test> {
protected:
    void start(const sim::network& net, const std::string& rc) {
        sim::options opt;
        opt.adapter = GetParam().adapter;
        opt.conversion_ms = 5;
        sim_ = std::make_unique<sim::simulator>(net, opt);
        ASSERT_TRUE(sim_->ok()) << sim_->error();
        testsupport::write_file(dir_.file(".thermletrc"), rc);
    }
    child_result run(std::vector<std::string> args) {
        args.insert(args.begin(), {GetParam().path, "-q", "-s", program_device(GetParam(), *sim_)});
        args = program_command(GetParam(), *sim_, args);
        return testsupport::run_child(args[0], args, dir_.path());
    }
    void temperatures(double s0, double s1, double m1, double m2, double a1) {
        sim_->set_temperature(DS18B20, s0);
        sim_->set_temperature(DS1820, s1);
        sim_->set_temperature(MAIN_1, m1);
        sim_->set_temperature(MAIN_2, m2);
        sim_->set_temperature(AUX_1, a1);
    }
    temp_dir dir_;
    std::unique_ptr<sim::simulator> sim_;
};

// The worked examples, one per sensor: DS18B20 25.0625 and -10.0625 (a
// DS1822), DS1820 24.4375 and -24.8125, and 22.125, whose Fahrenheit value
// rounds up in layout 3 but lies below in single precision.
TEST_P(Reading, WorkedExamplesThroughTheLayouts) {
    start(sensors_network(), ALL_FIVE);
    temperatures(25.0625, 24.4375, -10.0625, 22.125, -24.8125);

    child_result r = run({"-a", "-o", "%s %.4C %.6F %R"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out,
              "0 25.0625 77.112503 281234560700001B\n"
              "1 24.4375 75.987503 10496F25000800E1\n"
              "2 -10.0625 13.887500 22AABBCC00000012\n"
              "3 22.1250 71.824997 2206060606060614\n"
              "4 -24.8125 -12.662500 10010203000800B1\n");

    r = run({"-a", "-o", "3"});
    EXPECT_EQ(r.status, 0);
    ASSERT_EQ(lines(r.out).size(), 1u) << r.out;
    EXPECT_EQ(columns(lines(r.out)[0]), "\t77.11\t75.99\t13.89\t71.83\t-12.66");

    r = run({"-a", "-o", "2"});
    ASSERT_EQ(lines(r.out).size(), 1u) << r.out;
    const std::string c = columns(lines(r.out)[0]);
    // 22.125 is halfway between two texts; the formatter picks one.
    EXPECT_TRUE(c == "\t25.06\t24.44\t-10.06\t22.12\t-24.81" || c == "\t25.06\t24.44\t-10.06\t22.13\t-24.81") << c;
}

TEST_P(Reading, SilentSensorGetsNaNInItsColumnWithCrcSixtyThree) {
    start(sensors_network(), config({DS18B20, ABSENT, DS1820}));
    temperatures(25.0625, 24.4375, 0, 0, 0);
    child_result r = run({"-a", "-o", "2", "-n", "2"});
    EXPECT_EQ(r.status, 0);
    std::vector<std::string> out = lines(r.out);
    ASSERT_EQ(out.size(), 2u) << r.out;
    EXPECT_EQ(columns(out[0]), "\t25.06\tNaN\t24.44");
    EXPECT_EQ(columns(out[1]), "\t25.06\tNaN\t24.44");
    std::string line = "CRC Failed. CRC is 63 instead of 0x00\n";
    EXPECT_EQ(r.err, line + line + line + line + line + line);
}

// The loop waits on a whole-second clock: each sample starts at least one
// clock second after the one before, and the last one waits out its second
// too, so three samples cross three second boundaries (more than 2 s) while
// a sample that crosses a boundary by itself may skip its sleep, and two
// stamps may then be equal.
TEST_P(Reading, SamplesComeASecondApart) {
    start(sensors_network(), config({DS18B20}));
    child_result r = run({"-t", "0", "-n", "3", "-d", "1", "-o", "%s %N"});
    EXPECT_EQ(r.status, 0);
    std::vector<std::string> out = lines(r.out);
    ASSERT_EQ(out.size(), 3u) << r.out;
    std::vector<long> stamps;
    for (const std::string& l : out) {
        ASSERT_EQ(l.rfind("0 ", 0), 0u) << l;
        stamps.push_back(std::stol(l.substr(2)));
    }
    EXPECT_LE(stamps[0], stamps[1]);
    EXPECT_LE(stamps[1], stamps[2]);
    EXPECT_GE(stamps[2] - stamps[0], 1);
    EXPECT_LE(stamps[2] - stamps[0], 3);
    EXPECT_GE(r.elapsed.count(), 2000);
    EXPECT_LT(r.elapsed.count(), 5500);
    EXPECT_EQ(sim_->sensor(DS18B20).conversions, 3);
}

TEST_P(Reading, OneSensorThenAllReadsItTwice) {
    start(sensors_network(), config({DS18B20, DS1820}));
    child_result r = run({"-t", "1", "-a", "-o", "%s"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "1\n0\n1\n");
}

TEST_P(Reading, NoSamplesAcquiresAndReleasesOnly) {
    start(sensors_network(), ALL_FIVE);
    child_result r = run({"-a", "-n", "0"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(sim_->host_bytes().empty());
    for (const sim::rom& s : {DS18B20, DS1820, MAIN_1, MAIN_2, AUX_1}) EXPECT_EQ(sim_->sensor(s).conversions_started, 0);
}

TEST_P(Reading, PowerUpValueIsReadAgainOnceThenTaken) {
    start(sensors_network(), ALL_FIVE);
    sim_->set_stuck_at_powerup(DS1820, true);
    child_result r = run({"-t", "1", "-o", "%s %.2C %.2F"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "1 85.00 185.00\n");
    EXPECT_EQ(r.err, "Warning: the read time (-r) of 20 ms is shorter than the 750 ms sensor 1 needs to convert: "
                     "readings may be stale\n");
    EXPECT_EQ(sim_->sensor(DS1820).conversions_started, 2);
}

TEST_P(Reading, VerboseDumpShowsTheFieldsOnlyOnTheConsole) {
    start(sensors_network(), config({DS18B20}));
    sim_->set_temperature(DS18B20, 25.0625);
    const auto s = sim::scratchpad_for(0x28, 25.0625, 12, 0x4B, 0x46);
    std::string rows = "scratchpad[0] = 0xBE\n";
    char line[64];
    for (int i = 0; i < 9; ++i) {
        std::snprintf(line, sizeof line, "scratchpad[%d] = 0x%02X\n", i + 1, s[i]);
        rows += line;
    }
    std::string fields;
    const std::pair<const char*, int> named[] = {{"Temp. LSB", 0}, {"Temp. MSB", 1}, {"TH", 2},
                                                 {"TL", 3},        {"Config Reg.", 4}, {"CRC", 8}};
    for (const auto& [label, at] : named) {
        std::snprintf(line, sizeof line, "  %-14s: 0x%02X\n", label, s[at]);
        fields += line;
    }
    ASSERT_EQ(fields.substr(0, 23), "  Temp. LSB     : 0x91\n");

    child_result r = run({"-v", "-t", "0", "-o", "%s %.2C"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "0 25.06\n" + fields + rows);

    const std::string log = dir_.file("temperature.log");
    r = run({"-v", "-t", "0", "-o", "%s %.2C", "-l", log});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, rows);
    EXPECT_EQ(testsupport::read_file(log), "0 25.06\n");
}

TEST_P(Reading, RefusedOnCommandIsReportedForEveryBranchRead) {
    start(sensors_network(), ALL_FIVE);
    sim_->set_coupler_confirms(COUPLER, false);
    child_result r = run({"-a", "-o", "%s"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out,
              "0\n1\n"
              "Setting Switch to Main ON state failed\n"
              "Setting Switch to Main ON state failed\n"
              "Setting Switch to Aux ON state failed\n");
    for (const sim::rom& s : {MAIN_1, MAIN_2, AUX_1}) EXPECT_EQ(sim_->sensor(s).conversions_started, 0);
}

TEST_P(Reading, BranchSensorsAreReadThroughTheCoupler) {
    start(sensors_network(), ALL_FIVE);
    temperatures(1, 2, 3, 4, 5);
    child_result r = run({"-t", "4", "-a", "-o", "%s %.1C"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "4 5.0\n0 1.0\n1 2.0\n2 3.0\n3 4.0\n4 5.0\n");
    EXPECT_EQ(r.err, "");
    // The couplers known are switched off at the end.
    EXPECT_FALSE(sim_->coupler(COUPLER).main_on);
    EXPECT_FALSE(sim_->coupler(COUPLER).aux_on);
}

// A parasite-powered sensor converts only under the strong pull-up. The
// passive adapter has none: instead of the power-up value the sensor gives
// no reading (no line in layout 1, NaN in its column), and one message per
// run says why; an externally powered sensor beside it reads as usual, also
// when the whole segment converts at once.
TEST_P(Reading, ParasitePoweredSensorNeedsTheStrongPullup) {
    sim::device parasite = dev(DS18B20);
    parasite.parasite = true;
    sim::network net;
    net.main_lan = {parasite, dev(DS1820)};
    start(net, config({DS18B20, DS1820}));
    sim_->set_temperature(DS18B20, 25.0625);
    sim_->set_temperature(DS1820, 24.4375);
    const bool fed = GetParam().strong_pullup;
    const std::string why = "Sensor 0 is parasite-powered: this adapter cannot feed its conversion, no reading\n";

    child_result one = run({"-t", "0", "-o", "%s %.2C"});
    EXPECT_EQ(one.status, fed ? 0 : 5);
    EXPECT_EQ(one.out, fed ? "0 25.06\n" : "");
    EXPECT_EQ(one.err, fed ? "" : why);

    for (bool simultaneous : {false, true}) {
        SCOPED_TRACE(simultaneous ? "--simultaneous" : "one by one");
        std::vector<std::string> args = {"-a", "-o", "2", "-n", "2"};
        if (simultaneous) args.push_back("--simultaneous");
        child_result r = run(args);
        EXPECT_EQ(r.status, 0);
        const std::vector<std::string> got = lines(r.out);
        ASSERT_EQ(got.size(), 2u) << r.out;
        for (const std::string& l : got) EXPECT_EQ(columns(l), fed ? "\t25.06\t24.44" : "\tNaN\t24.44");
        EXPECT_EQ(r.err, fed ? "" : why);
    }
}

TEST_P(Reading, NumberNamingNoSensorIsReportedWithoutBusTraffic) {
    start(sensors_network(), ALL_FIVE);
    child_result r = run({"-t", "5"});
    EXPECT_EQ(r.status, 5);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Sensor 5 does not exist: the sensors are numbered 0 to 4\n");
    for (const sim::rom& s : {DS18B20, DS1820, MAIN_1, MAIN_2, AUX_1}) EXPECT_EQ(sim_->sensor(s).conversions_started, 0);

    r = run({"-t", "-1"});
    EXPECT_EQ(r.err, "Sensor -1 does not exist: the sensors are numbered 0 to 4\n");
}

// A CROM line naming a coupler the file does not have still counts, so the
// read-all range holds a number that names no sensor.
TEST_P(Reading, CromLineWithoutItsCouplerLeavesAnEmptyNumber) {
    start(sensors_network(), config({DS18B20}) + "CROM 1 3 M" + bytes(MAIN_1) + "\n");
    child_result r = run({"-a", "-o", "%s"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "0\n");
    EXPECT_EQ(r.err, "Sensor 1 does not exist: the sensors are numbered 0 to 0\n");
}

TEST_P(Reading, MalformedConfigurationEndsTheRun) {
    start(sensors_network(), "READ_TIME 20\nSENSORS 1\nROM 0 0x28 0x12\n");
    const std::string rc = dir_.file(".thermletrc");
    child_result r = run({"-a", "-c", rc});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error reading " + rc + " file\n" + rc + ":3: ROM needs 8 bytes after its index\n");

    testsupport::write_file(rc, "SENSORS 2000000000\n");
    r = run({"-a", "-c", rc});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "Error reserving memory for 2000000000 sensors\n");
}

INSTANTIATE_TEST_SUITE_P(Programs, Reading, ::testing::ValuesIn(e2e_programs(true)), program_name());

// ---- The DS2480B program's bytes ----

class ReadingDs2480b : public ::testing::Test {
protected:
    void SetUp() override {
        sim::options opt;
        opt.conversion_ms = 5;
        sim_ = std::make_unique<sim::simulator>(sensors_network(), opt);
        ASSERT_TRUE(sim_->ok()) << sim_->error();
        testsupport::write_file(dir_.file(".thermletrc"), ALL_FIVE);
    }
    child_result run(std::vector<std::string> args) {
        args.insert(args.begin(), {THERMLET_DS2480B, "-q", "-s", sim_->device_path(), "-o", "%s"});
        return testsupport::run_child(THERMLET_DS2480B, args, dir_.path());
    }
    // Blocks sent to the coupler with this command byte. Data mode carries
    // the block's bytes as they are (none of these is the escape byte).
    int coupler_commands(uint8_t command) const {
        std::vector<uint8_t> pattern = {0x55};
        pattern.insert(pattern.end(), COUPLER.begin(), COUPLER.end());
        pattern.push_back(command);
        std::vector<uint8_t> host = sim_->host_bytes();
        int n = 0;
        for (auto at = host.begin();
             (at = std::search(at, host.end(), pattern.begin(), pattern.end())) != host.end(); ++at) {
            ++n;
        }
        return n;
    }
    temp_dir dir_;
    std::unique_ptr<sim::simulator> sim_;
};

// Each sample reads 2, 0 to 4: the main branch is switched on before 2 and
// stays on through the main-LAN sensors and 3; the aux branch before 4, and
// so the main branch again at the next sample.
TEST_F(ReadingDs2480b, OnCommandOnlyWhenTheBranchChanges) {
    child_result r = run({"-t", "2", "-a", "-n", "2"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "2\n0\n1\n2\n3\n4\n2\n0\n1\n2\n3\n4\n");
    EXPECT_EQ(coupler_commands(0xA5), 2);
    EXPECT_EQ(coupler_commands(0x33), 2);
    EXPECT_EQ(coupler_commands(0x66), 1);  // switched off at the end
}

TEST_F(ReadingDs2480b, RefusedOnCommandIsSentAgainByTheNextRead) {
    sim_->set_coupler_confirms(COUPLER, false);
    child_result r = run({"-t", "3", "-n", "2"});
    EXPECT_EQ(r.status, 5);  // nothing read
    EXPECT_EQ(coupler_commands(0xA5), 2);
}

}  // namespace

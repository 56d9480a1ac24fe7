// The DS1825, the MAX31850 thermocouple interface (both family 3B) and the
// DS28EA00 (42) beside the older families, on every program: discovery and
// walk, their readings, a broken thermocouple, --resolution on a mixed
// network, --simultaneous ending with the thermocouple's short conversion.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "child.h"
#include "programs.h"
#include "sim/sim.h"
#include "sim_run.h"

namespace {

using namespace std::chrono_literals;
using testsupport::child_result;
using testsupport::temp_dir;

sim::device at(uint8_t family, uint64_t serial, double celsius) {
    sim::device d = testsupport::sensor(family, serial);
    d.temperature.base_c = celsius;
    return d;
}

sim::device ds1825(uint64_t serial, double celsius, int address) {
    sim::device d = at(0x3B, serial, celsius);
    d.address = address;
    return d;
}

sim::device max31850(uint64_t serial, double celsius, double cold, sim::thermocouple_fault fault, int address) {
    sim::device d = at(0x3B, serial, celsius);
    d.thermocouple = true;
    d.cold_junction_c = cold;
    d.fault = fault;
    d.address = address;
    return d;
}

std::string bytes_of(const sim::rom& id) {
    std::string text;
    char b[8];
    for (uint8_t v : id) {
        std::snprintf(b, sizeof b, " 0x%02X", v);
        text += b;
    }
    return text;
}

class Families : public ::testing::TestWithParam<program_under_test> {
protected:
    // The sensors on the main LAN, numbered in this order.
    void start(const std::vector<sim::device>& lan, bool timing = false) {
        sim::network net;
        net.main_lan = lan;
        config_ = "READ_TIME 20\nSENSORS " + std::to_string(lan.size()) + "\n";
        for (std::size_t i = 0; i < lan.size(); ++i) config_ += "ROM " + std::to_string(i) + bytes_of(lan[i].id) + "\n";
        sim_ = testsupport::make_simulator(net, GetParam().adapter, timing ? -1 : 5, timing);
        ASSERT_TRUE(sim_->ok()) << sim_->error();
        testsupport::write_file(rc(), config_);
    }
    child_result run(std::vector<std::string> args) {
        args.insert(args.begin(), {GetParam().path, "-q", "-s", program_device(GetParam(), *sim_)});
        args = program_command(GetParam(), *sim_, args);
        sim_->wait_idle(5s);
        child_result r = testsupport::run_child(args[0], args, dir_.path(), 60s);
        sim_->wait_idle(5s);
        return r;
    }
    std::string rc() const { return dir_.file(".thermletrc"); }
    temp_dir dir_;
    std::unique_ptr<sim::simulator> sim_;
    std::string config_;
};

// One of each family: a DS18B20, a DS1822, a DS1820, a DS1825 at address 5,
// a MAX31850 at address 3 and a DS28EA00.
std::vector<sim::device> one_of_each() {
    return {at(0x28, 0x101, 21.5),
            at(0x22, 0x102, -3.25),
            at(0x10, 0x103, 18.0),
            ds1825(0x104, -10.0625, 5),
            max31850(0x105, 412.75, 23.5625, sim::thermocouple_fault::none, 3),
            at(0x42, 0x106, 36.875)};
}

TEST_P(Families, DiscoveryKeepsThemAndTheWalkNamesThem) {
    const auto lan = one_of_each();
    start(lan);
    const child_result walk = run({"-w"});
    EXPECT_EQ(walk.status, 0) << walk.err;
    for (const auto& [d, name] : std::vector<std::pair<sim::device, std::string>>{
             {lan[3], "DS1825/MAX31850 Temperature Sensor"},
             {lan[4], "DS1825/MAX31850 Temperature Sensor"},
             {lan[5], "DS28EA00 Temperature Sensor"}}) {
        EXPECT_NE(walk.out.find(sim::rom_hex(d.id) + " : " + name + "\n"), std::string::npos) << walk.out;
    }
    EXPECT_EQ(walk.out.find("Unknown Family Code"), std::string::npos) << walk.out;

    const child_result found = run({"-i"});
    EXPECT_EQ(found.status, 0) << found.err;
    const std::string rc_text = testsupport::read_file(rc());
    EXPECT_NE(rc_text.find("SENSORS 6\n"), std::string::npos) << rc_text;
    for (const sim::device& d : lan) {
        EXPECT_NE(rc_text.find(bytes_of(d.id)), std::string::npos) << sim::rom_hex(d.id) << "\n" << rc_text;
        EXPECT_NE(found.out.find(sim::rom_hex(d.id)), std::string::npos) << found.out;
    }
}

TEST_P(Families, EachReadsByItsOwnRule) {
    start(one_of_each());
    const child_result r = run({"-a", "-o", "%s %.4C %R"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    const auto lan = one_of_each();
    const char* expected[] = {"21.5000", "-3.2500", "18.0000", "-10.0625", "412.7500", "36.8750"};
    std::string out;
    for (std::size_t i = 0; i < lan.size(); ++i)
        out += std::to_string(i) + " " + expected[i] + " " + sim::rom_hex(lan[i].id) + "\n";
    EXPECT_EQ(r.out, out);
}

// A broken thermocouple gives no reading, said once while it lasts; the
// textfile shows the fault and the cold junction, which still reads.
TEST_P(Families, AnOpenThermocoupleInALoop) {
    start({at(0x28, 0x201, 20.0), max31850(0x202, 300.0, 24.5, sim::thermocouple_fault::open_circuit, 0)});
    const std::string prom = dir_.file("thermlet.prom");
    const child_result r = run({"-a", "-o", "2", "-n", "3", "-d", "0", "--prometheus", prom});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "Sensor 1: thermocouple open circuit\n");
    int lines = 0;
    for (std::size_t at_line = 0; (at_line = r.out.find("\t20.00\tNaN\n", at_line)) != std::string::npos; ++at_line)
        ++lines;
    EXPECT_EQ(lines, 3) << r.out;
    const std::string text = testsupport::read_file(prom);
    const std::string labels = "sensor=\"1\",rom=\"" + sim::rom_hex(sim::rom_make(0x3B, 0x202)) + "\",name=\"" +
                               sim::rom_hex(sim::rom_make(0x3B, 0x202)) + "\"";
    for (const std::string& line : {
             "thermlet_reading_ok{" + labels + "} 0\n",
             "thermlet_cold_junction_celsius{" + labels + "} 24.5\n",
             "thermlet_sensor_fault{" + labels + ",fault=\"open_circuit\"} 1\n",
             "thermlet_sensor_fault{" + labels + ",fault=\"short_to_gnd\"} 0\n",
             "thermlet_sensor_fault{" + labels + ",fault=\"short_to_vdd\"} 0\n",
         }) {
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
    }
    EXPECT_EQ(text.find("thermlet_temperature_celsius{" + labels), std::string::npos) << text;
    EXPECT_EQ(text.find("thermlet_cold_junction_celsius{sensor=\"0\""), std::string::npos) << text;

    // The verbose dump spells out the cold junction and the fault.
    const child_result v = run({"-t", "1", "-v"});
    EXPECT_NE(v.out.find("  Config Reg.   : 0xF0\n  CRC           : 0x"), std::string::npos) << v.out;
    EXPECT_NE(v.out.find("\n  Cold Junction : 24.5000\n  Fault         : open circuit\nscratchpad[0] = 0xBE\n"),
              std::string::npos)
        << v.out;
}

// Each fault is named as it is; layout 1 writes no line for it.
TEST_P(Families, EachThermocoupleFaultIsNamed) {
    start({max31850(0x301, 100.0, 20.0, sim::thermocouple_fault::open_circuit, 0),
           max31850(0x302, 100.0, 20.0, sim::thermocouple_fault::short_to_gnd, 1),
           max31850(0x303, 100.0, 20.0, sim::thermocouple_fault::short_to_vdd, 2),
           max31850(0x304, 100.0, 20.0, sim::thermocouple_fault::none, 15)});
    const child_result r = run({"-a", "-o", "%s %.2C"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "3 100.00\n");
    EXPECT_EQ(r.err,
              "Sensor 0: thermocouple open circuit\n"
              "Sensor 1: thermocouple short to GND\n"
              "Sensor 2: thermocouple short to VDD\n");
}

// --resolution 10: the DS1825 keeps its address pins, the MAX31850 is left
// alone and said so once, the others are set as before.
TEST_P(Families, ResolutionOnAMixedNetwork) {
    start({at(0x28, 0x401, 20.0), ds1825(0x402, 20.0, 9), max31850(0x403, 150.0, 22.0, sim::thermocouple_fault::none, 6),
           at(0x42, 0x404, 20.0), max31850(0x405, 160.0, 22.0, sim::thermocouple_fault::none, 7)});
    for (int run_number = 0; run_number < 2; ++run_number) {
        SCOPED_TRACE(run_number);
        const child_result r = run({"-a", "--resolution", "10", "-o", "%s %.2C"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "0 20.00\n1 20.00\n2 150.00\n3 20.00\n4 160.00\n");
        EXPECT_EQ(r.err, "Sensor 2 is a MAX31850, which has no resolution setting: it and any other MAX31850 are "
                         "read as always\n");
        for (uint64_t serial : {0x401, 0x402, 0x404}) {
            const sim::sensor_state s = sim_->sensor(sim::rom_make(serial == 0x402 ? 0x3B : serial == 0x404 ? 0x42 : 0x28, serial));
            EXPECT_EQ(s.resolution_bits, 10) << serial;
            EXPECT_EQ(s.eeprom_resolution_bits, 10) << serial;
            EXPECT_EQ(s.scratchpad_writes, 1) << serial;
            EXPECT_EQ(s.eeprom_writes, 1) << serial;
        }
        for (uint64_t serial : {0x403, 0x405}) EXPECT_EQ(sim_->sensor(sim::rom_make(0x3B, serial)).scratchpad_writes, 0);
    }
    // The DS1825's register after the write: 10 bits, its address pins 9 and bit 4 as they were.
    const child_result v = run({"-t", "1", "-v"});
    EXPECT_NE(v.out.find("  Config Reg.   : 0x39\n"), std::string::npos) << v.out;
}

// With --simultaneous the thermocouple interfaces' conversions (100 ms) are
// started first; a network of them alone is read as soon as theirs ends.
TEST_P(Families, SimultaneousEndsWithTheThermocouplesShortConversion) {
    if (!GetParam().sees_conversion_end) GTEST_SKIP() << "this bus master cannot watch a conversion end";
    start({max31850(0x501, 200.0, 21.0, sim::thermocouple_fault::none, 0),
           max31850(0x502, 210.0, 21.0, sim::thermocouple_fault::none, 1)},
          true);
    const child_result r = run({"-a", "--simultaneous", "-r", "2000", "-o", "%s %.2C"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "0 200.00\n1 210.00\n");
    // One 100 ms conversion and the reads, far from the 2 s read time.
    EXPECT_GE(r.elapsed.count(), 100);
    EXPECT_LT(r.elapsed.count(), 1200);
}

// A read time shorter than the conversion reads the power-up value: every
// family that has one says so, naming the sensor, and the reading is logged.
TEST_P(Families, ThePowerUpValueOfAShortReadTimeWarnsForEveryFamily) {
    struct family_case {
        sim::device d;
        std::string out;
    };
    const family_case cases[] = {
        {at(0x28, 0x601, 20.0), "0 85.00\n"},
        {at(0x22, 0x602, 20.0), "0 85.00\n"},
        {at(0x10, 0x603, 20.0), "0 85.00\n"},
        {ds1825(0x604, 20.0, 2), "0 85.00\n"},
        {at(0x42, 0x605, 20.0), "0 85.00\n"},
    };
    for (const family_case& c : cases) {
        SCOPED_TRACE(sim::rom_hex(c.d.id));
        sim::network net;
        net.main_lan = {c.d};
        // The datasheet's conversion times.
        sim_ = testsupport::make_simulator(net, GetParam().adapter, -1);
        ASSERT_TRUE(sim_->ok()) << sim_->error();
        testsupport::write_file(rc(), "SENSORS 1\nROM 0" + bytes_of(c.d.id) + "\n");
        const child_result r = run({"-t", "0", "-r", "20", "-o", "%s %.2C"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, "Warning: the read time (-r) of 20 ms is shorter than the 750 ms sensor 0 needs to "
                         "convert: readings may be stale\n");
    }
}

// A MAX31850 alone on a coupler's aux branch, a 12-bit DS18B20 on its main
// branch: the thermocouple's segment is started first from the first sample
// on, so that the wait, watched on the segment started last while the other
// is switched off, ends with the DS18B20's conversion and not the MAX31850's.
TEST_P(Families, SimultaneousWaitsForTheSlowerSegmentBesideAThermocouple) {
    if (!GetParam().sees_conversion_end) GTEST_SKIP() << "this bus master cannot watch a conversion end";
    sim::device coupler;
    coupler.id = sim::rom_make(0x1F, 0x701);
    coupler.main_branch = {at(0x28, 0x703, 21.0625)};
    coupler.aux_branch = {max31850(0x702, 250.0, 21.0, sim::thermocouple_fault::none, 0)};
    sim::network net;
    net.main_lan = {coupler};
    sim_ = testsupport::make_simulator(net, GetParam().adapter, -1, true);
    ASSERT_TRUE(sim_->ok()) << sim_->error();
    testsupport::write_file(rc(), "SENSORS 0\nCOUPLER 0" + bytes_of(coupler.id) + "\nCROM 0 0 M" +
                                      bytes_of(coupler.main_branch[0].id) + "\nCROM 1 0 A" +
                                      bytes_of(coupler.aux_branch[0].id) + "\n");
    const child_result r = run({"-a", "--simultaneous", "-r", "2000", "-o", "%s %.4C"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "0 21.0625\n1 250.0000\n");
    EXPECT_GE(r.elapsed.count(), 750);
    EXPECT_LT(r.elapsed.count(), 1900);
}

INSTANTIATE_TEST_SUITE_P(Programs, Families, ::testing::ValuesIn(e2e_programs(true)), program_name());

}  // namespace

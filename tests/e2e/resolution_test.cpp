// --resolution: the register set once and kept in EEPROM, a DS1820 left
// alone, the undefined low bits masked, and the conversion wait that follows
// the resolution.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "child.h"
#include "programs.h"
#include "sim/sim.h"
#include "sim_run.h"

namespace {

using testsupport::child_result;
using testsupport::sensor;
using testsupport::temp_dir;

std::string bytes_of(const sim::rom& id) {
    std::string text;
    char b[8];
    for (uint8_t v : id) {
        std::snprintf(b, sizeof b, " 0x%02X", v);
        text += b;
    }
    return text;
}

class Resolution : public ::testing::TestWithParam<program_under_test> {
protected:
    // Main-LAN sensors, then those on the main branch of one coupler.
    void start(const std::vector<sim::device>& lan, const std::vector<sim::device>& branch, bool timing = false) {
        sim::network net;
        net.main_lan = lan;
        std::string config = "READ_TIME 30\nSENSORS " + std::to_string(lan.size()) + "\n";
        for (const sim::device& d : lan) {
            config += "ROM " + std::to_string(ids_.size()) + bytes_of(d.id) + "\n";
            ids_.push_back(d.id);
        }
        if (!branch.empty()) {
            sim::device c;
            c.id = sim::rom_make(0x1F, 0x777);
            c.main_branch = branch;
            net.main_lan.push_back(c);
            config += "COUPLER 0" + bytes_of(c.id) + "\n";
            for (const sim::device& d : branch) {
                config += "CROM " + std::to_string(ids_.size()) + " 0 M" + bytes_of(d.id) + "\n";
                ids_.push_back(d.id);
            }
        }
        sim_ = testsupport::make_simulator(net, GetParam().adapter, timing ? -1 : 5, timing);
        ASSERT_TRUE(sim_->ok()) << sim_->error();
        testsupport::write_file(dir_.file(".thermletrc"), config);
    }
    child_result run(std::vector<std::string> args) {
        args.insert(args.begin(), {GetParam().path, "-q", "-s", sim_->device_path()});
        sim_->wait_idle(std::chrono::seconds(5));
        child_result r = testsupport::run_child(GetParam().path, args, dir_.path());
        sim_->wait_idle(std::chrono::seconds(5));
        return r;
    }
    temp_dir dir_;
    std::unique_ptr<sim::simulator> sim_;
    std::vector<sim::rom> ids_;
};

const std::string DS1820_NOTE =
    "Sensor 2 is a DS1820, which has no resolution setting: it and any other DS1820 are read as always\n";

// The register is written, read back and copied only where it differs: a
// second run, with or without --simultaneous, writes nothing.
TEST_P(Resolution, SetOnceAndKeptWhileADs1820IsLeftAlone) {
    // With --simultaneous the main LAN's registers come with its readings;
    // the branch's parasite-powered sensor is looked at before its conversion.
    start({sensor(0x28, 0x501), sensor(0x22, 0x502), sensor(0x10, 0x504)},
          {sensor(0x28, 0x503, true), sensor(0x28, 0x505)});
    const std::vector<std::vector<std::string>> runs = {
        {"-a", "--resolution", "9", "--simultaneous", "-o", "%s %.4C"},
        {"-a", "--resolution", "9", "-o", "%s %.4C"},
        {"-a", "--resolution", "9", "--simultaneous", "-o", "%s %.4C"},
    };
    for (std::size_t run_number = 0; run_number < runs.size(); ++run_number) {
        SCOPED_TRACE(run_number);
        const child_result r = run(runs[run_number]);
        EXPECT_EQ(r.status, 0);
        std::string err = r.err;
        if (!GetParam().strong_pullup) {
            // Without the pull-up the parasite sensor gives no reading, and says why.
            static const std::regex unfed("Sensor [0-9]+ is parasite-powered: this adapter cannot feed its conversion, no reading\n");
            EXPECT_TRUE(std::regex_search(err, unfed)) << err;
            err = std::regex_replace(err, unfed, "");
        }
        EXPECT_EQ(err, DS1820_NOTE) << "said once a run";
        if (GetParam().strong_pullup) {
            EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 5) << r.out;
        }
        for (std::size_t i = 0; i < ids_.size(); ++i) {
            SCOPED_TRACE(sim::rom_hex(ids_[i]));
            const sim::sensor_state s = sim_->sensor(ids_[i]);
            if (ids_[i][0] == 0x10) {
                EXPECT_EQ(s.scratchpad_writes, 0);
                EXPECT_EQ(s.eeprom_writes, 0);
                continue;
            }
            const bool parasite = i == 3;
            // Without a strong pull-up a parasite-powered sensor cannot copy:
            // its EEPROM still differs at the next run, which writes again.
            const bool copied = GetParam().strong_pullup || !parasite;
            EXPECT_EQ(s.scratchpad_writes, copied ? 1 : static_cast<int>(run_number) + 1);
            EXPECT_EQ(s.resolution_bits, 9);
            EXPECT_EQ(s.eeprom_writes, copied ? 1 : 0);
            EXPECT_EQ(s.eeprom_resolution_bits, copied ? 9 : 12);
        }
    }
}

// The bytes the DS2480B sent as eight single-bit commands with the strong
// pull-up right after the last slot, as a power byte goes out.
std::vector<uint8_t> pulled_up_bytes(const std::vector<sim::trace_event>& trace) {
    std::vector<uint8_t> out;
    int bits = 0, value = 0;
    for (const sim::trace_event& e : trace) {
        if (e.dir != sim::direction::to_adapter) continue;
        const bool bit_command = e.mode == 'C' && (e.byte & 0xE1) == 0x81;
        if (!bit_command) {
            bits = value = 0;
            continue;
        }
        if (e.byte & 0x10) value |= 1 << bits;
        if (++bits == 8) {
            if (e.byte & 0x02) out.push_back(static_cast<uint8_t>(value));
            bits = value = 0;
        }
    }
    return out;
}

// Copy Scratchpad goes out as Convert T does, with the pull-up from the end
// of its last slot: a parasite-powered sensor copies on that supply alone.
TEST_P(Resolution, CopyScratchpadIsSentWithThePullUpAfterItsLastSlot) {
    if (!GetParam().strong_pullup) GTEST_SKIP() << "no strong pull-up on this adapter";
    if (GetParam().adapter != sim::adapter_kind::ds2480b) GTEST_SKIP() << "the DS2480B's bit commands";
    start({sensor(0x28, 0x701, true)}, {});
    sim_->clear_trace();
    const child_result r = run({"-a", "--resolution", "10", "-o", "%s %.4C"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(pulled_up_bytes(sim_->trace()), (std::vector<uint8_t>{0x48, 0x44}));
    EXPECT_EQ(sim_->sensor(ids_[0]).eeprom_writes, 1);
}

// The write landed but its read-back was lost: that run says so and copies
// nothing; the next one finds the EEPROM still at 12 bits after Recall E2,
// although the scratchpad holds 9, and writes and copies then; the one after
// writes nothing. With --simultaneous the recall goes to the segment before
// its conversion, and the reading shows the EEPROM's 12 bits.
TEST_P(Resolution, AWriteWhoseReadBackWasLostIsCopiedByTheNextRun) {
    for (const bool simultaneous : {false, true}) {
        SCOPED_TRACE(simultaneous ? "--simultaneous" : "one by one");
        ids_.clear();
        start({sensor(0x28, 0x801)}, {});
        const sim::rom id = ids_[0];
        sim_->lose_readback(id);
        struct run_case {
            std::string err;
            int scratchpad_writes, eeprom_writes, eeprom_bits;
        };
        const run_case runs[] = {
            {"Sensor 0: its resolution could not be set to 9 bits\n", 1, 0, 12},
            {"", 2, 1, 9},
            {"", 2, 1, 9},
        };
        for (const run_case& c : runs) {
            SCOPED_TRACE(c.scratchpad_writes);
            std::vector<std::string> args = {"-a", "--resolution", "9", "-o", "%s"};
            if (simultaneous) args.push_back("--simultaneous");
            const child_result r = run(args);
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(r.err, c.err);
            const sim::sensor_state s = sim_->sensor(id);
            EXPECT_EQ(s.resolution_bits, 9);
            EXPECT_EQ(s.scratchpad_writes, c.scratchpad_writes);
            EXPECT_EQ(s.eeprom_writes, c.eeprom_writes);
            EXPECT_EQ(s.eeprom_resolution_bits, c.eeprom_bits);
        }
    }
}

// With --simultaneous an externally powered segment is recalled once before
// its conversion, and each sensor's register is checked on its reading: a
// sensor that holds the bits is read once a run, one that differs is read
// again only for the write's read-back. A run without --resolution recalls
// nothing.
TEST_P(Resolution, SimultaneousChecksTheRegisterOnTheReadingAfterOneRecall) {
    start({sensor(0x28, 0x901), sensor(0x22, 0x902), sensor(0x10, 0x903)}, {});
    struct run_case {
        std::vector<std::string> args;
        int recalls, settable_reads;  // per sensor, in this run
        std::string err;
    };
    const run_case runs[] = {
        {{"-a", "--resolution", "9", "--simultaneous"}, 1, 2, "Sensor 2 is a DS1820, which has no resolution setting: "
                                                               "it and any other DS1820 are read as always\n"},
        {{"-a", "--resolution", "9", "--simultaneous"}, 1, 1, "Sensor 2 is a DS1820, which has no resolution setting: "
                                                               "it and any other DS1820 are read as always\n"},
        {{"-a", "--simultaneous"}, 0, 1, ""},
    };
    std::vector<sim::sensor_state> before(ids_.size());
    for (const run_case& c : runs) {
        std::string label;
        for (const auto& a : c.args) label += a + " ";
        SCOPED_TRACE(label);
        for (std::size_t i = 0; i < ids_.size(); ++i) before[i] = sim_->sensor(ids_[i]);
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"-o", "%s"});
        const child_result r = run(args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "0\n1\n2\n");
        for (std::size_t i = 0; i < ids_.size(); ++i) {
            SCOPED_TRACE(sim::rom_hex(ids_[i]));
            const sim::sensor_state s = sim_->sensor(ids_[i]);
            EXPECT_EQ(s.recalls - before[i].recalls, c.recalls);
            EXPECT_EQ(s.scratchpad_reads - before[i].scratchpad_reads, ids_[i][0] == 0x10 ? 1 : c.settable_reads);
            if (ids_[i][0] != 0x10) {
                EXPECT_EQ(s.eeprom_resolution_bits, 9);
            }
        }
    }
}

// At a lower resolution the sensor leaves the undefined bits as an earlier
// conversion left them: they are masked before the temperature is computed.
TEST_P(Resolution, UndefinedLowBitsAreMasked) {
    start({sensor(0x28, 0x601), sensor(0x22, 0x602)}, {sensor(0x28, 0x603)});
    struct reading_case {
        double celsius;
        std::vector<std::string> args;
        std::string out;
    };
    const reading_case cases[] = {
        {25.4375, {"-a"}, "0 25.4375\n1 25.4375\n2 25.4375\n"},
        {20.0, {"-a", "--resolution", "9"}, "0 20.0000\n1 20.0000\n2 20.0000\n"},
        {20.3125, {"-a", "--resolution", "11"}, "0 20.2500\n1 20.2500\n2 20.2500\n"},
        {20.3125, {"-a", "--resolution", "11", "--simultaneous"}, "0 20.2500\n1 20.2500\n2 20.2500\n"},
        // The registers come with the readings: this sample is still at 11 bits.
        {20.3125, {"-a", "--resolution", "12", "--simultaneous"}, "0 20.2500\n1 20.2500\n2 20.2500\n"},
        {20.3125, {"-a"}, "0 20.3125\n1 20.3125\n2 20.3125\n"},
    };
    for (const reading_case& c : cases) {
        std::string label;
        for (const auto& a : c.args) label += a + " ";
        SCOPED_TRACE(label);
        for (const sim::rom& id : ids_) sim_->set_temperature(id, c.celsius);
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"-o", "%s %.4C"});
        const child_result r = run(args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out, c.out);
    }
}

// Timing mode, datasheet conversion times: at 9 bits a sensor is read after
// the datasheet's 93.75 ms instead of the read time; -r still sets the wait,
// and --simultaneous waits once, for the conversion itself, which ends
// before that wait.
TEST_P(Resolution, WaitFollowsTheResolution) {
    start({sensor(0x28, 0x701), sensor(0x22, 0x702), sensor(0x28, 0x703)}, {}, true);
    ASSERT_EQ(run({"-a", "--resolution", "9", "-o", "%s"}).status, 0);  // sets them
    struct wait_case {
        std::vector<std::string> args;
        int at_least_ms, below_ms;
    };
    // The read time of 30 ms is shorter than 93.75 ms, 750 ms is longer.
    const wait_case cases[] = {
        {{"-a", "--resolution", "9"}, 3 * 94, 3 * 500},
        {{"-a", "--resolution", "9", "--simultaneous", "-r", "600"}, 94, 500},
        {{"-a", "--resolution", "9", "-r", "300"}, 3 * 300, 3 * 700},
    };
    for (const wait_case& c : cases) {
        std::string label;
        for (const auto& a : c.args) label += a + " ";
        SCOPED_TRACE(label);
        std::vector<int> before;
        for (const sim::rom& id : ids_) before.push_back(sim_->sensor(id).conversions);
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"-o", "%s"});
        const child_result r = run(args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out, "0\n1\n2\n");
        for (std::size_t i = 0; i < ids_.size(); ++i) EXPECT_EQ(sim_->sensor(ids_[i]).conversions, before[i] + 1);
        EXPECT_GE(r.elapsed.count(), c.at_least_ms);
        EXPECT_LT(r.elapsed.count(), c.below_ms);
    }
}

INSTANTIATE_TEST_SUITE_P(Programs, Resolution, ::testing::ValuesIn(e2e_programs()), program_name());

}  // namespace

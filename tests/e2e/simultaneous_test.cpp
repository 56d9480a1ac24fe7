// --simultaneous: one Convert T per segment, the same lines as the ordinary
// read, failed readings read again on their own, the wait that ends with the
// conversion; and the all-zero scratchpad of a line held low, both ways.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <initializer_list>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "child.h"
#include "example_network.h"
#include "sim_run.h"
#include "programs.h"
#include "sim/sim.h"

namespace {

using testsupport::child_result;
using testsupport::sensor;
using testsupport::temp_dir;

sim::device coupler(uint64_t serial, std::vector<sim::device> main, std::vector<sim::device> aux) {
    sim::device c;
    c.id = sim::rom_make(0x1F, serial);
    c.main_branch = std::move(main);
    c.aux_branch = std::move(aux);
    return c;
}

sim::network example_network() {
    sim::network net;
    EXPECT_TRUE(testsupport::load_example_network(net));
    return net;
}

// Two sensors on the main LAN and two couplers with sensors on both branches.
sim::network two_couplers() {
    sim::network net;
    net.main_lan = {sensor(0x28, 0x101), coupler(0x201, {sensor(0x22, 0x102), sensor(0x28, 0x103)}, {sensor(0x10, 0x104)}),
                    sensor(0x10, 0x105),
                    coupler(0x202, {sensor(0x28, 0x106)}, {sensor(0x22, 0x107), sensor(0x28, 0x108)})};
    return net;
}

bool is_sensor(const sim::device& d) { return d.id[0] == 0x10 || d.id[0] == 0x22 || d.id[0] == 0x28; }

std::string rom_line(const char* head, const sim::rom& id) {
    std::string line = head;
    char b[8];
    for (uint8_t v : id) {
        std::snprintf(b, sizeof b, " 0x%02X", v);
        line += b;
    }
    return line + "\n";
}

// The configuration a discovery would write, in the network's own order;
// `numbered` gets the sensors by sensor number.
std::string config_for(const sim::network& net, int read_time_ms, std::vector<sim::rom>& numbered) {
    numbered.clear();
    std::string lans, couplers, croms;
    int k = 0;
    for (const sim::device& d : net.main_lan) {
        if (is_sensor(d)) {
            lans += rom_line(("ROM " + std::to_string(numbered.size())).c_str(), d.id);
            numbered.push_back(d.id);
        }
    }
    for (const sim::device& d : net.main_lan) {
        if (d.id[0] != 0x1F) continue;
        couplers += rom_line(("COUPLER " + std::to_string(k)).c_str(), d.id);
        for (const auto* branch : {&d.main_branch, &d.aux_branch}) {
            for (const sim::device& s : *branch) {
                if (!is_sensor(s)) continue;
                const std::string head = "CROM " + std::to_string(numbered.size()) + " " + std::to_string(k) +
                                         (branch == &d.main_branch ? " M" : " A");
                croms += rom_line(head.c_str(), s.id);
                numbered.push_back(s.id);
            }
        }
        ++k;
    }
    std::size_t on_lan = 0;
    for (const sim::device& d : net.main_lan) on_lan += is_sensor(d) ? 1 : 0;
    return "READ_TIME " + std::to_string(read_time_ms) + "\nSENSORS " + std::to_string(on_lan) + "\n" + lans +
           couplers + croms;
}

// Segment-wide Convert T commands on the wire: Skip ROM then Convert T as
// bus bytes.
int skip_rom_converts(const std::vector<sim::trace_event>& trace, sim::adapter_kind adapter) {
    int count = 0;
    if (adapter == sim::adapter_kind::ds2480b) {
        // Data mode carries the bus bytes as they are.
        std::vector<const sim::trace_event*> host;
        for (const auto& e : trace)
            if (e.dir == sim::direction::to_adapter) host.push_back(&e);
        for (std::size_t i = 0; i + 1 < host.size(); ++i) {
            if (host[i]->mode == 'D' && host[i]->byte == 0xCC && host[i + 1]->mode == 'D' && host[i + 1]->byte == 0x44)
                ++count;
        }
        return count;
    }
    if (adapter == sim::adapter_kind::w1) {
        // The bytes the master writes, each reset its own event.
        std::vector<uint8_t> after_reset;
        for (const auto& e : trace) {
            if (e.dir != sim::direction::to_adapter) continue;
            if (e.mode == 'X') {
                after_reset.clear();
            } else if (e.mode == 'W') {
                after_reset.push_back(e.byte);
                if (after_reset.size() == 2 && after_reset[0] == 0xCC && after_reset[1] == 0x44) ++count;
            }
        }
        return count;
    }
    // Passive: a reset character, then one slot character per bit.
    std::vector<uint8_t> after_reset;
    int bits = 0;
    uint8_t acc = 0;
    for (const auto& e : trace) {
        if (e.dir != sim::direction::to_adapter) continue;
        if (e.mode == 'R' && (e.byte & 0x0F) == 0) {
            after_reset.clear();
            bits = 0;
            acc = 0;
            continue;
        }
        if (e.mode != 'S') continue;
        acc = static_cast<uint8_t>(acc | ((e.byte & 1) << bits));
        if (++bits < 8) continue;
        after_reset.push_back(acc);
        bits = 0;
        acc = 0;
        if (after_reset.size() == 2 && after_reset[0] == 0xCC && after_reset[1] == 0x44) ++count;
    }
    return count;
}

// The bytes the host put on the bus after each reset, in order.
std::vector<std::vector<uint8_t>> bus_transactions(const std::vector<sim::trace_event>& trace,
                                                   sim::adapter_kind adapter) {
    std::vector<std::vector<uint8_t>> out;
    bool escape = false;  // DS2480B: a data-mode 0xE3 is sent twice
    int bits = 0;
    uint8_t acc = 0;
    for (const auto& e : trace) {
        if (e.dir != sim::direction::to_adapter) continue;
        if (adapter == sim::adapter_kind::w1) {
            // Each reset is an event of its own, then the bytes written.
            if (e.mode == 'X') out.emplace_back();
            else if (e.mode == 'W' && !out.empty()) out.back().push_back(e.byte);
            continue;
        }
        if (adapter == sim::adapter_kind::ds2480b) {
            if (e.mode == 'C') {
                escape = false;
                if ((e.byte & 0xE1) == 0xC1) out.emplace_back();
            } else if (e.mode == 'D' && !out.empty()) {
                if (e.byte == 0xE3 && !escape) {
                    escape = true;
                    continue;
                }
                escape = false;
                out.back().push_back(e.byte);
            }
            continue;
        }
        if (e.mode == 'R' && (e.byte & 0x0F) == 0) {
            out.emplace_back();
            bits = 0;
            acc = 0;
        } else if (e.mode == 'S' && !out.empty()) {
            acc = static_cast<uint8_t>(acc | ((e.byte & 1) << bits));
            if (++bits < 8) continue;
            out.back().push_back(acc);
            bits = 0;
            acc = 0;
        }
    }
    return out;
}

bool starts_with(const std::vector<uint8_t>& t, std::initializer_list<uint8_t> head) {
    return t.size() >= head.size() && std::equal(head.begin(), head.end(), t.begin());
}

bool is_read_scratchpad(const std::vector<uint8_t>& t) { return t.size() >= 10 && t[0] == 0x55 && t[9] == 0xBE; }

class Simultaneous : public ::testing::TestWithParam<program_under_test> {
protected:
    // Fixed temperatures, a different one per sensor number, and the
    // configuration of the network.
    void start(const sim::network& net, bool timing = false, int read_time_ms = 20) {
        sim_ = testsupport::make_simulator(net, GetParam().adapter, timing ? -1 : 5, timing);
        ASSERT_TRUE(sim_->ok()) << sim_->error();
        testsupport::write_file(dir_.file(".thermletrc"), config_for(net, read_time_ms, sensors_));
        for (std::size_t i = 0; i < sensors_.size(); ++i) sim_->set_temperature(sensors_[i], -12.5 + 7.0625 * i);
    }
    child_result run(std::vector<std::string> args) {
        args.insert(args.begin(), {GetParam().path, "-q", "-s", program_device(GetParam(), *sim_)});
        args = program_command(GetParam(), *sim_, args);
        sim_->wait_idle(std::chrono::seconds(5));
        sim_->clear_trace();
        child_result r = testsupport::run_child(args[0], args, dir_.path());
        sim_->wait_idle(std::chrono::seconds(5));
        return r;
    }
    std::map<sim::rom, int> conversions_started() const {
        std::map<sim::rom, int> out;
        for (const sim::rom& s : sensors_) out[s] = sim_->sensor(s).conversions_started;
        return out;
    }
    temp_dir dir_;
    std::unique_ptr<sim::simulator> sim_;
    std::vector<sim::rom> sensors_;
};

TEST_P(Simultaneous, SameLinesAsTheOrdinaryReadWithOneConvertPerSegment) {
    struct network_case {
        const char* name;
        sim::network net;
        int segments;
    };
    const network_case networks[] = {{"example network", example_network(), 3}, {"two couplers", two_couplers(), 5}};
    const std::vector<std::vector<std::string>> outputs = {
        {"-a", "-o", "%s %.4C %.6F %R"},
        {"-a", "-o", "2"},
        {"-a", "-o", "3"},
        {"-t", "3", "-a", "-o", "%s %.4C %R"},
    };
    for (const network_case& n : networks) {
        SCOPED_TRACE(n.name);
        start(n.net);
        for (const auto& args : outputs) {
            SCOPED_TRACE(args[1] == "3" ? "-t 3 -a" : "-o " + args.back());
            child_result ordinary = run(args);
            EXPECT_EQ(skip_rom_converts(sim_->trace(), GetParam().adapter), 0);
            std::vector<std::string> with = args;
            with.push_back("--simultaneous");
            child_result simultaneous = run(with);
            EXPECT_EQ(skip_rom_converts(sim_->trace(), GetParam().adapter), n.segments);
            EXPECT_EQ(simultaneous.status, 0);
            EXPECT_EQ(simultaneous.err, "");
            EXPECT_EQ(ordinary.err, "");
            EXPECT_EQ(simultaneous.out, ordinary.out);
            EXPECT_EQ(std::count(ordinary.out.begin(), ordinary.out.end(), '\n'),
                      args[0] == "-t" ? static_cast<long>(sensors_.size()) + 1
                      : args[2].size() == 1 ? 1
                                            : static_cast<long>(sensors_.size()))
                << ordinary.out;
        }
    }
}

// Sensor 3 of the two-coupler network: the second on the first coupler's main branch.
constexpr int FAULTY = 3;

TEST_P(Simultaneous, FailedCrcIsReadAgainOnItsOwn) {
    start(two_couplers());
    const sim::rom faulty = sensors_[FAULTY];
    const std::vector<std::string> args = {"-a", "--simultaneous", "-o", "%s %.4C"};
    const auto before_clean = conversions_started();
    const child_result clean = run(args);
    const auto after_clean = conversions_started();
    sim_->corrupt_scratchpad(faulty, false);
    const child_result r = run(args);
    const auto after = conversions_started();
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, clean.out);
    EXPECT_TRUE(std::regex_match(r.err, std::regex("CRC Failed\\. CRC is [0-9A-F]{2} instead of 0x00\n"))) << r.err;
    for (const sim::rom& s : sensors_) {
        SCOPED_TRACE(sim::rom_hex(s));
        const int clean_count = after_clean.at(s) - before_clean.at(s);
        EXPECT_EQ(after.at(s) - after_clean.at(s), clean_count + (s == faulty ? 1 : 0))
            << "its own Convert T after the segment's";
    }
}

// The line held low from the scratchpad read on: nine zero bytes, whose CRC8
// is 0, are a failed attempt and never a reading of 0.00.
TEST_P(Simultaneous, AllZeroScratchpadIsAFailedAttempt) {
    start(two_couplers());
    const std::string zeros = "Sensor " + std::to_string(FAULTY) +
                              ": the scratchpad reads all zeros: is the line shorted?\n";
    const std::vector<std::string> format = {"-a", "-o", "%s %.4C"};
    const child_result clean = run(format);
    ASSERT_EQ(clean.err, "");
    const std::size_t at = clean.out.find("\n" + std::to_string(FAULTY) + " ");
    ASSERT_NE(at, std::string::npos) << clean.out;
    const std::string without_faulty = clean.out.substr(0, at) + clean.out.substr(clean.out.find('\n', at + 1));
    struct fault_case {
        const char* name;
        bool simultaneous;
        bool always;
        std::string out, err;
    };
    const fault_case cases[] = {
        {"ordinary, once", false, false, clean.out, zeros},
        {"simultaneous, once", true, false, clean.out, zeros},
        {"ordinary, always", false, true, without_faulty, zeros + zeros + zeros},
        {"simultaneous, always: the pass, then three attempts", true, true, without_faulty,
         zeros + zeros + zeros + zeros},
    };
    for (const fault_case& c : cases) {
        SCOPED_TRACE(c.name);
        sim_->hold_line_low(sensors_[FAULTY], c.always);
        std::vector<std::string> args = format;
        if (c.simultaneous) args.push_back("--simultaneous");
        const child_result r = run(args);
        sim_->clear_corruption(sensors_[FAULTY]);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
    }
}

// Timing mode, datasheet conversion times (750 ms at 12 bits), a read time
// well above them: an all-external segment is read once its sensors are
// done; one parasite-powered sensor makes the program hold the pull-up for
// the whole read time.
TEST_P(Simultaneous, WaitEndsWithTheConversionUnlessOneSensorIsParasitePowered) {
    constexpr int READ_TIME_MS = 2000;
    constexpr int CONVERSION_MS = 750;
    for (const bool parasite : {false, true}) {
        SCOPED_TRACE(parasite ? "one parasite-powered sensor" : "all externally powered");
        // thermlet_w1 refuses to read a parasite-powered sensor: its own case.
        if (parasite && !GetParam().serial_line) continue;
        sim::network net;
        net.main_lan = {sensor(0x28, 0x301), sensor(0x28, 0x302, parasite), sensor(0x22, 0x303)};
        start(net, true, READ_TIME_MS);
        const child_result r = run({"-a", "--simultaneous", "-o", "%s %.4C"});
        EXPECT_EQ(r.status, 0);
        const bool unfed = parasite && !GetParam().strong_pullup;
        EXPECT_EQ(r.err, unfed ? "Sensor 1 is parasite-powered: this adapter cannot feed its conversion, no reading\n" : "");
        for (int i = 0; i < 3; ++i) {
            SCOPED_TRACE(i);
            const sim::sensor_state s = sim_->sensor(sensors_[static_cast<std::size_t>(i)]);
            EXPECT_EQ(s.conversions_started, 1);
            if (parasite && !GetParam().strong_pullup && i == 1) continue;  // never fed, as when read alone
            EXPECT_EQ(s.conversions, 1);
        }
        if (parasite) {
            EXPECT_GE(r.elapsed.count(), READ_TIME_MS);
            if (GetParam().strong_pullup) {
                EXPECT_TRUE(sim_->sensor(sensors_[1]).last_pullup_held);
            }
        } else {
            EXPECT_EQ(r.out, "0 -12.5000\n1 -5.4375\n2 1.6250\n");
            EXPECT_GE(r.elapsed.count(), CONVERSION_MS);
            if (GetParam().sees_conversion_end) {
                // Short of the whole read time, with room for a loaded machine.
                EXPECT_LT(r.elapsed.count(), READ_TIME_MS - 250) << "the wait ended with the conversion";
            } else {
                EXPECT_GE(r.elapsed.count(), READ_TIME_MS) << "no end seen: the whole read time";
            }
        }
    }
}

// Every segment's Convert T goes out before the first scratchpad is read,
// and the readings stay those of the ordinary read; at the end one Skip ROM
// + All Lines Off switches every coupler off instead of one command each.
TEST_P(Simultaneous, StartsEverySegmentBeforeTheFirstReadAndStopsWithOneAllLinesOff) {
    const sim::network net = two_couplers();
    start(net);
    std::vector<sim::rom> couplers;
    for (const sim::device& d : net.main_lan)
        if (d.id[0] == 0x1F) couplers.push_back(d.id);
    auto lines_off_each = [&](const std::vector<std::vector<uint8_t>>& ts) {
        int count = 0;
        for (const auto& t : ts)
            for (const sim::rom& c : couplers)
                if (t.size() >= 10 && t[0] == 0x55 && std::equal(c.begin(), c.end(), t.begin() + 1) && t[9] == 0x66)
                    ++count;
        return count;
    };
    const child_result ordinary = run({"-a", "-o", "%s %.4C"});
    const auto ordinary_bus = bus_transactions(sim_->trace(), GetParam().adapter);
    EXPECT_EQ(lines_off_each(ordinary_bus), 2) << "one All Lines Off per coupler";

    const child_result r = run({"-a", "--simultaneous", "-o", "%s %.4C"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, ordinary.out);
    const auto bus = bus_transactions(sim_->trace(), GetParam().adapter);
    const auto first_read = std::find_if(bus.begin(), bus.end(), is_read_scratchpad);
    ASSERT_NE(first_read, bus.end());
    EXPECT_EQ(std::count_if(bus.begin(), first_read, [](const auto& t) { return starts_with(t, {0xCC, 0x44}); }), 5);
    EXPECT_EQ(std::count_if(first_read, bus.end(), [](const auto& t) { return starts_with(t, {0xCC, 0x44}); }), 0);
    ASSERT_FALSE(bus.empty());
    EXPECT_EQ(bus.back(), (std::vector<uint8_t>{0xCC, 0x66, 0xFF}));
    EXPECT_EQ(lines_off_each(bus), 0);
    for (const sim::rom& c : couplers) {
        EXPECT_FALSE(sim_->coupler(c).main_on);
        EXPECT_FALSE(sim_->coupler(c).aux_on);
    }
}

// A parasite-powered sensor on a branch: its segment is converted under the
// pull-up while it stays switched on, after the others were started; every
// other segment keeps its conversion while switched off.
TEST_P(Simultaneous, ParasiteBranchIsConvertedWhileSwitchedOn) {
    sim::network net;
    net.main_lan = {sensor(0x28, 0x401),
                    coupler(0x411, {sensor(0x28, 0x402), sensor(0x22, 0x403)}, {sensor(0x28, 0x404, true), sensor(0x28, 0x405)}),
                    coupler(0x412, {sensor(0x10, 0x406)}, {sensor(0x22, 0x407)})};
    start(net);
    const child_result ordinary = run({"-a", "-o", "%s %.4C"});
    const auto before = conversions_started();
    std::map<sim::rom, int> done_before;
    for (const sim::rom& s : sensors_) done_before[s] = sim_->sensor(s).conversions;
    const child_result r = run({"-a", "--simultaneous", "-o", "%s %.4C"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, ordinary.err);
    EXPECT_EQ(r.out, ordinary.out);
    const sim::rom parasite = sensors_[3];
    if (GetParam().strong_pullup) {
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 7);
        EXPECT_EQ(sim_->sensor(parasite).conversions, done_before[parasite] + 1);
        EXPECT_TRUE(sim_->sensor(parasite).last_pullup_held);
    }
    const auto bus = bus_transactions(sim_->trace(), GetParam().adapter);
    // The parasite segment's Convert T goes with the pull-up: on the DS2480B
    // as single bits after a Skip ROM block of its own. A kernel bus master
    // gets the Skip ROM again with the byte that follows it, in one message.
    const bool w1 = GetParam().adapter == sim::adapter_kind::w1;
    EXPECT_EQ(std::count_if(bus.begin(), bus.end(),
                            [w1](const auto& t) {
                                return starts_with(t, {0xCC, 0x44}) || (!w1 && t == std::vector<uint8_t>{0xCC});
                            }),
              5);
    // Only the parasite's own segment goes that way: its branch is off again
    // before the next segment's power check. (Without the pull-up the
    // Convert T follows the Skip ROM in the same slots.)
    if (GetParam().strong_pullup) {
        EXPECT_EQ(std::count(bus.begin(), bus.end(), std::vector<uint8_t>{0xCC}), 1);
    }
    // A branch sensor hears one Convert T; the main LAN's hears every
    // segment's, as each branch is joined to it.
    for (const sim::rom& s : sensors_) {
        SCOPED_TRACE(sim::rom_hex(s));
        if (s == sensors_[0]) {
            EXPECT_GT(sim_->sensor(s).conversions_started, before.at(s));
        } else {
            EXPECT_EQ(sim_->sensor(s).conversions_started, before.at(s) + 1);
        }
        if (s != parasite) {
            EXPECT_GT(sim_->sensor(s).conversions, done_before[s]);
        }
    }
}

// The segments go in the order of their waits: in the second sample, once
// the register is seen at 9 bits, the branch's DS1820 (the read time, 20 ms)
// before the main LAN's sensor (94 ms). The main LAN's Convert T goes out
// with every branch off, so the branch's sensor converts once a sample; and
// after a parasite-powered segment checked last the wait is not ended by
// polls, which would read only the main LAN.
TEST_P(Simultaneous, EachSegmentIsStartedAloneAndNotPolledAfterAParasiteOne) {
    const struct {
        const char* what;
        sim::network net;
        std::vector<std::string> args;
        int samples;
    } cases[] = {
        {"the main LAN after a branch",
         sim::network{{sensor(0x28, 0x801), coupler(0x811, {sensor(0x10, 0x802)}, {})}},
         {"-a", "--simultaneous", "--resolution", "9", "-n", "2", "-d", "0", "-o", "%s %.4C"}, 2},
        {"a parasite branch checked last",
         sim::network{{coupler(0x821, {sensor(0x28, 0x803)}, {}), coupler(0x822, {sensor(0x28, 0x804, true)}, {})}},
         {"-a", "--simultaneous", "-o", "%s %.4C"}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        sensors_.clear();
        start(c.net);
        ASSERT_EQ(run(c.args).status, 0);  // the registers settled
        const auto before = conversions_started();
        const child_result r = run(c.args);
        EXPECT_EQ(r.status, 0);
        for (const sim::rom& s : sensors_) {
            // A main-LAN sensor hears every segment's Convert T.
            if (std::any_of(c.net.main_lan.begin(), c.net.main_lan.end(), [&](const auto& d) { return d.id == s; }))
                continue;
            EXPECT_EQ(sim_->sensor(s).conversions_started, before.at(s) + c.samples) << sim::rom_hex(s);
        }
        // All Lines Off is its command and one read slot, never more slots.
        for (const auto& t : bus_transactions(sim_->trace(), GetParam().adapter)) {
            if (starts_with(t, {0xCC, 0x66})) {
                EXPECT_EQ(t, (std::vector<uint8_t>{0xCC, 0x66, 0xFF}));
            }
        }
    }
}

// Timing mode, datasheet conversion times: the five segments of the
// two-coupler network cost one conversion together, not one each.
TEST_P(Simultaneous, OneWaitForEverySegment) {
    constexpr int CONVERSION_MS = 750;
    constexpr int READ_TIME_MS = 2000;
    start(two_couplers(), true, READ_TIME_MS);
    const child_result r = run({"-a", "--simultaneous", "-o", "%s %.4C"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), static_cast<long>(sensors_.size()));
    for (const sim::rom& s : sensors_) EXPECT_GE(sim_->sensor(s).conversions, 1) << sim::rom_hex(s);
    EXPECT_GE(r.elapsed.count(), CONVERSION_MS);
    // A program that cannot see the end waits the read time, once. Five
    // waits would take five times as long before any line time; the line
    // time itself (most of a second slot by slot on the passive line, more on
    // a loaded machine) is left out of the bound.
    const int wait = GetParam().sees_conversion_end ? CONVERSION_MS : READ_TIME_MS;
    EXPECT_LT(r.elapsed.count(), 5 * wait) << "one wait and the line time, not five";
}

INSTANTIATE_TEST_SUITE_P(Programs, Simultaneous, ::testing::ValuesIn(e2e_programs(true)), program_name());

}  // namespace

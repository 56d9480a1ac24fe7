// Bad hardware: each program against an adapter, a bus or devices that fail,
// with the exit status, the exact messages, the files left behind and the
// time the run took, which the adapter's time-outs bound.
#include <thread>

#include "fault_support.h"

namespace fault {
namespace {

// The passive adapter waits 5 s for an echo that does not come.
constexpr auto ECHO_WAIT = 5000ms;

class BusFault : public ::testing::TestWithParam<program_under_test> {
protected:
    void start(const sim::network& net, const std::string& rc_text = config()) {
        sim_ = fault_simulator(net, GetParam().adapter, 5);
        ASSERT_TRUE(sim_->ok()) << sim_->error();
        write_file(rc(), rc_text);
        rc_after_ = rc_text;
    }
    // Only a discovery that succeeds may replace the configuration file.
    void TearDown() override {
        if (!rc_after_.empty()) {
            EXPECT_EQ(read_file(rc()), rc_after_);
        }
    }
    child_result run(std::vector<std::string> args, bool quiet = true) {
        args.insert(args.begin(), {GetParam().path, "-s", program_device(GetParam(), *sim_)});
        if (quiet) args.insert(args.begin() + 1, "-q");
        args = program_command(GetParam(), *sim_, args);
        return testsupport::run_child(args[0], args, dir_.path(), 60s);
    }
    bool passive() const { return GetParam().adapter == sim::adapter_kind::passive; }
    std::string rc() const { return dir_.file(".thermletrc"); }
    std::string log() const { return dir_.file("temperature.log"); }
    bool log_exists() const { return access(log().c_str(), F_OK) == 0; }

    // Where in a run's trace an answer goes missing: the answers still given
    // before the cut, and the bytes the host has sent once the cut took effect.
    struct cut_point {
        std::size_t answers;
        std::size_t host_bytes;
    };
    // The answers and host bytes that come before the n-th host byte that
    // matches, in the trace of the run just made.
    template <class Match>
    cut_point before(int n, Match match) const {
        cut_point at{0, 0};
        for (const sim::trace_event& e : sim_->trace()) {
            if (e.dir == sim::direction::to_host) {
                ++at.answers;
                continue;
            }
            if (match(e) && --n == 0) return at;
            ++at.host_bytes;
        }
        ADD_FAILURE() << "the trace holds no such byte";
        return at;
    }
    // Runs again with the adapter falling silent after the cut, and answering
    // again once the host has sent what follows it: the answers in between are
    // lost, as on a line that drops out for a moment.
    child_result run_cut(const std::vector<std::string>& args, cut_point cut) {
        sim_->clear_trace();
        sim_->cut_answers_after(static_cast<int>(cut.answers));
        std::thread restore([&] {
            sim_->wait_host_bytes(cut.host_bytes, 20s);
            sim_->cut_answers_after(-1);
        });
        child_result r = run(args);
        restore.join();
        return r;
    }
    void expect_quick(const child_result& r) const {
        EXPECT_FALSE(r.timed_out);
        EXPECT_LT(r.elapsed, QUICK);
    }
    // A run that lost exactly `echoes` passive echoes on the way.
    void expect_echo_waits(const child_result& r, int echoes) const {
        EXPECT_FALSE(r.timed_out);
        EXPECT_GE(r.elapsed, echoes * ECHO_WAIT - 100ms);
        EXPECT_LT(r.elapsed, echoes * ECHO_WAIT + QUICK);
    }

    temp_dir dir_;
    std::unique_ptr<sim::simulator> sim_;
    std::string rc_after_;
};

// The DS2480B program finds no adapter and stops; the passive adapter has
// nothing to detect, so its program finds that no reset is answered: a line
// error, not an empty bus, and both walk and discovery say so.
TEST_P(BusFault, NoAdapterAnswering) {
    if (!GetParam().serial_line) GTEST_SKIP() << "the serial line's own faults; thermlet_w1 has its own cases";
    start(two_sensors());
    sim_->set_silent(true);
    child_result r = run({"-i", "-l", log()});
    EXPECT_EQ(read_file(rc()), config());
    EXPECT_FALSE(log_exists());
    if (passive()) {
        const std::string silent = "The adapter on " + sim_->device_path() + " does not answer\n";
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "Error 10: Read COM Failed\r\n");
        EXPECT_EQ(r.err, silent + "Search of " + sim_->device_path() + " failed: .thermletrc was not written\n");
        // The reset of the switch-off pass waits in full; discovery stops there.
        expect_echo_waits(r, 1);
        child_result walk = run({"-w"});
        EXPECT_EQ(walk.status, 0);
        EXPECT_EQ(walk.out, "Error 10: Read COM Failed\r\nError 10: Read COM Failed\r\n");
        EXPECT_EQ(walk.err, silent + "Search of " + sim_->device_path() + " failed: the devices listed may not be all\n");
    } else {
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out, "Error 5: DS2480B Adapter Not Detected\r\nError 10: Read COM Failed\r\n");
        expect_quick(r);
    }
}

// Slot by slot on the passive line: a burst that loses part of its echoes
// is tried again, which the burst tests cover.
TEST_P(BusFault, AnswersCutInTheMiddleOfTheScratchpadBlock) {
    if (!GetParam().serial_line) GTEST_SKIP() << "the serial line's own faults; thermlet_w1 has its own cases";
    start(two_sensors());
    std::vector<std::string> args = {"-t", "0", "-o", "%s %.2C"};
    if (passive()) args.push_back("--slot-by-slot");
    child_result clean = run(args);
    ASSERT_EQ(clean.out, "0 25.06\n");
    cut_point cut{};
    if (passive()) {
        // The second reset leads the select before the block; then 72 slots
        // of Match ROM and id, 8 of 0xBE, and bit 1 of scratchpad byte 0.
        cut = before(2, [](const sim::trace_event& e) { return e.mode == 'R'; });
        cut.answers += 82;
        cut.host_bytes += 83;
    } else {
        // The block's 0xBE echo and four scratchpad bytes come; the rest not.
        cut = before(1, [](const sim::trace_event& e) { return e.byte == 0xBE && e.mode == 'D'; });
        cut.answers += 5;
        cut.host_bytes += 10;
    }
    const int conversions = sim_->sensor(S0).conversions_started;

    child_result r = run_cut(args, cut);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "0 25.06\n");  // the second attempt reads it
    EXPECT_EQ(sim_->sensor(S0).conversions_started - conversions, 2);
    if (passive()) {
        // The lost echo and every slot of the block after it, not waited
        // for, read as 1 bits, which the CRC8 catches.
        auto seen = sim::scratchpad_for(0x28, S0_CELSIUS, 12, 0x4B, 0x46);
        ASSERT_EQ(seen[0] & 0x02, 0);
        seen[0] |= 0xFE;
        std::fill(seen.begin() + 1, seen.end(), 0xFF);
        EXPECT_EQ(r.err, crc_failed(seen));
        expect_echo_waits(r, 1);
    } else {
        EXPECT_EQ(r.err, "");  // a block that fell short prints nothing of its own
        expect_quick(r);
    }
}

// A DS2480B reset whose answer is lost: the adapter may have restarted or
// lost track of its mode, so a detection (the break, then the timing byte)
// comes before any further reset, and the reading's next attempt works. (The
// bytes written with the reset in one write may follow it first.)
TEST_P(BusFault, AnUnansweredResetBringsTheAdapterBackFirst) {
    if (GetParam().adapter != sim::adapter_kind::ds2480b) GTEST_SKIP() << "the DS2480B's own detection";
    start(two_sensors());
    const std::vector<std::string> args = {"-t", "0", "-o", "%s %.2C"};
    const auto is_reset = [](const sim::trace_event& e) { return e.mode == 'C' && (e.byte & 0xE3) == 0xC1; };
    // The reset before Convert T, and the one that leads the scratchpad read.
    for (int n : {1, 2}) {
        SCOPED_TRACE(n);
        sim_->clear_trace();
        ASSERT_EQ(run(args).out, "0 25.06\n");
        ASSERT_TRUE(sim_->wait_idle(5s));
        cut_point cut = before(n, is_reset);
        cut.host_bytes += 1;  // the reset itself
        child_result r = run_cut(args, cut);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "0 25.06\n");
        std::vector<sim::trace_event> host;
        for (const auto& e : sim_->trace())
            if (e.dir == sim::direction::to_adapter) host.push_back(e);
        ASSERT_GT(host.size(), cut.host_bytes);
        EXPECT_TRUE(is_reset(host[cut.host_bytes - 1]));
        const auto next = std::find_if(host.begin() + static_cast<long>(cut.host_bytes), host.end(),
                                       [&](const auto& e) { return e.mode == 'T' || is_reset(e); });
        ASSERT_NE(next, host.end());
        EXPECT_EQ(next->mode, 'T');
        expect_quick(r);
    }
}

// The walk's listing of the main LAN loses answers in its second search
// pass. The DS2480B's answer area falls short; the passive adapter loses one
// read slot and, five seconds later, gives the rest of that pass up without
// waiting. Either way the first device is listed, the listing ends there,
// and after the walk's output come the code of the lost answer and a line
// that says the listing may not be whole; the status stays 0.
TEST_P(BusFault, AnswersCutInTheMiddleOfASearch) {
    if (!GetParam().serial_line) GTEST_SKIP() << "the serial line's own faults; thermlet_w1 has its own cases";
    start(two_sensors());
    child_result clean = run({"-w"});
    ASSERT_EQ(clean.out, S1_LINE + S0_LINE);
    // Searches: the switch-off pass's two, then the listing's two.
    cut_point cut{};
    if (passive()) {
        // Its reset, the 8 slots of Search ROM, and the first read slot.
        cut = before(4, [](const sim::trace_event& e) { return e.mode == 'R'; });
        cut.answers += 9;
        cut.host_bytes += 10;
    } else {
        // The search command's echo and half the answer area come.
        cut = before(4, [](const sim::trace_event& e) { return e.byte == 0xB5 && e.mode == 'C'; });
        cut.answers += 8;
        cut.host_bytes += 20;
    }
    child_result r = run_cut({"-w"}, cut);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, S1_LINE + "Error 10: Read COM Failed\r\n");
    EXPECT_EQ(r.err, "Search of " + sim_->device_path() + " failed: the devices listed may not be all\n");
    if (passive()) expect_echo_waits(r, 1);
    else expect_quick(r);
}

// A bus that is shorted or that no device answers: no reading, nothing on
// the console, the sample line of layout 2 still written with a NaN column
// per sensor, and the run ends with 5: it read nothing.
TEST_P(BusFault, ShortedBusAndNoPresence) {
    for (bool shorted : {true, false}) {
        SCOPED_TRACE(shorted ? "shorted" : "no presence");
        start(two_sensors());
        if (shorted) sim_->set_shorted(true);
        else sim_->set_no_presence(true);
        std::remove(log().c_str());
        child_result r = run({"-a", "-o", "2", "-l", log()});
        EXPECT_EQ(r.status, 5);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(read_file(log()), "0\tNaN\tNaN\n");
        EXPECT_EQ(read_file(rc()), config());
        EXPECT_EQ(sim_->sensor(S0).conversions_started, 0);
        EXPECT_EQ(sim_->sensor(S1).conversions_started, 0);
        expect_quick(r);
    }
}

// S1, which the first pass follows, leaves the switch-off pass's search.
// Before the bit where the two ids part, the pass finds S0 alone, a search
// that ends as searches end: the device is back for the search that counts,
// and the file written holds both sensors. After that bit the pass finds
// nobody, a failed search (the DS2480B stack says so with code 3, the
// passive one with none): a coupler may have stayed on, so discovery keeps
// the old file and ends with 1.
TEST_P(BusFault, DeviceLeavesInTheMiddleOfASearch) {
    if (!GetParam().serial_line) GTEST_SKIP() << "the serial line's own faults; thermlet_w1 has its own cases";
    start(two_sensors());
    sim_->leave_in_search(S1, 2);
    child_result r = run({"-i"}, false);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(without_banner(r.out), "Turning off all DS2409 Couplers\n.\nSearching the 1-Wire LAN\n" + S1_LINE +
                                         S0_LINE + DISCOVERY_SUMMARY);
    EXPECT_EQ(r.err, "Wrote .thermletrc\n");
    rc_after_ = discovered_config(sim_->device_path());
    EXPECT_EQ(read_file(rc()), rc_after_);
    expect_quick(r);

    start(two_sensors());
    sim_->leave_in_search(S1, 20);
    r = run({"-i"}, false);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(without_banner(r.out),
              std::string("Turning off all DS2409 Couplers\n\n") +
                  (passive() ? "" : "Error 3: Search ROM Error: Couldn't locate next device on 1-Wire\r\n"));
    EXPECT_EQ(r.err, "Search of " + sim_->device_path() + " failed: .thermletrc was not written\n");
    expect_quick(r);
}

TEST_P(BusFault, ScratchpadCorruptedOnce) {
    start(two_sensors());
    sim_->corrupt_scratchpad(S0, false);
    child_result r = run({"-t", "0", "-o", "%s %.2C", "-l", log()});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    auto seen = sim::scratchpad_for(0x28, S0_CELSIUS, 12, 0x4B, 0x46);
    seen[0] ^= 0xFF;
    EXPECT_EQ(r.err, crc_failed(seen));
    EXPECT_EQ(read_file(log()), "0 25.06\n");
    EXPECT_EQ(sim_->sensor(S0).conversions_started, 2);
    expect_quick(r);
}

// Three attempts, no reading, and the sample line of layouts 2 and 3 still
// written with NaN in the sensor's column.
TEST_P(BusFault, ScratchpadCorruptedAlways) {
    for (const char* layout : {"2", "3"}) {
        SCOPED_TRACE(layout);
        start(two_sensors());
        sim_->corrupt_scratchpad(S0, true);
        std::remove(log().c_str());
        child_result r = run({"-a", "-o", layout, "-l", log()});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "");
        auto seen = sim::scratchpad_for(0x28, S0_CELSIUS, 12, 0x4B, 0x46);
        seen[0] ^= 0xFF;
        EXPECT_EQ(r.err, repeat(crc_failed(seen), 3));
        EXPECT_EQ(read_file(log()), std::string(layout) == "2" ? "0\tNaN\t24.44\n" : "0\tNaN\t75.99\n");
        EXPECT_EQ(sim_->sensor(S0).conversions_started, 3);
        expect_quick(r);
    }
}

// Discovery and the walk give up at the coupler that does not confirm All
// Lines Off and leave the file alone; a reading reports the branch it could
// not switch on and reads the main LAN.
TEST_P(BusFault, CouplerThatDoesNotConfirm) {
    start(with_coupler(), config(true));
    sim_->set_coupler_confirms(COUPLER, false);

    child_result r = run({"-i"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Setting Coupler to OFF state failed\n");
    EXPECT_EQ(read_file(rc()), config(true));
    expect_quick(r);

    r = run({"-w"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Setting Coupler to OFF state failed\n");
    expect_quick(r);

    r = run({"-a", "-o", "2", "-l", log()});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "Setting Switch to Main ON state failed\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(read_file(log()), "0\t25.06\t24.44\tNaN\n");
    EXPECT_EQ(sim_->sensor(B0).conversions_started, 0);
    EXPECT_EQ(read_file(rc()), config(true));
    expect_quick(r);
}

// A sensor that never converts: the DS18B20 reads 85 degrees at once, the
// DS1820's power-up scratchpad is read a second time and then taken. The
// first power-up scratchpad met, the DS18B20's, tells that the read time is short.
TEST_P(BusFault, SensorStuckAtItsPowerUpValue) {
    start(two_sensors());
    sim_->set_stuck_at_powerup(S0, true);
    sim_->set_stuck_at_powerup(S1, true);
    child_result r = run({"-a", "-o", "%s %.2C %.2F"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "0 85.00 185.00\n1 85.00 185.00\n");
    EXPECT_EQ(r.err, "Warning: the read time (-r) of 20 ms is shorter than the 750 ms sensor 0 needs to convert: "
                     "readings may be stale\n");
    EXPECT_EQ(sim_->sensor(S0).conversions_started, 1);
    EXPECT_EQ(sim_->sensor(S1).conversions_started, 2);
    expect_quick(r);
}

// The simulator goes away after the first sample, as a USB adapter pulled
// out would, and its by-id link with it: the later samples read nothing, the
// loop says so once and runs its course, and the log keeps whole lines. (The
// loop opens the device again before each sample: through the link, it cannot
// meet another test's simulator on the freed pseudo-terminal.)
// A byte on the line that answers nothing the host sent (a glitch, a late
// answer meant for the run before) waits in the input until the next
// request, which must not take it for its own answer: the run reads and
// sends exactly what it does on a clean line. It comes while the host waits
// for a conversion, before the reset that follows; and on the passive line
// right after a reset's echo, before the slots.
TEST_P(BusFault, AStrayByteIsNotTakenForAnAnswer) {
    if (!GetParam().serial_line) GTEST_SKIP() << "a serial line's noise; the kernel's netlink carries none";
    start(two_sensors());
    std::vector<std::vector<std::string>> ways = {{}};
    if (passive()) ways.push_back({"--slot-by-slot"});
    for (const auto& way : ways) {
        SCOPED_TRACE(way.empty() ? "as by default" : way[0]);
        std::vector<std::string> args = {"-a", "-o", "%s %.4C", "-r", "300"};
        args.insert(args.end(), way.begin(), way.end());
        sim_->clear_trace();
        const child_result clean = run(args);
        ASSERT_EQ(clean.status, 0) << clean.err;
        ASSERT_TRUE(sim_->wait_idle(5s));
        const std::vector<uint8_t> expected = sim_->host_bytes();

        const struct {
            const char* when;
            bool after_reset;
            uint8_t byte;  // what the next answer could be
        } strays[] = {
            {"during the conversion wait", false, static_cast<uint8_t>(passive() ? 0xC0 : 0xCD)},
            {"after a reset's echo", true, 0xFF},
        };
        for (const auto& stray : strays) {
            if (stray.after_reset && !passive()) continue;
            SCOPED_TRACE(stray.when);
            sim_->clear_trace();
            const int started = sim_->sensor(S0).conversions_started;
            if (stray.after_reset) sim_->stray_after_next_reset(stray.byte);
            child_result r;
            std::thread child([&] { r = run(args); });
            if (!stray.after_reset) {
                EXPECT_TRUE(wait_until([&] { return sim_->sensor(S0).conversions_started > started; }, 20s));
                sim_->send_stray(stray.byte);
            }
            child.join();
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.out, clean.out);
            EXPECT_EQ(r.err, "");
            ASSERT_TRUE(sim_->wait_idle(5s));
            EXPECT_EQ(sim_->host_bytes(), expected);
        }
    }
}

TEST_P(BusFault, SerialDeviceDisappearsWhileSampling) {
    if (!GetParam().serial_line) GTEST_SKIP() << "the serial line's own faults; thermlet_w1 has its own cases";
    start(two_sensors());
    const std::string sim_path = dir_.file("usb-adapter");
    ASSERT_EQ(symlink(sim_->device_path().c_str(), sim_path.c_str()), 0);
    const std::vector<std::string> args = {GetParam().path, "-q", "-s", sim_path, "-a", "-o", "2",
                                           "-l", log(), "-n", "3", "-d", "1"};
    child_result r;
    std::thread child([&] { r = testsupport::run_child(GetParam().path, args, dir_.path(), 60s); });
    const bool first = wait_for_text(
        dir_.path(), log(), [](const std::string& text) { return text.find('\n') != std::string::npos; }, 20s);
    // The link first: between samples the program holds no descriptor on
    // the pseudo-terminal, whose number another test may take at once.
    unlink(sim_path.c_str());
    sim_.reset();
    child.join();
    ASSERT_TRUE(first);
    EXPECT_EQ(r.status, 0);
    const std::string text = read_file(log());
    EXPECT_TRUE(whole_lines(text, std::regex("[0-9]+(\t([0-9.]+|NaN))*")));
    const std::vector<std::string> samples = lines(text);
    ASSERT_EQ(samples.size(), 3u) << text;
    EXPECT_EQ(samples[0], "0\t25.06\t24.44");
    EXPECT_TRUE(std::regex_match(samples[1], std::regex("[0-9]+\tNaN\tNaN"))) << samples[1];
    EXPECT_TRUE(std::regex_match(samples[2], std::regex("[0-9]+\tNaN\tNaN"))) << samples[2];
    // Said once. On a loaded machine the simulator can take a while to go,
    // and the sample waiting for it then takes longer than -d.
    EXPECT_TRUE(std::regex_match(
        r.err, std::regex(sim_path + " lost: the line hung up; trying again before each sample\n"
                                     "(Warning: delay \\(-d\\) is less than the time needed to read all of the "
                                     "attached sensors\\. It took [0-9]+ seconds to read the sensors\n)?")))
        << r.err;
    // The passive stack's first reset finds the line gone and gives the port
    // up; the DS2480B stack's failures stay on its error stack. On a loaded
    // machine the simulator may still be going when the second sample begins:
    // the line then goes in the middle of a sample, where no reset says so.
    if (passive()) {
        EXPECT_TRUE(r.out == "Reset: Error with tcsetattr 1: Input/output error\n" || r.out.empty()) << r.out;
    } else {
        EXPECT_EQ(r.out, "");
    }
    EXPECT_FALSE(r.timed_out);
    EXPECT_LT(r.elapsed, 2000ms + 2 * QUICK);  // two delays of a second, then the failures
}

INSTANTIATE_TEST_SUITE_P(Programs, BusFault, ::testing::ValuesIn(e2e_programs(true)), program_name());

// Only the DS2480B program detects its adapter.
TEST(BusFaultDs2480b, DetectionAnsweredWrongly) {
    const struct {
        const char* what;
        int baud;
        int bit;
    } cases[] = {{"adapter at 19200 baud", 0x02, -1}, {"bit read back wrong", -1, 0x94}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        sim::simulator s(two_sensors(), {});
        ASSERT_TRUE(s.ok()) << s.error();
        s.set_detect_baud_answer(c.baud);
        s.set_detect_bit_answer(c.bit);
        temp_dir dir;
        write_file(dir.file(".thermletrc"), config());
        child_result r = testsupport::run_child(
            THERMLET_DS2480B, {THERMLET_DS2480B, "-q", "-s", s.device_path(), "-i"}, dir.path(), 60s);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "Error 5: DS2480B Adapter Not Detected\r\nError 7: DS2480B: Bad Response\r\n");
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(read_file(dir.file(".thermletrc")), config());
        EXPECT_LT(r.elapsed, QUICK);
    }
}

}  // namespace
}  // namespace fault

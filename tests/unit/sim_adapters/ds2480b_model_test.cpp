// The DS2480B model driven by raw bytes on the slave side.
#include <thread>

#include "host_line.h"
#include "sim/sim.h"

namespace {

using namespace std::chrono_literals;

sim::rom id(std::initializer_list<uint8_t> b) {
    sim::rom r{};
    std::copy(b.begin(), b.end(), r.begin());
    return r;
}

sim::network lan(std::vector<sim::device> devices) {
    sim::network n;
    n.main_lan = std::move(devices);
    return n;
}

sim::device dev(const sim::rom& r) {
    sim::device d;
    d.id = r;
    return d;
}

const sim::rom kSensorA = id({0x10, 0x5C, 0x8E, 0x4A, 0x00, 0x08, 0x00, 0x4C});
const sim::rom kSensorB = id({0x28, 0xA2, 0x53, 0x1A, 0x03, 0x00, 0x00, 0x30});
const sim::rom kSensorC = id({0x28, 0xA2, 0x53, 0x19, 0x03, 0x00, 0x00, 0xB8});

const bytes kDetect = {0x17, 0x45, 0x5B, 0x0F, 0x91};

class ds2480b_model : public ::testing::Test {
protected:
    void start(sim::network net, sim::options opt = {}) {
        opt.adapter = sim::adapter_kind::ds2480b;
        simulator = std::make_unique<sim::simulator>(std::move(net), opt);
        ASSERT_TRUE(simulator->ok()) << simulator->error();
        host = std::make_unique<host_line>(simulator->device_path());
        host->write_bytes({0xC1});  // the timing byte after the settings change
        // Read before anything else happens: a later settings change would
        // otherwise overtake it on the master side.
        ASSERT_TRUE(simulator->wait_host_bytes(1, 3s));
    }

    // One search pass from a reset, as a single request.
    bytes search_pass(const bytes& area) {
        EXPECT_EQ(host->exchange({0xC5}, 1), bytes{0xCD});
        bytes request = {0xE1, 0xF0, 0xE3, 0xB5, 0xE1};
        request.insert(request.end(), area.begin(), area.end());
        request.insert(request.end(), {0xE3, 0xA5});
        bytes answer = host->exchange(request, 17);
        EXPECT_EQ(answer.size(), 17u);
        if (answer.empty()) return answer;
        EXPECT_EQ(answer[0], 0xF0);  // the search command read back
        return bytes(answer.begin() + 1, answer.end());
    }

    std::unique_ptr<sim::simulator> simulator;
    std::unique_ptr<host_line> host;
};

TEST_F(ds2480b_model, detection_answers_and_their_faults) {
    start(lan({dev(kSensorA)}));
    struct {
        int baud_answer;
        int bit_answer;
        bytes answers;
    } cases[] = {
        {-1, -1, {0x16, 0x44, 0x5A, 0x00, 0x93}},
        {0x02, -1, {0x16, 0x44, 0x5A, 0x02, 0x93}},
        {-1, 0x94, {0x16, 0x44, 0x5A, 0x00, 0x94}},
        {-1, 0x93, {0x16, 0x44, 0x5A, 0x00, 0x93}},
    };
    for (const auto& c : cases) {
        simulator->set_detect_baud_answer(c.baud_answer);
        simulator->set_detect_bit_answer(c.bit_answer);
        host->set_speed(B9600);
        host->write_bytes({0xC1});
        EXPECT_EQ(host->exchange(kDetect, 5), c.answers);
    }
    EXPECT_TRUE(host->quiet_for(30ms));
    // The timing byte is marked and never answered.
    auto trace = simulator->trace();
    ASSERT_FALSE(trace.empty());
    EXPECT_EQ(trace[0].dir, sim::direction::to_adapter);
    EXPECT_EQ(trace[0].byte, 0xC1);
    EXPECT_EQ(trace[0].mode, 'T');
    EXPECT_EQ(trace[1].byte, 0xC1);
    EXPECT_EQ(trace[1].mode, 'T');
    EXPECT_EQ(trace[2].byte, 0x17);
    EXPECT_EQ(trace[2].mode, 'C');
    EXPECT_EQ(simulator->adapter_bytes().size(), 4u * 5u);
}

TEST_F(ds2480b_model, settings_change_restarts_in_command_mode) {
    start(lan({dev(kSensorA)}));
    // Only 0xC1 is taken as the timing byte: any other first byte is a command.
    host->set_speed(B9600);
    EXPECT_EQ(host->exchange({0x0F}, 1), bytes{0x00});
    // Left in data mode with the accelerator on, a restart brings back
    // command mode: 0xC5 is a reset again, and data bytes are plain slots.
    host->write_bytes({0xE1, 0xE3, 0xB5, 0xE1});
    ASSERT_TRUE(simulator->wait_host_bytes(6, 3s));
    host->set_speed(B9600);
    EXPECT_EQ(host->exchange({0xC5}, 1), bytes{0xCD});
    EXPECT_EQ(host->exchange({0xE1, 0x33, 0xFF}, 2), (bytes{0x33, 0x10}));
}

// At power-on the chip's own settings hold: a host that never sets the
// strong pull-up duration gets 524 ms (value 4), as it does the 512 us
// programming pulse; the baud rate reads 9600 (0). A write is read back.
TEST_F(ds2480b_model, parameters_read_their_power_on_values) {
    start(lan({dev(kSensorA)}));
    const struct {
        const char* name;
        uint8_t read;
        uint8_t answer;
    } cases[] = {
        {"strong pull-up duration", 0x07, 0x08},
        {"programming pulse duration", 0x05, 0x08},
        {"baud rate", 0x0F, 0x00},
    };
    for (const auto& c : cases) EXPECT_EQ(host->exchange({c.read}, 1), bytes{c.answer}) << c.name;
    EXPECT_EQ(host->exchange({0x3F}, 1), bytes{0x3E});  // duration 7: until ended
    EXPECT_EQ(host->exchange({0x07}, 1), bytes{0x0E});
}

// A host written for another adapter clears every local mode flag and goes;
// each later host's restart must still reach the model, session after
// session, the last one leaving it in data mode as a walk does.
TEST_F(ds2480b_model, restarts_are_seen_after_a_host_cleared_every_local_mode_flag) {
    start(lan({dev(kSensorA)}));
    {
        termios t{};
        ASSERT_EQ(tcgetattr(host->fd(), &t), 0);
        t.c_lflag = 0;
        cfsetispeed(&t, B115200);
        cfsetospeed(&t, B115200);
        ASSERT_EQ(tcsetattr(host->fd(), TCSANOW, &t), 0);
    }
    // The next host starts once the simulator has set EXTPROC back.
    auto deadline = std::chrono::steady_clock::now() + 3s;
    for (termios t{}; tcgetattr(host->fd(), &t) == 0 && !(t.c_lflag & EXTPROC);) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "EXTPROC not set back";
        std::this_thread::yield();
    }
    for (int session = 0; session < 3; ++session) {
        SCOPED_TRACE(session);
        simulator->clear_trace();
        host->set_speed(B9600);
        host->write_bytes({0xC1});
        ASSERT_TRUE(simulator->wait_host_bytes(1, 3s));
        EXPECT_EQ(host->exchange(kDetect, 5), (bytes{0x16, 0x44, 0x5A, 0x00, 0x93}));
        EXPECT_EQ(host->exchange({0xE1, 0xFF}, 1), bytes{0xFF});
        ASSERT_FALSE(simulator->trace().empty());
        EXPECT_EQ(simulator->trace()[0].mode, 'T');
    }
    // Only that bit was set back: the host's speed and raw mode stand.
    termios t{};
    ASSERT_EQ(tcgetattr(host->fd(), &t), 0);
    EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B9600));
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG), 0u);
}

TEST_F(ds2480b_model, reset_answers_give_the_presence) {
    start(lan({dev(kSensorA)}));
    EXPECT_EQ(host->exchange({0xC5}, 1), bytes{0xCD});
    simulator->set_alarming_presence(true);
    EXPECT_EQ(host->exchange({0xC5}, 1), bytes{0xCE});
    simulator->set_alarming_presence(false);
    simulator->set_no_presence(true);
    EXPECT_EQ(host->exchange({0xC1}, 1), bytes{0xCF});
    simulator->set_no_presence(false);
    simulator->set_shorted(true);
    EXPECT_EQ(host->exchange({0xC5}, 1), bytes{0xCC});
    simulator->set_shorted(false);
    EXPECT_EQ(host->exchange({0xC5}, 1), bytes{0xCD});

    sim::simulator empty(lan({}), {});
    host_line line(empty.device_path());
    EXPECT_EQ(line.exchange({0xC5}, 1), bytes{0xCF});
}

TEST_F(ds2480b_model, three_device_search_answers_byte_for_byte) {
    start(lan({dev(kSensorA), dev(kSensorB), dev(kSensorC)}));

    // Each request byte is answered as soon as its four bits are walked.
    EXPECT_EQ(host->exchange({0xC5}, 1), bytes{0xCD});
    EXPECT_EQ(host->exchange({0xE1, 0xF0, 0xE3, 0xB5, 0xE1, 0x00}, 2), (bytes{0xF0, 0x40}));
    bytes rest(15, 0x00);
    rest.insert(rest.end(), {0xE3, 0xA5});
    EXPECT_EQ(host->exchange(rest, 15),
              (bytes{0x02, 0xA0, 0x22, 0xA8, 0x80, 0x88, 0x20, 0x00, 0x00, 0x80, 0x00, 0x00, 0x00,
                     0xA0, 0x20}));

    bytes pass2(16, 0x00);
    pass2[0] = 0x80;
    EXPECT_EQ(search_pass(pass2), (bytes{0xC0, 0x08, 0x08, 0x88, 0x0A, 0x22, 0x89, 0x02, 0x0A,
                                         0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0A}));
    bytes pass3 = {0x80, 0x08, 0x08, 0x88, 0x0A, 0x22, 0x02, 0x00,
                   0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    EXPECT_EQ(search_pass(pass3), (bytes{0xC0, 0x08, 0x08, 0x88, 0x0A, 0x22, 0x83, 0x02, 0x0A,
                                         0x00, 0x00, 0x00, 0x00, 0x00, 0x80, 0x8A}));
    // The trace shows the request's modes: data, escape, command.
    auto trace = simulator->trace();
    std::string modes;
    for (const auto& e : trace) {
        if (e.dir == sim::direction::to_adapter) modes += e.mode;
    }
    EXPECT_EQ(modes.substr(0, 8), "TCCDDCCD");
}

TEST_F(ds2480b_model, search_of_an_empty_bus_reads_all_ones) {
    start(lan({}));
    EXPECT_EQ(host->exchange({0xC5}, 1), bytes{0xCF});
    bytes request = {0xE1, 0xF0, 0xE3, 0xB5, 0xE1};
    request.insert(request.end(), 16, 0x00);
    request.insert(request.end(), {0xE3, 0xA5});
    bytes expected(17, 0xFF);
    expected[0] = 0xF0;
    EXPECT_EQ(host->exchange(request, 17), expected);
}

TEST_F(ds2480b_model, data_mode_slots_and_escape) {
    start(lan({dev(kSensorB)}));
    EXPECT_EQ(host->exchange({0xC5}, 1), bytes{0xCD});
    bytes read_rom = {0xE1, 0x33};
    read_rom.insert(read_rom.end(), 8, 0xFF);
    bytes expected = {0x33};
    expected.insert(expected.end(), kSensorB.begin(), kSensorB.end());
    EXPECT_EQ(host->exchange(read_rom, 9), expected);
    // 0xE3 doubled is one data byte; alone it returns to command mode.
    EXPECT_EQ(host->exchange({0xE3, 0xE3}, 1), bytes{0xE3});
    EXPECT_EQ(host->exchange({0xE3, 0xC5}, 1), bytes{0xCD});

    // Single bits answer the bus level in bits 1-0: the family code 0x28.
    host->write_bytes({0xE1, 0x33, 0xE3});
    ASSERT_EQ(host->read_bytes(1), bytes{0x33});
    bytes bits(8, 0x95);
    EXPECT_EQ(host->exchange(bits, 8),
              (bytes{0x94, 0x94, 0x94, 0x97, 0x94, 0x97, 0x94, 0x94}));
    EXPECT_TRUE(host->quiet_for(20ms));
}

TEST_F(ds2480b_model, strong_pullup_after_the_last_bit_feeds_a_conversion) {
    sim::device parasite = dev(kSensorB);
    parasite.parasite = true;
    sim::options opt;
    opt.conversion_ms = 5;
    start(lan({parasite}), opt);

    EXPECT_EQ(host->exchange({0xC5}, 1), bytes{0xCD});
    bytes select = {0xE1, 0x55};
    select.insert(select.end(), kSensorB.begin(), kSensorB.end());
    ASSERT_EQ(host->exchange(select, 9).size(), 9u);
    // Convert T 0x44, the last bit with the strong pull-up after it.
    EXPECT_EQ(host->exchange({0xE3, 0x3F, 0x85, 0x85, 0x95, 0x85, 0x85, 0x85, 0x95, 0x87}, 9),
              (bytes{0x3E, 0x84, 0x84, 0x97, 0x84, 0x84, 0x84, 0x97, 0x84}));
    std::this_thread::sleep_for(20ms);  // the pull-up held past the conversion time
    bytes end = host->exchange({0xF1}, 1);
    ASSERT_EQ(end.size(), 1u);
    EXPECT_EQ(end[0] & 0xE0, 0xE0);
    EXPECT_TRUE(host->quiet_for(20ms));
    auto state = simulator->sensor(kSensorB);
    EXPECT_EQ(state.conversions_started, 1);
    EXPECT_EQ(state.conversions, 1);
    EXPECT_TRUE(state.last_pullup_held);
}

TEST_F(ds2480b_model, pulse_answers_only_when_it_ends) {
    start(lan({dev(kSensorA)}));
    // Duration "until ended": nothing comes until 0xF1, which gets one byte.
    EXPECT_EQ(host->exchange({0x3F, 0xED}, 1), bytes{0x3E});
    EXPECT_TRUE(host->quiet_for(30ms));
    bytes end = host->exchange({0xF1}, 1);
    ASSERT_EQ(end.size(), 1u);
    EXPECT_EQ(end[0] & 0xE0, 0xE0);
    EXPECT_TRUE(host->quiet_for(20ms));
    // With no pull-up running, 0xF1 still answers one byte.
    end = host->exchange({0xF1}, 1);
    ASSERT_EQ(end.size(), 1u);
    EXPECT_EQ(end[0] & 0xE0, 0xE0);
    // A 16 ms duration: the pulse ends by itself and answers then.
    EXPECT_EQ(host->exchange({0x31}, 1), bytes{0x30});
    auto started = std::chrono::steady_clock::now();
    end = host->exchange({0xED}, 1);
    ASSERT_EQ(end.size(), 1u);
    EXPECT_EQ(end[0] & 0xE0, 0xE0);
    EXPECT_GE(std::chrono::steady_clock::now() - started, 15ms);
}

TEST_F(ds2480b_model, silent_and_cut_short_answers) {
    start(lan({dev(kSensorA)}));
    simulator->set_silent(true);
    host->write_bytes(kDetect);
    EXPECT_TRUE(host->quiet_for(50ms));
    simulator->set_silent(false);

    simulator->cut_answers_after(2);
    host->write_bytes(kDetect);
    EXPECT_EQ(host->read_bytes(5, 50ms), (bytes{0x16, 0x44}));
    EXPECT_TRUE(host->quiet_for(30ms));
    host->write_bytes({0xC5});
    EXPECT_TRUE(host->quiet_for(30ms));
    simulator->cut_answers_after(-1);
    EXPECT_EQ(host->exchange({0xC5}, 1), bytes{0xCD});
}

TEST_F(ds2480b_model, bytes_at_another_line_speed_are_not_understood) {
    start(lan({dev(kSensorA)}));
    host->set_speed(B19200);
    host->write_bytes({0xC5});
    EXPECT_TRUE(host->quiet_for(30ms));
    ASSERT_TRUE(simulator->wait_host_bytes(2, 3s));
    auto trace = simulator->trace();
    ASSERT_FALSE(trace.empty());
    EXPECT_EQ(trace.back().mode, '?');
    host->set_speed(B9600);
    EXPECT_EQ(host->exchange({0xC5}, 1), bytes{0xCD});

    // Baud rate value 001: answered at 19200 already, which a 9600 host
    // cannot read, and from then on the chip speaks only at 19200.
    EXPECT_EQ(host->exchange({0x73}, 1), bytes{0x00});
    EXPECT_EQ(simulator->adapter_baud(), 19200u);
    host->write_bytes({0x0F});
    EXPECT_TRUE(host->quiet_for(30ms));
    ASSERT_TRUE(simulator->wait_host_bytes(5, 3s));
    host->set_speed(B19200);
    EXPECT_EQ(host->exchange({0x0F}, 1), bytes{0x02});
    // A change of the host's settings alone leaves the rate as it is ...
    host->set_speed(B9600);
    host->write_bytes({0x0F});
    EXPECT_TRUE(host->quiet_for(30ms));
    // ... the timing byte after one stands for the break that brings the
    // chip back to 9600.
    host->set_speed(B9600);
    host->write_bytes({0xC1});
    EXPECT_EQ(host->exchange({0x0F}, 1), bytes{0x00});
    EXPECT_EQ(simulator->adapter_baud(), 9600u);

    // Back at a faster rate: the chip answers its check at that rate.
    EXPECT_EQ(host->exchange({0x77}, 1), bytes{0x00});
    host->set_speed(B115200);
    EXPECT_EQ(host->exchange({0x0F}, 1), bytes{0x06});
    EXPECT_EQ(host->exchange({0xC5}, 1), bytes{0xCD});
}

// In timing mode every byte takes its character time at the speed in force:
// 1.04 ms at 9600, 87 us at 115200.
TEST_F(ds2480b_model, paces_its_bytes_at_the_line_speed_in_force) {
    sim::options opt;
    opt.timing = true;
    start(lan({}), opt);
    const bytes reads(50, 0x0F);
    auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(host->exchange(reads, reads.size()), bytes(50, 0x00));
    const auto slow = std::chrono::steady_clock::now() - begin;
    EXPECT_EQ(host->exchange({0x77}, 1), bytes{0x00});
    host->set_speed(B115200);
    begin = std::chrono::steady_clock::now();
    EXPECT_EQ(host->exchange(reads, reads.size()), bytes(50, 0x06));
    const auto fast = std::chrono::steady_clock::now() - begin;
    EXPECT_GE(slow, 51 * 1040us);  // 50 requests in, the last answer out
    EXPECT_GE(fast, 51 * 86us);
    EXPECT_LT(fast, slow / 3);
}

TEST_F(ds2480b_model, one_that_refuses_a_baud_rate_stays_at_9600) {
    start(lan({dev(kSensorA)}));
    simulator->set_refuses_baud(true);
    EXPECT_EQ(host->exchange({0x77}, 1), bytes{0x76});
    EXPECT_EQ(simulator->adapter_baud(), 9600u);
    EXPECT_EQ(host->exchange({0x0F}, 1), bytes{0x00});
}

}  // namespace

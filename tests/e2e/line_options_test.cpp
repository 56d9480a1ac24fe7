// The line options of one adapter each: thermlet_ds2480b --baud, which moves
// the adapter to a faster line after detection and back at the end, and
// thermlet_passive, which sends slots in bursts unless told --slot-by-slot.
#include "example_network.h"
#include "fault_support.h"

namespace fault {
namespace {

using testsupport::sim_run_result;
using testsupport::sim_session;

// The example network without its swinging temperatures, so that two runs
// read the same values.
void hold_still(std::vector<sim::device>& devices) {
    // Works on the devices in place and descends into both branches of each one, so sensors behind
    // couplers, at whatever depth, are held still too. Each keeps its base temperature.
    for (sim::device& d : devices) {
        d.temperature.amplitude_c = 0;
        hold_still(d.main_branch);
        hold_still(d.aux_branch);
    }
}

sim::network still_example() {
    sim::network net;
    // An ASSERT macro cannot stand in a function that returns a value. A failed load is recorded
    // here and the test goes on with the network as it is.
    EXPECT_TRUE(testsupport::load_example_network(net));
    hold_still(net.main_lan);
    return net;
}

sim::options line(sim::adapter_kind adapter, int latency_ms = 0) {
    sim::options opt;
    opt.adapter = adapter;
    opt.conversion_ms = 1;
    opt.latency_ms = latency_ms;
    return opt;
}

// Keeps the order of the trace, so two results are equal only if the same bytes went the same way
// in the same sequence.
std::vector<uint8_t> bytes_of(const std::vector<sim::trace_event>& trace, sim::direction dir) {
    std::vector<uint8_t> out;
    for (const auto& e : trace)
        if (e.dir == dir) out.push_back(e.byte);
    return out;
}

// Counts the bytes sent to the adapter that the simulator marked with the given mode. The tests
// below use 'T' for detections and '?' for bytes that were not understood.
int count_mode(const std::vector<sim::trace_event>& trace, char mode) {
    return static_cast<int>(std::count_if(trace.begin(), trace.end(), [&](const auto& e) {
        return e.dir == sim::direction::to_adapter && e.mode == mode;
    }));
}

// The order matters. Discovery comes first because it writes the configuration file that later
// actions in the same session read, and the tests also pick entries by index: 0 discovers, 1
// lists, 2 reads all sensors once.
const std::vector<std::vector<std::string>> ACTIONS = {
    {"-i"}, {"-w"}, {"-a", "-r", "20", "-o", "%s %.4C %R"}, {"-t", "2", "-r", "20", "-o", "%s %.4C %R"}};

// Puts the shared options first, the action next and the line option under test last. The
// configuration name is relative, so each session uses the file in its own directory.
std::vector<std::string> with(std::vector<std::string> args, std::initializer_list<std::string> more) {
    std::vector<std::string> out = {"-q", "-s", "{device}", "-c", "rc"};
    out.insert(out.end(), args.begin(), args.end());
    out.insert(out.end(), more);
    return out;
}

// The passive program sends its slots in bursts unless told --slot-by-slot
// (--burst is still taken); the bus sees the same bytes either way.
TEST(Burst, IsTheDefaultAndGivesTheOutputAndTheBusBytesOfTheSlotBySlotRun) {
    sim_session plain(still_example(), line(sim::adapter_kind::passive));
    sim_session burst(still_example(), line(sim::adapter_kind::passive));
    for (const auto& action : ACTIONS) {
        SCOPED_TRACE(action.front());
        const sim_run_result expected = plain.run(THERMLET_PASSIVE, with(action, {"--slot-by-slot"}));
        EXPECT_EQ(plain.simulator().largest_host_write(), 1u);
        const bool given = action.front() == "-w";
        const sim_run_result got = burst.run(THERMLET_PASSIVE, given ? with(action, {"--burst"}) : with(action, {}));
        EXPECT_GE(burst.simulator().largest_host_write(), 72u);  // a Match ROM and its id at least
        EXPECT_EQ(expected.child.status, 0);
        EXPECT_EQ(got.child.status, 0);
        EXPECT_EQ(got.child.err, expected.child.err);
        EXPECT_EQ(got.child.out, expected.child.out);
        EXPECT_FALSE(got.child.out.empty());
        EXPECT_EQ(bytes_of(got.trace, sim::direction::to_adapter),
                  bytes_of(expected.trace, sim::direction::to_adapter));
        EXPECT_EQ(bytes_of(got.trace, sim::direction::to_host), bytes_of(expected.trace, sim::direction::to_host));
    }
}

// A converter that drops echoes coming back to back: each burst that lost
// some is tried again slot by slot, said once, and the run reads what the
// slot-by-slot run reads.
TEST(Burst, ThatLosesSomeEchoesFallsBackAndStillReads) {
    sim_session plain(still_example(), line(sim::adapter_kind::passive));
    sim_session marginal(still_example(), line(sim::adapter_kind::passive));
    ASSERT_EQ(plain.run(THERMLET_PASSIVE, with({"-i"}, {"--slot-by-slot"})).child.status, 0);
    write_file(marginal.dir().file("rc"), read_file(plain.dir().file("rc")));
    const sim_run_result expected = plain.run(THERMLET_PASSIVE, with(ACTIONS[2], {"--slot-by-slot"}));
    marginal.simulator().answer_only_first_of_together(16);
    const sim_run_result got = marginal.run(THERMLET_PASSIVE, with(ACTIONS[2], {}));
    EXPECT_EQ(got.child.status, 0);
    EXPECT_EQ(got.child.out, expected.child.out);
    EXPECT_EQ(got.child.err, "The adapter on " + marginal.device() + " lost echoes of a burst: trying again slot by slot\n");
    EXPECT_GE(marginal.simulator().largest_host_write(), 72u);
}

// Every write waits for a tick of the converter's latency timer; the
// readings come out the same.
TEST(Burst, ReadsThroughAUsbConverterWhatItReadsOnADirectLine) {
    sim_session direct(still_example(), line(sim::adapter_kind::passive));
    ASSERT_EQ(direct.run(THERMLET_PASSIVE, with({"-i"}, {})).child.status, 0);
    const sim_run_result expected = direct.run(THERMLET_PASSIVE, with(ACTIONS[2], {}));
    sim_session usb(still_example(), line(sim::adapter_kind::passive, 16));
    write_file(usb.dir().file("rc"), read_file(direct.dir().file("rc")));
    const sim_run_result got = usb.run(THERMLET_PASSIVE, with(ACTIONS[2], {}), 60s);
    EXPECT_EQ(got.child.status, 0);
    EXPECT_EQ(got.child.err, "");
    EXPECT_EQ(got.child.out, expected.child.out);
    EXPECT_EQ(lines(got.child.out).size(), 8u);
}

TEST(Baud, ReadsAtTheFasterSpeedAndLeavesTheAdapterAt9600) {
    sim_session nine_six(still_example(), line(sim::adapter_kind::ds2480b));
    // One session serves every action and speed, so each run starts with the adapter as the one
    // before left it. A run that failed to restore 9600 would upset the next.
    sim_session fast(still_example(), line(sim::adapter_kind::ds2480b));
    struct {
        const char* baud;
        unsigned speed;
        // The rate's code as it appears in the adapter's commands. For 57600 it is 0x04: the host
        // sends 0x71 | 0x04 = 0x75, the adapter confirms with 0x74, and the query 0x0F then
        // returns 0x04.
        uint8_t code;
    } speeds[] = {{"19200", 19200, 0x02}, {"57600", 57600, 0x04}, {"115200", 115200, 0x06}};
    for (const auto& action : ACTIONS) {
        const sim_run_result expected = nine_six.run(THERMLET_DS2480B, with(action, {}));
        for (const auto& s : speeds) {
            SCOPED_TRACE(action.front() + std::string(" at ") + s.baud);
            const sim_run_result got = fast.run(THERMLET_DS2480B, with(action, {"--baud", s.baud}));
            EXPECT_EQ(got.child.status, 0);
            EXPECT_EQ(got.child.err, "");
            EXPECT_EQ(got.child.out, expected.child.out);
            EXPECT_EQ(fast.simulator().adapter_baud(), 9600u);
            // Every byte understood: at 9600 up to the switch, then at the new speed.
            EXPECT_EQ(count_mode(got.trace, '?'), 0);
            const auto host = bytes_of(got.trace, sim::direction::to_adapter);
            const auto answers = bytes_of(got.trace, sim::direction::to_host);
            // Guards the iterator arithmetic below, which takes eight bytes from the front and two
            // from the end.
            ASSERT_GE(host.size(), 9u);
            // Detection, then the baud rate and its check ...
            EXPECT_EQ(std::vector<uint8_t>(host.begin(), host.begin() + 8),
                      (std::vector<uint8_t>{0xC1, 0x17, 0x45, 0x5B, 0x0F, 0x91, static_cast<uint8_t>(0x71 | s.code),
                                            0x0F}));
            // The answers run one place behind the host's bytes, as the first byte of detection
            // gets none. The rate command, host byte 6, is thus answered at index 5, and the query
            // after it at index 6.
            ASSERT_GE(answers.size(), 7u);
            EXPECT_EQ(answers[5], static_cast<uint8_t>(0x70 | s.code));
            EXPECT_EQ(answers[6], s.code);
            // ... and at the end back to 9600, checked.
            EXPECT_EQ(std::vector<uint8_t>(host.end() - 2, host.end()), (std::vector<uint8_t>{0x71, 0x0F}));
            EXPECT_EQ(answers.back(), 0x00);
        }
    }
    // The next plain run finds the adapter with one detection.
    const sim_run_result after = fast.run(THERMLET_DS2480B, with(ACTIONS[1], {}));
    EXPECT_EQ(after.child.status, 0);
    // An adapter left at another speed would not understand the first detection and would need a
    // second.
    EXPECT_EQ(count_mode(after.trace, 'T'), 1);
    EXPECT_EQ(count_mode(after.trace, '?'), 0);
}

// An adapter that keeps 9600 (its check goes unanswered at the new speed),
// or whose check answers another speed than the one asked for: the speed is
// refused at once, with a warning, and the very next byte the host sends is
// the timing byte of a detection at 9600; nothing goes out at 115200 after.
TEST(Baud, AnAdapterThatDoesNotTakeTheSpeedIsReadAt9600WithAWarning) {
    const struct {
        const char* what;
        bool refuses;
        int check_answer;
    } cases[] = {
        {"the speed not taken", true, -1},
        {"the check answering 9600", false, 0x00},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        sim_session nine_six(still_example(), line(sim::adapter_kind::ds2480b));
        sim_session stubborn(still_example(), line(sim::adapter_kind::ds2480b));
        stubborn.simulator().set_refuses_baud(c.refuses);
        stubborn.simulator().set_detect_baud_answer(c.check_answer);
        ASSERT_EQ(nine_six.run(THERMLET_DS2480B, with(ACTIONS[0], {})).child.status, 0);
        write_file(stubborn.dir().file("rc"), read_file(nine_six.dir().file("rc")));
        const sim_run_result expected = nine_six.run(THERMLET_DS2480B, with(ACTIONS[2], {}));
        const sim_run_result got = stubborn.run(THERMLET_DS2480B, with(ACTIONS[2], {"--baud", "115200"}));
        EXPECT_EQ(got.child.status, 0);
        EXPECT_EQ(got.child.err, "The adapter did not take 115200 baud: going on at 9600\n");
        EXPECT_EQ(got.child.out, expected.child.out);
        EXPECT_EQ(stubborn.simulator().adapter_baud(), 9600u);
        // The host's bytes from the speed's write on: the write, its check,
        // then the second detection's timing byte.
        std::vector<sim::trace_event> host;
        for (const auto& e : got.trace)
            if (e.dir == sim::direction::to_adapter) host.push_back(e);
        const auto write = std::find_if(host.begin(), host.end(), [](const auto& e) { return e.byte == 0x77; });
        ASSERT_GE(host.end() - write, 3);
        EXPECT_EQ(write[2].mode, 'T');
        EXPECT_EQ(write[2].byte, 0xC1);
        EXPECT_EQ(count_mode(got.trace, 'T'), 2);
        EXPECT_EQ(std::count_if(host.begin(), host.end(), [](const auto& e) { return e.byte == 0x77; }), 1);
    }
}

TEST(LineOptions, TheOtherProgramRefusesThemPlainly) {
    // One session with a DS2480B line serves both programs, since each must stop at its command
    // line before the kind of adapter can matter.
    sim_session s(still_example(), line(sim::adapter_kind::ds2480b));
    struct {
        std::string program;
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {THERMLET_PASSIVE, {"-a", "--baud", "115200"}, "Error, --baud is an option of thermlet_ds2480b only\n"},
        {THERMLET_DS2480B, {"-w", "--burst"}, "Error, --burst is an option of thermlet_passive only\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.err);
        const sim_run_result r = s.run(c.program, with(c.args, {}));
        EXPECT_EQ(r.child.status, 3);
        EXPECT_EQ(r.child.out, "");
        EXPECT_EQ(r.child.err, c.err);
        // An empty trace shows that the refusal came before any byte reached the device.
        EXPECT_TRUE(r.trace.empty());
    }
}

}  // namespace
}  // namespace fault

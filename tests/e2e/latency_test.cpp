// Behind a USB serial converter whose latency timer runs at its default
// 16 ms, every action gives what it gives on a direct line, only later.
#include <iostream>

#include "fault_support.h"

namespace fault {
namespace {

using testsupport::run_child;

struct latency_case {
    program_under_test program;
    int sensors;
    const char* action;
};

void PrintTo(const latency_case& c, std::ostream* out) {
    *out << c.program.name << " " << c.sensors << " " << c.action;
}

sim::network flat(int sensors) {
    sim::network net;
    for (int i = 0; i < sensors; ++i) {
        sim::device d;
        d.id = sim::rom_make(i % 2 ? 0x22 : 0x28, 0x0A0000200000ULL + static_cast<uint64_t>(i) * 0x2B1D);
        d.temperature.base_c = 15.0 + 0.0625 * i;
        net.main_lan.push_back(d);
    }
    return net;
}

std::unique_ptr<sim::simulator> line(const latency_case& c, int latency_ms) {
    return testsupport::make_simulator(flat(c.sensors), c.program.adapter, 1, true, latency_ms);
}

// What discovery wrote, but for the device it names.
std::string without_tty(const std::string& config) {
    return config.substr(config.find('\n') + 1);
}

class ThroughUsbLatency : public ::testing::TestWithParam<latency_case> {};

TEST_P(ThroughUsbLatency, GivesTheOutputOfADirectLine) {
    const latency_case& c = GetParam();
    auto direct = line(c, 0);
    auto usb = line(c, 16);
    ASSERT_TRUE(direct->ok() && usb->ok());
    temp_dir dir;
    const std::string& program = c.program.path;
    const std::string action = c.action;
    auto run = [&](sim::simulator& s, const std::string& rc, const std::string& what) {
        std::vector<std::string> args = {program, "-q", "-s", s.device_path(), "-c", rc, what};
        if (what == "-a") args.insert(args.end(), {"-r", "20", "-o", "%s %.4C %R"});
        return run_child(program, args, dir.path(), 120s);
    };
    if (action == "-a") {
        ASSERT_EQ(run(*direct, dir.file("rc"), "-i").status, 0);
        write_file(dir.file("rc-usb"), read_file(dir.file("rc")));
    }
    child_result expected = run(*direct, dir.file("rc"), action);
    child_result got = run(*usb, dir.file("rc-usb"), action);
    std::cout << c.program.name << " " << c.action << " on " << c.sensors << " sensors: "
              << expected.elapsed.count() << " ms direct, " << got.elapsed.count() << " ms at 16 ms ticks\n";

    EXPECT_EQ(expected.status, 0);
    EXPECT_EQ(got.status, expected.status);
    EXPECT_EQ(got.err, expected.err);
    EXPECT_EQ(got.out, expected.out);
    // Every sensor listed (discovery lists each twice: found, then numbered).
    EXPECT_EQ(lines(got.out).size(), static_cast<std::size_t>(c.sensors * (action == "-i" ? 2 : 1)));
    if (action == "-i") {
        EXPECT_EQ(without_tty(read_file(dir.file("rc-usb"))), without_tty(read_file(dir.file("rc"))));
    }
    // The ticks were there: every sensor took one exchange at least, each
    // answered at a tick. (Against the direct run's time, a loaded machine
    // could make that one the slower.)
    EXPECT_GE(got.elapsed, std::chrono::milliseconds(16 * c.sensors));
}

std::vector<latency_case> cases() {
    std::vector<latency_case> out;
    for (const program_under_test& p : e2e_programs()) {
        // Every passive slot waits for a tick: a few sensors take long enough.
        const int sensors = p.adapter == sim::adapter_kind::passive ? 5 : 50;
        for (const char* action : {"-w", "-i", "-a"}) out.push_back({p, sensors, action});
    }
    return out;
}

std::string case_name(const ::testing::TestParamInfo<latency_case>& info) {
    return info.param.program.name + "_" + std::to_string(info.param.sensors) + "_" + (info.param.action + 1);
}

INSTANTIATE_TEST_SUITE_P(Programs, ThroughUsbLatency, ::testing::ValuesIn(cases()), case_name);

}  // namespace
}  // namespace fault

// The DS2480B program at 9600 baud sends the requests of a sensor's reading
// (the reset, Match ROM with the id, Read Scratchpad and its nine bytes) in
// one write; at a faster line speed each request waits for its answers.
#include "fault_support.h"

namespace fault {
namespace {

using testsupport::sensor;
using testsupport::sim_session;

sim::network ten_sensors() {
    sim::network net;
    for (uint64_t k = 0; k < 10; ++k) net.main_lan.push_back(sensor(k % 2 ? 0x28 : 0x22, 0x500 + k));
    return net;
}

sim::options ds2480b_line() {
    sim::options opt;
    opt.adapter = sim::adapter_kind::ds2480b;
    opt.conversion_ms = 1;
    return opt;
}

// Writes of more than one byte: the single-byte looks at a conversion aside.
std::size_t requests(const std::vector<std::size_t>& writes) {
    return static_cast<std::size_t>(std::count_if(writes.begin(), writes.end(), [](std::size_t n) { return n > 1; }));
}

// The host's bytes cut into the writes they came in.
std::vector<std::vector<uint8_t>> write_contents(const std::vector<uint8_t>& host, const std::vector<std::size_t>& writes) {
    std::vector<std::vector<uint8_t>> out;
    std::size_t at = 0;
    for (std::size_t n : writes) {
        out.emplace_back(host.begin() + static_cast<long>(std::min(at, host.size())),
                         host.begin() + static_cast<long>(std::min(at + n, host.size())));
        at += n;
    }
    return out;
}

// Command mode, the reset; data mode, Match ROM, the id, Read Scratchpad and
// nine read bytes, 0xE3 doubled in data.
std::vector<uint8_t> reading_request(const sim::rom& id) {
    std::vector<uint8_t> out = {0xE3, 0xC5, 0xE1};
    auto data = [&](uint8_t b) {
        out.push_back(b);
        if (b == 0xE3) out.push_back(b);
    };
    data(0x55);
    for (uint8_t b : id) data(b);
    data(0xBE);
    for (int i = 0; i < 9; ++i) data(0xFF);
    return out;
}

TEST(Ds2480bRequests, ASensorsReadingIsOneWriteAt9600AndTheBytesStayTheSame) {
    sim_session s(ten_sensors(), ds2480b_line());
    const std::vector<std::string> common = {"-q", "-s", "{device}", "-c", "rc", "-o", "%s %.4C"};
    auto with = [&](std::initializer_list<std::string> more) {
        std::vector<std::string> args = common;
        args.insert(args.end(), more);
        return args;
    };
    ASSERT_EQ(s.run(THERMLET_DS2480B, with({"-i"})).child.status, 0);

    const auto at_9600 = s.run(THERMLET_DS2480B, with({"-a", "--simultaneous"}));
    ASSERT_EQ(at_9600.child.status, 0) << at_9600.child.err;
    EXPECT_EQ(lines(at_9600.child.out).size(), 10u);
    // Detection, the power check, the Convert T, then one write per sensor,
    // which holds that sensor's requests.
    const std::vector<std::size_t> writes = s.simulator().host_writes();
    EXPECT_LE(requests(writes), 10u + 6u);
    const auto contents = write_contents(s.simulator().host_bytes(), writes);
    int readings = 0;
    for (const sim::device& d : ten_sensors().main_lan)
        readings += static_cast<int>(std::count(contents.begin(), contents.end(), reading_request(d.id)));
    EXPECT_EQ(readings, 10);

    // At 115200 the same exchanges wait for each answer: the same readings.
    const auto fast = s.run(THERMLET_DS2480B, with({"-a", "--simultaneous", "--baud", "115200"}));
    ASSERT_EQ(fast.child.status, 0) << fast.child.err;
    EXPECT_EQ(fast.child.out, at_9600.child.out);
    EXPECT_GE(requests(s.simulator().host_writes()), 3u * 10u);

    // The ordinary read's scratchpad reads go the same way.
    const auto ordinary = s.run(THERMLET_DS2480B, with({"-a", "-r", "5"}));
    EXPECT_EQ(ordinary.child.out, at_9600.child.out);
}

}  // namespace
}  // namespace fault

// Where the passive program meets the DS2480B one: the same search order on a
// large network, and an acquire that needs no answer from the adapter.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "child.h"
#include "programs.h"

namespace {

using testsupport::run_child;
using testsupport::temp_dir;

// Runs one program against one simulator and waits up to 60 seconds for it. The fixed arguments go
// in front of the caller's, with the program's path as argv[0]. Each call names an rc file in a
// temp_dir of its own, so the second program of a test cannot pick up settings left by the first.
testsupport::child_result run_against(const std::string& program, sim::simulator& s,
                                      std::vector<std::string> args) {
    temp_dir dir;
    args.insert(args.begin(), {program, "-q", "-s", s.device_path(), "-c", dir.file("rc")});
    return run_child(program, args, dir.path(), std::chrono::seconds(60));
}

sim::simulator make_simulator(sim::adapter_kind kind, const sim::network& net) {
    sim::options opt;
    opt.adapter = kind;
    opt.conversion_ms = 0;
    return sim::simulator(net, opt);
}

// Compares two ids in the order a 1-Wire search meets them: least significant bit of byte 0 first,
// the 0 branch before the 1 branch. Family 0x28 therefore sorts before 0x22 (they first differ at
// bit 1, 0 against 1), and 0x01 comes last because its bit 0 is set. Equal ids give false, as
// std::sort requires.
bool bus_order_less(const sim::rom& a, const sim::rom& b) {
    for (int bit = 0; bit < 64; ++bit) {
        const int x = (a[bit / 8] >> (bit % 8)) & 1;
        const int y = (b[bit / 8] >> (bit % 8)) & 1;
        if (x != y) return x < y;
    }
    return false;
}

TEST(passive_program, walks_forty_devices_in_the_order_of_the_ds2480b_program) {
    // The seed is fixed, so each run of the test builds the same network and a failure can be
    // repeated.
    std::mt19937_64 random(7351);
    const struct {
        uint8_t family;
        const char* name;
    } families[] = {{0x10, "DS1820 Temperature Sensor"},
                    {0x22, "DS1822 Temperature Sensor"},
                    {0x28, "DS18B20 Temperature Sensor"},
                    {0x01, "DS2401/DS1990A Serial Number iButton"}};
    sim::network net;
    std::vector<std::pair<sim::rom, const char*>> devices;
    while (devices.size() < 40) {
        const auto& f = families[random() % 4];
        const sim::rom id = sim::rom_make(f.family, random() & 0xFFFFFFFFFFFFull);
        // Two devices with one id could not be told apart on the bus, so a repeated draw is
        // dropped and the loop goes on until 40 distinct ones exist.
        if (std::any_of(devices.begin(), devices.end(), [&](const auto& d) { return d.first == id; }))
            continue;
        devices.emplace_back(id, f.name);
        sim::device d;
        d.id = id;
        net.main_lan.push_back(d);
    }
    // Only the expected list is sorted; net.main_lan keeps the order of the draws, so a match
    // cannot come from the order of insertion.
    std::sort(devices.begin(), devices.end(),
              [](const auto& a, const auto& b) { return bus_order_less(a.first, b.first); });
    std::string expected;
    for (const auto& [id, name] : devices) {
        // Sixteen digits and the terminator. Each snprintf writes two digits and a NUL, which the
        // next one overwrites.
        char hex[17];
        for (int i = 0; i < 8; ++i) snprintf(hex + 2 * i, 3, "%02X", id[i]);
        expected += std::string(hex) + " : " + name + "\n";
    }

    sim::simulator ds2480b(make_simulator(sim::adapter_kind::ds2480b, net));
    sim::simulator passive(make_simulator(sim::adapter_kind::passive, net));
    ASSERT_TRUE(ds2480b.ok() && passive.ok());
    const auto first = run_against(THERMLET_DS2480B, ds2480b, {"-w"});
    const auto second = run_against(THERMLET_PASSIVE, passive, {"-w"});
    EXPECT_EQ(first.status, 0);
    EXPECT_EQ(second.status, 0);
    EXPECT_EQ(first.out, expected);
    EXPECT_EQ(second.out, expected);
}

// The passive adapter is never asked anything at acquire: a dead one is only
// noticed at the first reset. The DS2480B program must find its adapter first.
TEST(passive_program, acquires_an_adapter_that_answers_nothing) {
    sim::network net;
    sim::simulator passive(make_simulator(sim::adapter_kind::passive, net));
    sim::simulator ds2480b(make_simulator(sim::adapter_kind::ds2480b, net));
    ASSERT_TRUE(passive.ok() && ds2480b.ok());
    passive.set_silent(true);
    ds2480b.set_silent(true);

    const auto quiet = run_against(THERMLET_PASSIVE, passive, {"-a", "-n", "0"});
    EXPECT_EQ(quiet.status, 0);
    EXPECT_EQ(quiet.out, "");
    // Exit status 0 alone would not show that nothing was asked; the empty trace does.
    EXPECT_TRUE(passive.host_bytes().empty());

    const auto refused = run_against(THERMLET_DS2480B, ds2480b, {"-a", "-n", "0"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.out.rfind("Error 5: DS2480B Adapter Not Detected\r\n", 0), 0u) << refused.out;
}

}  // namespace

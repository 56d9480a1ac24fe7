// The network file at its limits: deep coupler trees, large networks.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

#include "sim/sim.h"

namespace {

std::string coupler_line(uint64_t n) { return "coupler " + sim::rom_hex(sim::rom_make(0x1F, n)) + "\nmain\n"; }

// Couplers nested `depth` deep, a sensor in the innermost.
std::string nested(int depth) {
    std::string text;
    for (int i = 0; i < depth; ++i) text += coupler_line(static_cast<uint64_t>(i) + 1);
    text += sim::rom_hex(sim::rom_make(0x28, 1)) + "\n";
    for (int i = 0; i < depth; ++i) text += "end\n";
    return text;
}

TEST(NetworkLimits, CouplersNestUpTo64Deep) {
    sim::network net;
    std::string error;
    ASSERT_TRUE(sim::network_parse(nested(64), "deep.txt", net, error)) << error;
    const sim::device* d = &net.main_lan.at(0);
    for (int level = 1; level < 64; ++level) d = &d->main_branch.at(0);
    ASSERT_EQ(d->main_branch.size(), 1u);
    EXPECT_EQ(d->main_branch[0].id, sim::rom_make(0x28, 1));
}

// Refused at the line that opens the 65th level, however deep the file goes.
TEST(NetworkLimits, DeeperNestingIsRefusedAtItsLine) {
    for (int depth : {65, 20000}) {
        SCOPED_TRACE(depth);
        sim::network net;
        std::string error;
        EXPECT_FALSE(sim::network_parse(nested(depth), "deep.txt", net, error));
        EXPECT_EQ(error, "deep.txt:129: couplers nested deeper than 64");
    }
}

// 10 000 devices: sensors on the main LAN and on the branches of couplers,
// and a duplicate at the very end that must be found against all of them.
TEST(NetworkLimits, TenThousandDevicesParseInUnderASecond) {
    std::string text;
    uint64_t serial = 1;
    int devices = 0;
    while (devices < 10000) {
        if (devices % 100 == 0) {
            const uint64_t first = serial;
            serial += 3;
            text += coupler_line(first) + sim::rom_hex(sim::rom_make(0x22, first + 1)) + "\naux\n" +
                    sim::rom_hex(sim::rom_make(0x10, first + 2)) + "\nend\n";
            devices += 3;
        } else {
            text += sim::rom_hex(sim::rom_make(0x28, serial++)) + " temp=21.5\n";
            ++devices;
        }
    }
    sim::network net;
    std::string error;
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(sim::network_parse(text, "large.txt", net, error)) << error;
    const auto took = std::chrono::steady_clock::now() - start;
    std::printf("10000 devices parsed in %.1f ms\n", std::chrono::duration<double, std::milli>(took).count());
    EXPECT_LT(took, std::chrono::seconds(1));
    EXPECT_EQ(net.main_lan.size(), 10000u - 2 * 100);

    const std::string again = text + sim::rom_hex(sim::rom_make(0x22, 2)) + "\n";
    EXPECT_FALSE(sim::network_parse(again, "large.txt", net, error));
    EXPECT_EQ(error, "large.txt:" + std::to_string(static_cast<int>(std::count(text.begin(), text.end(), '\n')) + 1) +
                         ": ROM id " + sim::rom_hex(sim::rom_make(0x22, 2)) + " already given on line 3");
}

}  // namespace

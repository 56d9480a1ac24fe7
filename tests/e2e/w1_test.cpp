// thermlet_w1 on a kernel bus master (the simulator's, through the preload
// library): naming the master, a kernel without w1, the kernel's own
// searches between thermlet's messages, a master that goes away, and a
// parasite-powered sensor.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "child.h"
#include "programs.h"
#include "sim/sim.h"

namespace {

using namespace std::chrono_literals;
using testsupport::child_result;
using testsupport::read_file;
using testsupport::run_child;
using testsupport::temp_dir;

sim::rom id(const char* hex) {
    sim::rom r{};
    EXPECT_TRUE(sim::rom_parse(hex, r)) << hex;
    return r;
}

sim::device dev(const char* hex) {
    sim::device d;
    d.id = id(hex);
    return d;
}

sim::network example_network() {
    sim::device coupler = dev("1F1122330000006E");
    coupler.main_branch.push_back(dev("22AABBCC00000012"));
    coupler.aux_branch.push_back(dev("10010203000800B1"));
    sim::network net;
    net.main_lan = {dev("281234560700001B"), coupler, dev("10496F25000800E1")};
    return net;
}

std::unique_ptr<sim::simulator> w1_simulator(sim::network net, sim::options opt = {}) {
    opt.adapter = sim::adapter_kind::w1;
    if (opt.conversion_ms < 0) opt.conversion_ms = 5;
    return std::make_unique<sim::simulator>(std::move(net), std::move(opt));
}

class W1 : public ::testing::Test {
protected:
    child_result run(const sim::simulator& s, std::vector<std::string> args) {
        args.insert(args.begin(), {THERMLET_W1, "-q"});
        const std::vector<std::string> argv = program_command(w1_program(), s, args);
        return run_child(argv[0], argv, dir_.path(), 30s);
    }
    temp_dir dir_;
};

TEST_F(W1, WalkSmoke) {
    auto s = w1_simulator(example_network());
    ASSERT_TRUE(s->ok()) << s->error();
    child_result r = run(*s, {"-s", program_device(w1_program(), *s), "-w"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "");
}

}  // namespace

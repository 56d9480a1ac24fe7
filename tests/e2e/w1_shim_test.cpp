// The preload shim that lets a program's NETLINK_CONNECTOR socket reach the
// simulator's kernel bus master: a small client, unchanged from what it
// would be on a real kernel, run through it.
#include <gtest/gtest.h>

#include "child.h"
#include "sim/sim.h"

namespace {

using namespace std::chrono_literals;
using testsupport::child_result;
using testsupport::run_child;

child_result run_client(const std::vector<std::string>& env) {
    std::vector<std::string> args = {"/usr/bin/env", "LD_PRELOAD=" THERMLET_W1_SHIM};
    args.insert(args.end(), env.begin(), env.end());
    args.push_back(THERMLET_W1_SHIM_CLIENT);
    return run_child(args[0], args, "", 10s);
}

TEST(W1Shim, AProgramForTheKernelTalksToTheSimulatedMasterThroughIt) {
    sim::network net;
    sim::device a, b;
    a.id = sim::rom_make(0x28, 0x0A);
    b.id = sim::rom_make(0x10, 0x05);
    net.main_lan = {a, b};
    sim::options opt;
    opt.adapter = sim::adapter_kind::w1;
    sim::simulator s(net, opt);
    ASSERT_TRUE(s.ok()) << s.error();

    child_result r = run_client({"THERMLET_W1_SOCKET=" + s.device_path()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "close on exec: yes\n"
                     "other socket: family 1\n"
                     "bind: 0\n"
                     "bound: family 16 pid own groups 0\n"
                     "setsockopt: 0\n"
                     "sendmsg: whole\n"
                     "list from: family 16 pid 0 groups 0 len 12\n"
                     "masters: " + std::to_string(s.w1_master()) + " of 4 bytes\n"
                     "reset from: family 16 pid 0 groups 0 len 12\n"
                     "reset: status 0\n"
                     "found: 10 05 00 00 00 00 00 " + sim::rom_hex(b.id).substr(14) + "\n"
                     "found: 28 0A 00 00 00 00 00 " + sim::rom_hex(a.id).substr(14) + "\n"
                     "search: status 0\n"
                     "non-blocking: yes, EAGAIN\n"
                     "to a user port: ECONNREFUSED\n"
                     "close: 0\n");
    // What the client sent reached the bus: the reset and the search.
    ASSERT_TRUE(s.wait_idle(3s));
    EXPECT_EQ(s.host_bytes(), (std::vector<uint8_t>{0x00, 0xF0}));
}

TEST(W1Shim, WithoutTheSocketTheConnectorIsMissingAsOnAKernelWithoutIt) {
    // The variable empty, or not there at all (env's -u comes first).
    for (const std::vector<std::string>& env :
         {std::vector<std::string>{"THERMLET_W1_SOCKET="}, std::vector<std::string>{"-u", "THERMLET_W1_SOCKET"}}) {
        SCOPED_TRACE(env[0]);
        std::vector<std::string> args = {"/usr/bin/env"};
        args.insert(args.end(), env.begin(), env.end());
        args.insert(args.end(), {"LD_PRELOAD=" THERMLET_W1_SHIM, THERMLET_W1_SHIM_CLIENT});
        child_result r = run_child(args[0], args, "", 10s);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "socket: EPROTONOSUPPORT\n");
    }
}

}  // namespace

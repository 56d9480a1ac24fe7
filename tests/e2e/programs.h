// The programs that the process-level tables run, and how they differ.
#pragma once

#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

#include "sim/sim.h"

struct program_under_test {
    std::string name;  // for test names
    std::string path;
    sim::adapter_kind adapter;
    bool strong_pullup;  // can feed a parasite-powered sensor during a conversion
    bool serial_line;    // reached through a serial device (here a pseudo-terminal)
    // Can watch a conversion end in the read slots after Convert T; a kernel
    // bus master may reset the bus between two messages, which ends them, so
    // thermlet_w1 watches only where the master's own search is off (as on
    // the simulators here unless a test turns it on).
    bool sees_conversion_end;
};

inline program_under_test w1_program() { return {"w1", THERMLET_W1, sim::adapter_kind::w1, false, false, true}; }

// The serial programs; with_w1 adds thermlet_w1, for the tables that make
// sense on a kernel bus master too.
inline std::vector<program_under_test> e2e_programs(bool with_w1 = false) {
    std::vector<program_under_test> programs = {
        {"ds2480b", THERMLET_DS2480B, sim::adapter_kind::ds2480b, true, true, true},
        {"passive", THERMLET_PASSIVE, sim::adapter_kind::passive, false, true, true},
    };
    if (with_w1) programs.push_back(w1_program());
    return programs;
}

// What the device setting (-s, TTY) names for program on simulator s: the
// pseudo-terminal, or the kernel bus master the simulator plays.
inline std::string program_device(const program_under_test& program, const sim::simulator& s) {
    if (program.adapter == sim::adapter_kind::w1) return "w1_bus_master" + std::to_string(s.w1_master());
    return s.device_path();
}

// argv (argv[0] the program's path) as run_child takes it: thermlet_w1 runs
// through the preload library that gives its netlink socket to the simulator.
inline std::vector<std::string> program_command(const program_under_test& program, const sim::simulator& s,
                                                std::vector<std::string> argv) {
    if (program.adapter != sim::adapter_kind::w1) return argv;
    const char* asan = std::getenv("ASAN_OPTIONS");
    // A sanitizer build wants its runtime first; the shim comes before it.
    const std::string asan_options = (asan && *asan ? std::string(asan) + ":" : "") + "verify_asan_link_order=0";
    // The lock files go beside the simulator's socket, never to the host's /run/lock.
    const std::string socket = s.device_path();
    argv.insert(argv.begin(), {"/usr/bin/env", "LD_PRELOAD=" THERMLET_W1_SHIM, "THERMLET_W1_SOCKET=" + socket,
                               "THERMLET_LOCK_DIR=" + socket.substr(0, socket.rfind('/')),
                               "ASAN_OPTIONS=" + asan_options});
    return argv;
}

// Where a w1 program under test keeps the master's lock file.
inline std::string w1_lock_path(const sim::simulator& s) {
    const std::string socket = s.device_path();
    return socket.substr(0, socket.rfind('/')) + "/thermlet-w1_bus_master" + std::to_string(s.w1_master()) + ".lock";
}

// ctest and failure messages name the program instead of dumping its bytes.
inline void PrintTo(const program_under_test& program, std::ostream* out) { *out << program.name; }

// For INSTANTIATE_TEST_SUITE_P(..., ::testing::ValuesIn(e2e_programs()), program_name).
struct program_name {
    template <class Info>
    std::string operator()(const Info& info) const {
        return info.param.name;
    }
};

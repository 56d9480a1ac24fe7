// The programs that the process-level tables run, and how they differ.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "sim/sim.h"

struct program_under_test {
    std::string name;  // for test names
    std::string path;
    sim::adapter_kind adapter;
    bool strong_pullup;  // can feed a parasite-powered sensor during a conversion
};

inline std::vector<program_under_test> e2e_programs() {
    return {
        {"ds2480b", THERMLET_DS2480B, sim::adapter_kind::ds2480b, true},
        {"passive", THERMLET_PASSIVE, sim::adapter_kind::passive, false},
    };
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

// The network of examples/network.txt, as the simulator's tests load it.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "sim/sim.h"

namespace testsupport {

// Loads the example network into net; a failure says why.
inline ::testing::AssertionResult load_example_network(sim::network& net) {
    std::string error;
    if (sim::network_load(THERMLET_SOURCE_DIR "/examples/network.txt", net, error)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << error;
}

}  // namespace testsupport

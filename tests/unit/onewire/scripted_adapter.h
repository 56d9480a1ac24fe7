// A stand-in for the adapter stack: each operation does what the test set
// and records what it was asked.
#pragma once

#include <functional>
#include <vector>

#include "onewire/wire.h"

struct scripted_adapter {
    int reset_result = 1;
    int reset_pushes = 0;  // code a failing reset pushes, 0 for none
    // Turns a block into its answer; returns the block's result.
    std::function<int(std::vector<uint8_t>&)> on_block = [](std::vector<uint8_t>&) { return 1; };
    std::function<int(int port, int with_reset, int alarm_only)> on_next =
        [](int, int, int) { return 0; };

    int resets = 0;
    std::vector<std::vector<uint8_t>> blocks;  // as sent
};

scripted_adapter& adapter();  // fresh for each test: reset by the fixture
void adapter_reset();

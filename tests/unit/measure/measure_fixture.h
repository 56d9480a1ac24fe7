// What the measure tests share: the ids and scratchpads of their devices, the
// recorded outputs and the reset of every layer's state.
#pragma once

#include <string>
#include <vector>

#include "fake_stack.h"
#include "measure/measure.h"

// What read_sensor handed the output layer, in order (recorder.cpp):
// "write <text>", "reading <n> C=<c> F=<f> <id>", "no reading <n>".
extern std::vector<std::string> outputs;

inline const rom_id DS18B20 = fake::rom("281234560700001B");
inline const rom_id DS1820 = fake::rom("10496F25000800E1");
inline const rom_id DS1822 = fake::rom("22AABBCC00000012");
inline const rom_id COUPLER = fake::rom("1F1122330000006E");
inline const rom_id MAIN_1 = fake::rom("2801010101010101");
inline const rom_id MAIN_2 = fake::rom("2802020202020202");
inline const rom_id AUX_1 = fake::rom("10010203000800B1");

inline const fake::scratchpad GOOD_18B20 = {0x91, 0x01, 0x4B, 0x46, 0x7F, 0xFF, 0x0F, 0x10, 0x25};  // 25.0625
inline const fake::scratchpad GOOD_1820 = {0x31, 0x00, 0x4B, 0x46, 0xFF, 0xFF, 0x05, 0x10, 0x1C};   // 24.4375
inline const fake::scratchpad POWERUP_1820 = {0xAA, 0x00, 0x4B, 0x46, 0xFF, 0xFF, 0x0C, 0x10, 0x87};
inline const fake::scratchpad BAD_CRC = {0x91, 0x01, 0x4B, 0x46, 0x7F, 0xFF, 0x0F, 0x10, 0x26};
inline const fake::scratchpad ZEROS{};

// No devices, no outputs, every layer's state at zero, no conversion wait.
inline void measure_test_reset() {
    fake::clear();
    registry_reset_state();
    measure_reset_state();
    onewire_reset_state();
    outputs.clear();
    read_time = 0;
}

// COUPLER with MAIN_1 and MAIN_2 on its main branch and AUX_1 on its aux
// branch, each answering a good scratchpad.
inline void add_coupler() {
    coupler_list.push_back({COUPLER, {MAIN_1, MAIN_2}, {AUX_1}});
    fake::add(COUPLER);
    fake::add(MAIN_1).steady = GOOD_18B20;
    fake::add(MAIN_2).steady = GOOD_18B20;
    fake::add(AUX_1).steady = GOOD_1820;
}

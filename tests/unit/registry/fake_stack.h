// A scripted adapter stack for the unit tests of the layers above the
// adapter: devices answer by their ids, and every operation is logged.
#pragma once

#include <array>
#include <deque>
#include <string>
#include <vector>

#include "onewire/wire.h"

namespace fake {

using scratchpad = std::array<uint8_t, 9>;

struct device {
    rom_id rom{};
    std::deque<scratchpad> once;  // answered first, one per read
    scratchpad steady{};          // answered when `once` is empty
    bool confirms = true;         // a coupler that confirms its commands
    int confirms_left = -1;       // and stops after so many (-1: never)
};

void clear();  // no devices, empty log, normal level
device& add(const rom_id& rom);
void set_no_presence(bool on);
// Every search pass finds the first device again and never the last.
void set_stuck_search(bool on);
// A search finds every device, in ascending order of their bytes.

// "reset", "select <id>", "convert", "pullup", "normal", "read <id>",
// "coupler <command byte> <id>", "release".
const std::vector<std::string>& log();
void clear_log();
// The log entries that start with prefix.
std::vector<std::string> log_of(const std::string& prefix);

rom_id rom(const char* hex16);
std::string hex(const rom_id& rom);
// 8 scratchpad bytes; the CRC8 is appended.
scratchpad with_crc(std::array<uint8_t, 8> bytes);

}  // namespace fake

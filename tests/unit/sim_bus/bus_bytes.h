// Byte-level access to sim::bus for the tests: what a host builds from slots,
// and the devices they put on it.
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <thread>
#include <vector>

#include "sim/bus.h"

namespace bus_bytes {

// A device of the family with the serial number, defaults otherwise.
inline sim::device dev(uint8_t family, uint64_t serial, bool parasite = false) {
    sim::device d;
    d.id = sim::rom_make(family, serial);
    d.parasite = parasite;
    return d;
}

// Eight slots, least significant bit first; returns what the line read.
inline uint8_t exchange(sim::bus& b, uint8_t byte) {
    uint8_t got = 0;
    for (int i = 0; i < 8; ++i) got |= static_cast<uint8_t>(b.slot((byte >> i) & 1) << i);
    return got;
}

inline void write(sim::bus& b, std::initializer_list<uint8_t> bytes) {
    for (uint8_t v : bytes) exchange(b, v);
}

inline void write_rom(sim::bus& b, const sim::rom& id) {
    for (uint8_t v : id) exchange(b, v);
}

inline uint8_t read(sim::bus& b) { return exchange(b, 0xFF); }

inline std::vector<uint8_t> read(sim::bus& b, int count) {
    std::vector<uint8_t> out;
    for (int i = 0; i < count; ++i) out.push_back(read(b));
    return out;
}

// Reset, Match ROM, id.
inline sim::presence select(sim::bus& b, const sim::rom& id) {
    const sim::presence p = b.reset();
    write(b, {0x55});
    write_rom(b, id);
    return p;
}

inline std::vector<uint8_t> read_scratchpad(sim::bus& b, const sim::rom& id) {
    select(b, id);
    write(b, {0xBE});
    return read(b, 9);
}

struct pass {
    bool found = false;          // some device answered every bit
    sim::rom id{};
    int last_zero_conflict = 0;  // 1-based bit of the last conflict taken as 0
    int first_conflict = 0;      // 1-based bit of the first conflict
};

// One search pass at slot level (the reset and the command byte are the
// caller's): at a conflict at bit b it takes 1 when b == fork, the previous
// id's bit when b < fork, else 0.
inline pass search_pass(sim::bus& b, int fork, const sim::rom& previous) {
    pass p;
    for (int i = 0; i < 64; ++i) {
        const int bit = b.slot(1);
        const int complement = b.slot(1);
        int direction = bit;
        if (bit && complement) return p;  // nobody left
        if (!bit && !complement) {
            const int number = i + 1;
            if (p.first_conflict == 0) p.first_conflict = number;
            if (number < fork)
                direction = (previous[i / 8] >> (i % 8)) & 1;
            else
                direction = number == fork ? 1 : 0;
            if (direction == 0) p.last_zero_conflict = number;
        }
        b.slot(direction);
        if (direction) p.id[i / 8] |= static_cast<uint8_t>(1 << (i % 8));
    }
    p.found = true;
    return p;
}

// Every device a search command finds, in search order, a reset before each pass.
inline std::vector<sim::rom> search_all(sim::bus& b, uint8_t command = 0xF0) {
    std::vector<sim::rom> ids;
    int fork = 0;
    sim::rom previous{};
    for (;;) {
        b.reset();
        write(b, {command});
        const pass p = search_pass(b, fork, previous);
        if (!p.found) break;
        ids.push_back(p.id);
        if (p.last_zero_conflict == 0) break;
        fork = p.last_zero_conflict;
        previous = p.id;
    }
    return ids;
}

// Waits until the clock has passed `duration` since `from`.
inline void wait_until(std::chrono::steady_clock::time_point from,
                       std::chrono::steady_clock::duration duration) {
    const auto end = from + duration;
    while (std::chrono::steady_clock::now() < end) std::this_thread::sleep_until(end);
}

}  // namespace bus_bytes

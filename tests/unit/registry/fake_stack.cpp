/*
 * Answers the wire calls from a table of scripted devices instead of a bus, and logs operations as
 * text that tests can compare. Tests fill the table with add(); a select block then picks a
 * device, and a following read block returns that device's next scripted scratchpad. A reset drops
 * the selection, so a read must come after a select with no reset between them. The state is
 * global to the process, so clear() has to run between tests.
 */
#include "fake_stack.h"

#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <map>

namespace fake {
namespace {

// The order of the keys is the order of the search. Map entries keep their address when others are
// added, so `selected` and the references from add() hold until clear().
std::map<rom_id, device> devices;
std::vector<std::string> entries;
const device* selected = nullptr;
bool no_presence = false;
bool stuck_search = false;
int level = LEVEL_NORMAL;

// Bitwise CRC8, lowest bit first: the single byte 0x01 gives 0x5E.
uint8_t crc_of(const uint8_t* data, std::size_t n) {
    uint8_t crc = 0;
    for (std::size_t i = 0; i < n; ++i) {
        uint8_t b = data[i];
        for (int bit = 0; bit < 8; ++bit) {
            uint8_t mix = (crc ^ b) & 1;
            crc >>= 1;
            if (mix) crc ^= 0x8C;
            b >>= 1;
        }
    }
    return crc;
}

// Level and selection are dropped even when nobody answers, and the reset is logged either way.
bool presence() {
    level = LEVEL_NORMAL;
    selected = nullptr;
    entries.push_back("reset");
    return !no_presence && !devices.empty();
}

rom_id id_at(const uint8_t* p) {
    rom_id r;
    for (int i = 0; i < 8; ++i) r[i] = p[i];
    return r;
}

// The block is 0x55, eight id bytes, the command at b[9], then slots the device fills. A
// confirmation repeats the command in the last byte; without one the buffer stays as the caller
// sent it.
void coupler_block(uint8_t* b, int length) {
    rom_id id = id_at(b + 1);
    char head[16];
    std::snprintf(head, sizeof head, "coupler %02X ", b[9]);
    entries.push_back(head + hex(id));
    auto it = devices.find(id);
    if (it == devices.end() || id[0] != 0x1F || !it->second.confirms) return;  // the FF slots read FF
    // With confirms_left at 2, two commands are confirmed and the third is not; a negative count
    // never runs down.
    if (it->second.confirms_left == 0) return;
    if (it->second.confirms_left > 0) --it->second.confirms_left;
    if (length == 13) b[11] = 0x00;  // a device answered on the branch
    b[length - 1] = b[9];
}

}  // namespace

void clear() {
    devices.clear();
    entries.clear();
    selected = nullptr;
    no_presence = false;
    stuck_search = false;
    level = LEVEL_NORMAL;
}

// Adding an id again returns the existing device with its script intact.
device& add(const rom_id& r) {
    device& d = devices[r];
    d.rom = r;
    return d;
}

void set_no_presence(bool on) { no_presence = on; }
void set_stuck_search(bool on) { stuck_search = on; }
const std::vector<std::string>& log() { return entries; }
void clear_log() { entries.clear(); }

std::vector<std::string> log_of(const std::string& prefix) {
    std::vector<std::string> out;
    for (const std::string& e : entries) {
        if (e.compare(0, prefix.size(), prefix) == 0) out.push_back(e);
    }
    return out;
}

rom_id rom(const char* hex16) {
    rom_id r{};
    for (int i = 0; i < 8; ++i) {
        char pair[3] = {hex16[2 * i], hex16[2 * i + 1], 0};
        r[i] = static_cast<uint8_t>(std::strtoul(pair, nullptr, 16));
    }
    return r;
}

std::string hex(const rom_id& r) {
    char text[17];
    // Each call writes two digits and a terminator that the next call overwrites; the last one
    // lands in text[16].
    for (int i = 0; i < 8; ++i) std::snprintf(text + 2 * i, 3, "%02X", r[i]);
    return text;
}

scratchpad with_crc(std::array<uint8_t, 8> bytes) {
    scratchpad s{};
    for (int i = 0; i < 8; ++i) s[i] = bytes[i];
    s[8] = crc_of(bytes.data(), 8);
    return s;
}

}  // namespace fake

using namespace fake;

int wire_acquire(int, const char*) { return 1; }
void wire_release(int) { entries.push_back("release"); }
int wire_reset(int) { return presence(); }
int wire_select_block(int port, uint8_t* buffer, int length) { return wire_select_then_block(port, buffer, length); }

int wire_block(int, int reset_first, uint8_t* b, int length) {
    if (reset_first && !presence()) return 0;
    if (b[0] == 0x55 && length == 9) {
        auto it = devices.find(id_at(b + 1));
        // An unknown id deselects, yet the block itself still succeeds, as writing to an empty bus
        // does.
        selected = it == devices.end() ? nullptr : &it->second;
        entries.push_back("select " + hex(id_at(b + 1)));
    } else if (b[0] == 0x55 && (length == 11 || length == 13)) {
        coupler_block(b, length);
    } else if (b[0] == 0xBE && length == 10) {
        entries.push_back(selected ? "read " + hex(selected->rom) : "read nobody");
        if (!selected) return 1;  // nobody drives the bus: the 0xFF slots read 0xFF
        device& d = devices[selected->rom];
        scratchpad s = d.steady;
        if (!d.once.empty()) {
            s = d.once.front();
            d.once.pop_front();
        }
        for (int i = 0; i < 9; ++i) b[i + 1] = s[i];
    }
    return 1;
}

int wire_write_byte_power(int, int byte) {
    entries.push_back(byte == 0x44 ? "convert" : "write");
    // The pull-up set here makes no "pullup" entry; only wire_set_level logs one.
    level = LEVEL_STRONG_PULLUP;
    return 1;
}

int wire_set_level(int, int new_level) {
    // Every request is logged, also one for the level already in force.
    entries.push_back(new_level == LEVEL_STRONG_PULLUP ? "pullup" : "normal");
    level = new_level;
    return level;
}

std::string wire_device_name(const char* device) { return device ? device : ""; }
bool wire_gone(int) { return false; }
bool wire_reconversion_watched(int) { return false; }

int wire_next(int port, int with_reset, int) {
    wire_search_state& s = wire_search(port);
    // After the last device one call returns 0 and clears the flag, so the call after that starts
    // over. Two devices give 1, 1, 0, then the first again.
    if (s.search_done) {
        s.search_done = 0;
        return 0;
    }
    if (with_reset && !presence()) return 0;
    if (stuck_search && !devices.empty()) {
        s.current_rom = devices.begin()->first;
        s.search_fork = 1;
        return 1;
    }
    // search_fork serves only as a mark that a pass is under way; the position is current_rom.
    auto it = s.search_fork == 0 ? devices.begin() : devices.upper_bound(s.current_rom);
    if (it == devices.end()) {
        s.search_fork = 0;
        return 0;
    }
    s.current_rom = it->first;
    s.search_done = std::next(it) == devices.end();
    s.search_fork = s.search_done ? 0 : 1;
    return 1;
}

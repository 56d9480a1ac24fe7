// The network operations both adapter stacks share, built on the linked
// stack's wire_reset, wire_block and wire_next.

#include <algorithm>

#include "onewire/wire.h"

namespace {

constexpr uint8_t MATCH_ROM = 0x55;

wire_search_state search_states[WIRE_PORTS];

}  // namespace

// Hands out the table entry itself, so a caller's changes reach wire_select; port must be 0 to 15.
wire_search_state& wire_search(int port) { return search_states[port]; }

void wire_search_clear(wire_search_state& s) {
    s.search_fork = 0;
    s.search_done = 0;
}

int wire_first(int port, int with_reset, int alarm_only) {
    // current_rom survives the clearing; a zero search_fork alone makes wire_next start over.
    wire_search_clear(search_states[port]);
    return wire_next(port, with_reset, alarm_only);
}

void wire_rom(int port, rom_id& buffer, int get) {
    if (get)
        buffer = search_states[port].current_rom;
    else
        search_states[port].current_rom = buffer;
}

int wire_select(int port) {
    if (!wire_reset(port)) {
        error_push(ERR_NO_DEVICES);
        return 0;
    }
    const rom_id& rom = search_states[port].current_rom;
    uint8_t block[1 + std::tuple_size_v<rom_id>];
    block[0] = MATCH_ROM;
    std::copy(rom.begin(), rom.end(), block + 1);
    // The block is 9 bytes, and the bus's echo overwrites it in place, so the checks below compare
    // what came back.
    if (!wire_block(port, 0, block, sizeof block)) {
        error_push(ERR_BLOCK_TRANSFER);
        return 0;
    }
    // A changed ROM byte returns 0 without pushing an error, even when the first byte is wrong
    // too.
    if (!std::equal(rom.begin(), rom.end(), block + 1)) return 0;
    if (block[0] != MATCH_ROM) {
        error_push(ERR_WRITE_VERIFY);
        return 0;
    }
    return 1;
}

int wire_select_then_block(int port, uint8_t* buffer, int length) {
    return wire_select(port) && wire_block(port, 0, buffer, length);
}

void onewire_reset_state() {
    error_reset();
    for (int port = 0; port < WIRE_PORTS; ++port) {
        search_states[port] = wire_search_state{};
        crc8_reset(port, 0);
    }
    coupler_forget_active();
    wire_stop_clear();
    // Only the values go back: the offers come from static initialisers, which do not run twice.
    wire_stack_options() = wire_stack_settings{};
}

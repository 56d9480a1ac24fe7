// The network operations of the passive adapter, built on its time slots:
// blocks are plain byte slots, the search walks the id bit by bit, and there
// is no strong pull-up.
#include "adapter_passive/slots.h"
#include "onewire/wire.h"

namespace {

constexpr uint8_t SEARCH_ROM = 0xF0;
constexpr uint8_t ALARM_SEARCH = 0xEC;
constexpr int LARGEST_BLOCK = 160;

// Read slot pairs during the search: the id bit, then its complement.
constexpr int PAIR_CONFLICT = 0;  // devices with both values take part
constexpr int PAIR_NOBODY = 3;    // no device takes part
constexpr int SLOT_NO_ECHO = 0xFF;

int rom_bit(const rom_id& rom, int b) { return (rom[(b - 1) / 8] >> ((b - 1) % 8)) & 1; }

void set_rom_bit(rom_id& rom, int b, int value) {
    const uint8_t mask = static_cast<uint8_t>(1u << ((b - 1) % 8));
    if (value)
        rom[(b - 1) / 8] |= mask;
    else
        rom[(b - 1) / 8] &= static_cast<uint8_t>(~mask);
}

// A reset that got no echo at all is a line that does not answer, not an
// empty segment: a line error, where an empty bus and a failing port have
// pushed their own codes.
int reset_or_report(int port) {
    if (wire_reset(port)) return 1;
    error_push(slot_reset_unanswered(port) ? ERR_READ_COM : ERR_NO_DEVICES);
    return 0;
}

}  // namespace

int wire_block(int port, int reset_first, uint8_t* buffer, int length) {
    if (length > LARGEST_BLOCK) {
        error_push(ERR_BLOCK_TOO_LARGE);
        return 0;
    }
    if (reset_first && !reset_or_report(port)) return 0;
    if (length > 0 && !slot_port_open(port)) {
        error_push(ERROR_PORT_NOT_OPEN);
        return 0;
    }
    slot_operation_begin(port);
    slot_block(port, buffer, length);
    return 1;
}

int wire_write_byte_power(int port, int byte) {
    if (!slot_port_open(port)) {
        error_push(ERROR_PORT_NOT_OPEN);
        return 0;
    }
    slot_operation_begin(port);
    // The byte goes out in plain slots: there is no strong pull-up to follow it.
    slot_byte(port, byte);
    return 0;
}

// This adapter can only let the bus idle at its ordinary pull-up.
int wire_set_level(int, int) { return LEVEL_NORMAL; }

int wire_next(int port, int with_reset, int alarm_only) {
    if (port < 0 || port >= WIRE_PORTS) {
        // No search state to keep: fail as on a port that is not open.
        if (with_reset) {
            wire_reset(port);
            error_push(ERR_NO_DEVICES);
        } else {
            error_push(ERROR_PORT_NOT_OPEN);
        }
        return 0;
    }
    wire_search_state& s = wire_search(port);
    crc8_reset(port, 0);

    if (s.search_done) {
        wire_search_clear(s);
        return 0;
    }
    if (with_reset && !reset_or_report(port)) {
        s.search_fork = 0;
        return 0;
    }
    if (!slot_port_open(port)) {
        wire_search_clear(s);
        error_push(ERROR_PORT_NOT_OPEN);
        return 0;
    }
    slot_operation_begin(port);
    slot_byte(port, alarm_only ? ALARM_SEARCH : SEARCH_ROM);

    const int last_fork = s.search_fork;
    int last_zero = 0;
    unsigned crc = 0;
    int b = 1;
    bool echo_lost = false;
    while (b <= 64) {
        int first, second;
        slot_search_reads(port, first, second);
        // No echo: the slots after it would not be waited for either.
        if (first == SLOT_NO_ECHO || second == SLOT_NO_ECHO) {
            echo_lost = true;
            break;
        }
        const int pair = ((2 * first) | second) & 0xFF;
        if (pair == PAIR_NOBODY) break;

        int direction;
        if (pair == PAIR_CONFLICT) {
            if (b < last_fork)
                direction = rom_bit(s.current_rom, b);
            else
                direction = b == last_fork ? 1 : 0;
            if (direction == 0) last_zero = b;
        } else {
            direction = 1 - (second & 1);
        }
        set_rom_bit(s.current_rom, b, direction);
        slot_search_write(port, direction);
        if (b % 8 == 0) crc = crc8_add(port, s.current_rom[b / 8 - 1]);
        ++b;
    }
    slot_search_end(port);

    if (b > 64 && crc == 0 && s.current_rom[0] != 0) {
        s.search_fork = last_zero;
        s.search_done = last_zero == 0;
        return 1;
    }
    wire_search_clear(s);
    // A line gone silent in mid-pass is no end of the segment's devices.
    if (echo_lost) error_push(ERR_READ_COM);
    return 0;
}

// Each answer is awaited in turn here: the plain order.
int wire_select_block(int port, uint8_t* buffer, int length) { return wire_select_then_block(port, buffer, length); }

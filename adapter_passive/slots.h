// What the network half of the passive stack (and its tests) may call of the
// serial half: the time slots, one character each, and whether a port is open.
#pragma once

#include <cstdint>

#include "onewire/wire.h"

// One time slot: bit 0 of bit decides write 1 (read) or write 0. Returns the
// bit read, or 0xFF when no echo came within 5 seconds (half a second while
// the line has stayed silent since an echo was last lost), when an earlier
// slot of the operation lost its echo, or when the port is not open.
int slot_bit(int port, int bit);
// Eight slots, least significant bit first; a slot without echo reads as 1.
// With --burst the eight go out in one write and their echoes are read
// together.
int slot_byte(int port, int byte);
// The bytes exchanged in place, as slot_byte does each; with --burst all
// their slots in one write.
void slot_block(int port, uint8_t* buffer, int length);

// A search step: its two read slots, then its write slot. With --burst the
// two reads go together, and the write slot waits to go out in front of the
// next step's reads, or alone at slot_search_end, which every pass calls.
void slot_search_reads(int port, int& first, int& second);
void slot_search_write(int port, int bit);
void slot_search_end(int port);

// Starts an operation (a block, a byte, a search pass): its slots are tried
// again after an earlier one lost an echo. Within the operation, a slot
// whose echo does not come makes the following ones read 0xFF at once.
void slot_operation_begin(int port);

// After a wire_reset that failed: true when it got no echo at all (or the
// line had stopped answering), which pushes no code; false when it failed
// with a code of its own (an empty bus, a port that failed).
bool slot_reset_unanswered(int port);

// True while the port holds a descriptor this stack opened.
bool slot_port_open(int port);

// Code pushed by operations that would need the line of a port that is not open.
constexpr int ERROR_PORT_NOT_OPEN = ERR_INIT_RESOURCE;

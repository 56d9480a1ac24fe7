// Stands in until the shared 1-Wire layer lands: every operation fails.
#include "onewire/wire.h"
// Bodies that do nothing or return 0, so callers find no device and no pending error; entry 0 has
// text, the other 102 are null.
const char* const error_messages[ERROR_MESSAGE_COUNT] = {"No Error Was Set"};
void error_push(int) {}
int error_pop() { return 0; }
int error_pending() { return 0; }
void error_print(FILE*) {}
int wire_first(int, int, int) { return 0; }
void wire_rom(int, rom_id&, int) {}
int wire_select(int) { return 0; }
void delay_ms(int) {}
static wire_search_state search_states[WIRE_PORTS];
// Real storage, zeroed at program start, because a reference must refer to something.
wire_search_state& wire_search(int port) { return search_states[port]; }
void crc8_reset(int, int) {}
unsigned crc8_add(int, unsigned) { return 0; }
int coupler_command(int, const rom_id&, int, int, uint8_t*) { return 0; }
int branch_first(int, const rom_id&, int) { return 0; }
int branch_next(int, const rom_id&, int) { return 0; }
void onewire_reset_state() {}

// Placeholder until the shared network operations land.
#include "onewire/wire.h"
int wire_first(int, int, int) { return 0; }
void wire_rom(int, rom_id&, int) {}
int wire_select(int) { return 0; }
void delay_ms(int) {}
static wire_search_state search_states[WIRE_PORTS];
wire_search_state& wire_search(int port) { return search_states[port]; }
void onewire_reset_state() {}

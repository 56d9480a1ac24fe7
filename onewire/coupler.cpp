// Placeholder until the coupler commands land.
#include "onewire/wire.h"
int coupler_command(int, const rom_id&, int, int, uint8_t*) { return 0; }
int branch_first(int, const rom_id&, int) { return 0; }
int branch_next(int, const rom_id&, int) { return 0; }

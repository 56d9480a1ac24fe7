// Stands in until this adapter stack lands: every operation fails.
#include "onewire/wire.h"
int wire_acquire(int, const char*) { return 0; }
void wire_release(int) {}
int wire_reset(int) { return 0; }
int wire_block(int, int, uint8_t*, int) { return 0; }
int wire_write_byte_power(int, int) { return 0; }
int wire_set_level(int, int) { return LEVEL_NORMAL; }
int wire_next(int, int, int) { return 0; }

// Placeholder until the CRC8 lands.
#include "onewire/wire.h"
void crc8_reset(int, int) {}
unsigned crc8_add(int, unsigned) { return 0; }

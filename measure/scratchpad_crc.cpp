// The scratchpad's CRC8, shared by the reading and the resolution setting.
#include "measure/measure.h"

unsigned scratchpad_crc(const uint8_t* buffer, bool& all_zero) {
    crc8_reset(0, 0);
    unsigned crc = 0;
    all_zero = true;
    for (int i = 1; i < SCRATCHPAD_EXCHANGE_SIZE; ++i) {
        crc = crc8_add(0, buffer[i]);
        all_zero = all_zero && buffer[i] == 0;
    }
    return crc;
}

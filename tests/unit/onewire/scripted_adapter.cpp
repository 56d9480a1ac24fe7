/*
 * Link-time replacements for the wire calls, all working on one shared object whose handlers
 * supply the answers and whose counters keep the trace.
 */
#include "scripted_adapter.h"

namespace {
scripted_adapter the_adapter;
}

scripted_adapter& adapter() { return the_adapter; }
// Assigning in place keeps references from adapter() valid while dropping handlers, counts and
// recorded blocks.
void adapter_reset() { the_adapter = scripted_adapter{}; }

int wire_acquire(int, const char*) { return 0; }
void wire_release(int) {}

int wire_reset(int) {
    ++the_adapter.resets;
    if (!the_adapter.reset_result && the_adapter.reset_pushes) error_push(the_adapter.reset_pushes);
    return the_adapter.reset_result;
}

int wire_block(int port, int reset_first, uint8_t* buffer, int length) {
    // A failed reset ends here, with the block neither recorded nor answered and the buffer
    // unchanged.
    if (reset_first && !wire_reset(port)) return 0;
    std::vector<uint8_t> block(buffer, buffer + length);
    // Stored before on_block rewrites the bytes in place.
    the_adapter.blocks.push_back(block);
    int result = the_adapter.on_block(block);
    // The handler must not grow the block past length, or this copy overruns the caller's buffer.
    std::copy(block.begin(), block.end(), buffer);
    return result;
}

int wire_write_byte_power(int, int) { return 0; }
int wire_set_level(int, int) { return LEVEL_NORMAL; }
bool wire_gone(int) { return false; }
bool wire_reconversion_watched(int) { return false; }

int wire_next(int port, int with_reset, int alarm_only) {
    return the_adapter.on_next(port, with_reset, alarm_only);
}

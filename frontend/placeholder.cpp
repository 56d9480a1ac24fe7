// Stands in until the front end lands.
#include "frontend/output.h"
int log_write(const char*) { return -1; }
int log_reading(int, float, float, const rom_id&) { return 0; }
int format_expand(char* out, const char*, int, float, float, const rom_id&) { out[0] = 0; return 1; }

// Placeholder until the error stack lands.
#include "onewire/wire.h"
const char* const error_messages[ERROR_MESSAGE_COUNT] = {"No Error Was Set"};
void error_push(int) {}
int error_pop() { return 0; }
int error_pending() { return 0; }
void error_print(FILE*) {}

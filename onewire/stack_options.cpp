// Options that only one adapter stack has. The stack offers each of its own
// when the program starts; the front end refuses an option no stack offered
// and leaves the values here, where only the stack that offered them looks.
#include "onewire/wire.h"

namespace {

// Constant-initialised: the stacks' offers come from static initialisers.
unsigned offered = 0;
wire_stack_settings settings;

}  // namespace

bool wire_option_offer(unsigned option) {
    offered |= option;
    return true;
}

bool wire_option_offered(unsigned option) { return (offered & option) == option; }

wire_stack_settings& wire_stack_options() { return settings; }

void wire_stack_options_clear() {
    offered = 0;
    settings = wire_stack_settings{};
}

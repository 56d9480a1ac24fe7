// The check that the device setting names something the linked adapter stack
// can use, with a message that names the cause the user can act on.
#include "frontend/command_line.h"
#include "onewire/wire.h"

bool device_check(const std::string& device) { return wire_check_device(device.c_str()) != 0; }

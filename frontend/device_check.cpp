// The check that the serial device may be read and written, with a message
// that names the cause the user can act on.
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "frontend/command_line.h"

bool device_check(const std::string& device) {
    if (device.empty()) {
        std::fputs("Error, no serial device is set: give one with -s, or with TTY in the configuration file\n",
                   stderr);
        return false;
    }
    if (access(device.c_str(), R_OK | W_OK) == 0) return true;
    if (errno == ENOENT) {
        std::fprintf(stderr, "Error, %s does not exist\n", device.c_str());
    } else {
        std::fprintf(stderr, "Error, you don't have +rw permission to access %s\n", device.c_str());
    }
    return false;
}

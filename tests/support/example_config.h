// The configuration file discovery writes for the example network of two
// main-LAN sensors and one coupler with a sensor on each branch, byte for byte.
#pragma once

#include <string>

namespace testsupport {

inline std::string example_config_text(const std::string& tty = "/dev/ttyS0") {
    return "TTY " + tty +
           "\n"
           "LOG /var/log/temperature\n"
           "READ_TIME 1000\n"
           "LOG_TYPE 1\n"
           "LOG_FORMAT \"%b %d %H:%M:%S Sensor %s C: %.2C F: %.2F\"\n"
           "SENSORS 2\n"
           "ROM 0 0x10 0x49 0x6F 0x25 0x00 0x08 0x00 0xE1 \n"
           "ROM 1 0x28 0x12 0x34 0x56 0x07 0x00 0x00 0x1B \n"
           "COUPLER 0 0x1F 0x11 0x22 0x33 0x00 0x00 0x00 0x6E \n"
           "CROM 2 0 M 0x22 0xAA 0xBB 0xCC 0x00 0x00 0x00 0x12 \n"
           "CROM 3 0 A 0x10 0x01 0x02 0x03 0x00 0x08 0x00 0xB1 \n";
}

}  // namespace testsupport

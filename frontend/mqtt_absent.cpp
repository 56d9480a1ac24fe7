// A build without libmosquitto: the programs work as ever, and --mqtt says
// plainly that this build cannot do it.
#include <cstdio>

#include "frontend/named_outputs.h"

bool mqtt_configure(const command_line& cl, const char*, const char*) {
    if (cl.mqtt_url.empty()) return true;
    std::fputs("Error, --mqtt: this build has no MQTT (libmosquitto was not found when it was built)\n", stderr);
    return false;
}

void mqtt_start(const std::vector<sampled_sensor>&, const std::vector<sampled_sensor>&) {}
void mqtt_sample_end(const sample_readings&) {}
bool mqtt_finish() { return true; }

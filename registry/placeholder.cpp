// Stands in until the registry lands.
#include "registry/config.h"
#include <cstdio>
// Gives the registry's calls fixed answers: lookups find nothing, and reading, writing, discovery
// and the walk return nonzero without touching the sensor list.
std::string tty_device, log_path, rc_path, log_format;
int read_time = 0, log_type = 0;
unsigned run_flags = 0;
std::vector<coupler> coupler_list;
int branch_sensor_count = 0;
// Cuts silently at limit bytes: with a limit of 3, "abcd" is stored as "abc".
void setting_copy(std::string& dst, std::string_view src, std::size_t limit) { dst = src.substr(0, limit); }
// The location stays unwritten, so it means nothing after false.
bool sensor_lookup(const sensor_list&, int, sensor_location&) { return false; }
int config_read(const std::string&, sensor_list&) { return 1; }
int config_write(const std::string&, const sensor_list&) { return -1; }
void coupler_list_free() { coupler_list.clear(); }
int discover_network(sensor_list&) { std::fputs("Discovery is not built yet\n", stderr); return -1; }
int walk_network() { std::fputs("The walk is not built yet\n", stderr); return -1; }
void rom_print(const rom_id&, int) {}
// A string literal, which callers must not free.
const char* family_name(int) { return "Unknown Family Code"; }
void registry_reset_state() {}
